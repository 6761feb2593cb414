/*
 * Integrates the solved fields over the absorbing boundary to get the far field on a grid of
 * angles. StrattonChuCoefficient splits the work in two: sample reads materials, normal and fields
 * at a surface point, and integrand combines such a sample with a direction.
 * FarFieldRadiationSensor takes its marker from the model's conditions, checks that the marked
 * surface closes, samples it once and sums over the samples for each direction. Results sit in a
 * mutable grid that the const getters refresh through evaluateIfNeeded, so a getter can start
 * collective work and has to be called on every process.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/FarFieldRadiationSensor.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"
#include "Numerics/Math/Sequence.hpp"

#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <format>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

using Complex = std::complex<double>;

// Looks the model up at each call instead of keeping a pointer, so the sensor holds no reference
// to a model that may be replaced.
std::shared_ptr<TimeHarmonicMaxwellModel> farFieldModel()
{
    return Simulation::getInstance().getModelManager()->has<TimeHarmonicMaxwellModel>(true);
}

// n x (re + i im) for a real normal, taken part by part. With n = (0, 0, 1) and re = (1, 0, 0),
// only i = 1 is nonzero: j = 2, l = 0 gives n(2) re(0) = 1, so the result is (0, 1, 0).
ComplexFixedVector crossWithNormal(mfem::Vector const& n, mfem::Vector const& re, mfem::Vector const& im)
{
    ComplexFixedVector c;
    for (int i = 0; i < 3; ++i)
    {
        // The cyclic successors of i, (1, 2), (2, 0) and (0, 1), which put the right sign on each
        // component without a case for each.
        int const j = (i + 1) % 3, l = (i + 2) % 3;
        c(i) = Complex(n(j) * re(l) - n(l) * re(j), n(j) * im(l) - n(l) * im(j));
    }
    return c;
}

// Reduces a material tensor to one scalar, since the far-field formula knows only an isotropic
// medium: diag(2, 3, 4) becomes 3. Off-diagonal entries are ignored, so an anisotropic medium at
// the surface is only approximated.
double meanTrace(mfem::MatrixCoefficient& tensor, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    double data[9];
    // Wraps the stack array, so evaluating a point allocates nothing and shares nothing between
    // threads.
    mfem::DenseMatrix K(data, 3, 3);
    tensor.Eval(K, T, ip);
    return (K(0, 0) + K(1, 1) + K(2, 2)) * 0.3333333333333333;
}

} // namespace

// Turns the angles, in radians, into a unit vector: theta is measured from the z axis and phi from
// x towards y, so theta = pi / 2, phi = 0 gives x. The engines are checked here once, which lets
// the evaluation dereference them without tests.
StrattonChuCoefficient::StrattonChuCoefficient(double theta, double phi, double omega,
                                               std::shared_ptr<const mfem::MatrixCoefficient> permittivity,
                                               std::shared_ptr<const mfem::MatrixCoefficient> reluctivity,
                                               std::shared_ptr<const mfem::VectorCoefficient> electricReal,
                                               std::shared_ptr<const mfem::VectorCoefficient> electricImag,
                                               std::shared_ptr<const mfem::VectorCoefficient> magneticReal,
                                               std::shared_ptr<const mfem::VectorCoefficient> magneticImag)
    : ComplexVectorEngine(3),
      direction_(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)), omega_(omega),
      permittivity_(std::move(permittivity)), reluctivity_(std::move(reluctivity)),
      electric_real_(std::move(electricReal)), electric_imag_(std::move(electricImag)),
      magnetic_real_(std::move(magneticReal)), magnetic_imag_(std::move(magneticImag))
{
    for (auto const* tensor : {permittivity_.get(), reluctivity_.get()})
    {
        // The null test has to come first, because the next line dereferences the pointer.
        if (!tensor) throw std::invalid_argument("StrattonChuCoefficient: a material tensor is null.");
        require_reentrant(*tensor, "StrattonChuCoefficient");
    }
    for (auto const* field : {electric_real_.get(), electric_imag_.get(), magnetic_real_.get(), magnetic_imag_.get()})
    {
        if (!field) throw std::invalid_argument("StrattonChuCoefficient: a field part is null.");
        require_reentrant(*field, "StrattonChuCoefficient");
    }
}

// Gathers what depends on the point alone. It uses neither direction_ nor any mutable state, so
// one object can serve a sweep over all directions. The caller must have set the integration point
// on T.
StrattonChuCoefficient::SurfacePoint StrattonChuCoefficient::sample(mfem::ElementTransformation& T,
                                                                    mfem::IntegrationPoint const& ip) const
{
    SurfacePoint point;
    // The casts are needed because MFEM's Eval is not const. The constructor's reentrancy check is
    // what makes calling it on a shared engine acceptable.
    double const eps = meanTrace(const_cast<mfem::MatrixCoefficient&>(*permittivity_), T, ip);
    double const nu = meanTrace(const_cast<mfem::MatrixCoefficient&>(*reluctivity_), T, ip);
    // With nu = 1 / mu these are omega sqrt(eps mu) and sqrt(mu / eps). In vacuum, eps = 8.854e-12
    // and nu = 795775 give eta of about 376.7. Both roots are real, so eps and nu must be nonzero
    // and of equal sign here; otherwise k and eta are not finite numbers.
    point.k = omega_ * std::sqrt(eps / nu);
    point.eta = 1.0 / std::sqrt(eps * nu);
    // Real and imaginary parts lie one after the other in each array, and the vectors below are
    // views into them.
    double eData[6], hData[6], nData[3];
    mfem::Vector eRe(eData, 3), eIm(eData + 3, 3), hRe(hData, 3), hIm(hData + 3, 3), n(nData, 3);
    normal_.evaluate(n, T, ip);
    T.Transform(ip, point.x);
    // Takes the transformation as an argument because the fields may be read on a volume element,
    // with the matching point there, while normal and position belong to the face.
    auto fields = [&](mfem::ElementTransformation& V, mfem::IntegrationPoint const& p) {
        const_cast<mfem::VectorCoefficient&>(*electric_real_).Eval(eRe, V, p);
        const_cast<mfem::VectorCoefficient&>(*electric_imag_).Eval(eIm, V, p);
        const_cast<mfem::VectorCoefficient&>(*magnetic_real_).Eval(hRe, V, p);
        const_cast<mfem::VectorCoefficient&>(*magnetic_imag_).Eval(hIm, V, p);
    };
    // The predicate accepts any attribute. If no adjacent volume can be used, the fields are read
    // on the face itself.
    if (!onAdjacentVolume(T, [](int) { return true; }, fields)) fields(T, ip);
    point.a = crossWithNormal(n, eRe, eIm);
    point.b = crossWithNormal(n, hRe, hIm);
    return point;
}

ComplexFixedVector StrattonChuCoefficient::integrand(FixedVector const& direction, SurfacePoint const& point)
{
    return Common::stratton_chu_integrand(direction, point.x, point.a, point.b, point.k, point.eta);
}

// The route for use as an ordinary coefficient: it samples anew at each call and uses the
// direction fixed at construction, where the sensor's sweep calls sample and integrand separately.
void StrattonChuCoefficient::evaluate(ComplexVector& value, mfem::ElementTransformation& T,
                                      mfem::IntegrationPoint const& ip) const
{
    auto const result = integrand(direction_, sample(T, ip));
    value.SetSize(3);
    for (int c = 0; c < 3; ++c) value(c) = result(c);
}

// Converts degrees to radians before building the axes, so the grid, its getters and the saved
// data all hold radians: a polar stop of 90 is passed on as 1.5708. The marker is fixed here, so
// an absorbing condition added to the model later is not part of it.
FarFieldRadiationSensor::FarFieldRadiationSensor(std::string const& name, double polarStart, double polarStop,
                                                 double polarStep, double azimuthalStart, double azimuthalStop,
                                                 double azimuthalStep)
    : name_(name),
      far_field_(Numerics::Sequence::arange_positive_with_message(
                     polarStart * 3.141592653589793 / 180, polarStop * 3.141592653589793 / 180,
                     polarStep * 3.141592653589793 / 180, "FarFieldRadiationSensor polar angle:"),
                 Numerics::Sequence::arange_positive_with_message(
                     azimuthalStart * 3.141592653589793 / 180, azimuthalStop * 3.141592653589793 / 180,
                     azimuthalStep * 3.141592653589793 / 180, "FarFieldRadiationSensor azimuthal angle:"))
{
    marker_ = getComputationalDomainBoundaryMarker();
}

// Restores the axes as saved, already in radians, so there is no conversion here. The grid starts
// with empty axes and is replaced once they are read. Field values are not restored: evaluated_
// stays false and the first request computes them.
FarFieldRadiationSensor::FarFieldRadiationSensor(Properties const& properties)
    : SerializableObject(properties), far_field_(std::vector<double>{}, std::vector<double>{})
{
    std::vector<double> thetas, phis;
    properties.load(name_, "Name");
    properties.load(marker_, "Marker");
    properties.load(thetas, "Thetas");
    properties.load(phis, "Phis");
    far_field_ = Common::AngularGrid<ComplexFixedVector>(std::move(thetas), std::move(phis));
}

// Writes the definition of the sensor, not its results. The keys must match those the restoring
// constructor reads.
void FarFieldRadiationSensor::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
    properties.save("Thetas", far_field_.getX());
    properties.save("Phis", far_field_.getY());
}

// Joins the markers of all absorbing conditions, including classes derived from
// AbsorbingBoundaryCondition, which the cast also matches.
Marker FarFieldRadiationSensor::getComputationalDomainBoundaryMarker()
{
    auto const model = farFieldModel();
    // Optional, so that finding no condition stays distinct from finding one with an empty marker.
    std::optional<Marker> marker;
    for (auto const& condition : model->getConditions())
        if (dynamic_cast<AbsorbingBoundaryCondition const*>(condition.get()))
            marker = marker ? (*marker | condition->getMarker()) : condition->getMarker();
    if (!marker)
        throw ApplicationException("FarFieldRadiationSensor: No AbsorbingBoundaryCondition found in model conditions.");
    return *marker;
}

// Tests closure by the vector area, the integral of the outward normal, which vanishes on a closed
// surface. A unit cube with all six faces sums to 0; with one face left out the vector area is 1
// against a total area of 5, far over the limit of 0.005.
void FarFieldRadiationSensor::requireClosedSurface(mfem::ParMesh& mesh, Marker const& domain) const
{
    // The representation holds only on a surface that encloses every source: the faces of
    // the absorbing conditions alone, where other conditions close the domain, would give
    // a pattern without warning. Each face's normal points out of the model's side of it.
    double sums[4] = {0.0, 0.0, 0.0, 0.0}; // area, vector area
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!marker_.contains(mesh.GetBdrAttribute(be))) continue;
        int const face = mesh.GetBdrElementFaceIndex(be);
        auto const info = mesh.GetFaceInformation(face);
        // A face between two processes needs the shared variant. Passing false leaves the
        // neighbour's side unfilled, which is enough since only the local element and the face
        // geometry are used.
        auto* T = info.IsShared() ? mesh.GetSharedFaceTransformationsByLocalIndex(face, false)
                                  : mesh.GetFaceElementTransformations(face);
        if (T == nullptr) continue;
        // The face normal points out of Elem1. If that element lies outside the model's domain,
        // the normal points into the domain and has to be flipped, or faces inside the mesh would
        // spoil the sum.
        double const sign = domain.contains(mesh.GetAttribute(T->Elem1No)) ? 1.0 : -1.0;
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            // Has to precede Jacobian(), which is evaluated at the point set here.
            T->SetAllIntPoints(&ip);
            mfem::Vector n(3);
            // The vector is normal to the face and its length is the local area scale, so the
            // weighted norm adds area and the weighted components add vector area.
            mfem::CalcOrtho(T->Jacobian(), n);
            sums[0] += ip.weight * n.Norml2();
            for (int k = 0; k < 3; ++k) sums[1 + k] += sign * ip.weight * n(k);
        }
    }
    // Each process sees only its own faces, whose partial sums need not cancel. After the
    // reduction all compare the same numbers and so throw together.
    Parallel::AllReduce(sums, 4);
    double const vectorArea = std::sqrt(sums[1] * sums[1] + sums[2] * sums[2] + sums[3] * sums[3]);
    // Relative to the area, so mesh size and units do not matter and rounding is tolerated. With
    // no marked face both sides are zero and nothing is thrown here.
    if (vectorArea > 0.001 * sums[0])
        throw ApplicationException("FarFieldRadiationSensor '{}': the faces of the model's absorbing boundary "
                                   "conditions are not closed - their vector area is {:.3g} m^2 against a total area "
                                   "of {:.6g} m^2, where a surface enclosing the sources would give zero. Give every "
                                   "face of the outer boundary an AbsorbingBoundaryCondition.",
                                   name_, vectorArea, sums[0]);
}

// The reference is to the sensor's own grid, so a later evaluation changes what the caller sees.
// Copy it to keep results of several frequencies.
Common::AngularGrid<ComplexFixedVector> const& FarFieldRadiationSensor::getEfar() const
{
    evaluateIfNeeded();
    return far_field_;
}

Common::AngularGrid<double> FarFieldRadiationSensor::getRadiationPattern() const
{
    return Common::radiation_pattern(getEfar());
}

// Applies |E|^2 / 2 divided by a fixed constant at each direction. std::norm is already the
// squared magnitude: E = (3 + 4i, 0, 0) gives 25, then 12.5 / 376.73 = 0.0332.
Common::AngularGrid<double> FarFieldRadiationSensor::getRadiationIntensity() const
{
    return Common::map(getEfar(), [](ComplexFixedVector const& E) {
        double squared = 0.0;
        for (int i = 0; i < 3; ++i) squared += std::norm(E(i));
        return 0.5 * squared / 376.730313412;
    });
}

// Decides whether the stored grid can be used again. The test on evaluated_ is needed because the
// initial frequency of 0 is no proof of a result.
void FarFieldRadiationSensor::evaluateIfNeeded() const
{
    auto const model = farFieldModel();
    // A reset or a new frequency leaves a field of zeros, whose pattern would read as none.
    model->requireSolution(std::format("FarFieldRadiationSensor '{}'", name_));
    // Every process takes the same branch: the frequency is the same everywhere. A new solve
    // at the same frequency keeps the stored grid until evaluate is called.
    if (evaluated_ && model->getFrequency() == evaluated_frequency_) return;
    evaluate();
}

// Recomputes the grid whatever is stored. All checks come before the first write to far_field_, so
// a failed check leaves the earlier grid and its frequency as they were.
void FarFieldRadiationSensor::evaluate() const
{
    Validators::requireMarkedParts({Validators::markedPart(std::format("Sensor '{}'", name_), marker_,
                                                           MarkerNeed{Where::Boundary})});
    // Comes before the model's space and mesh are used, which an unfinished initialization might
    // not have set up.
    Simulation::getInstance().getModelManager()->requireInitializationSucceeded(
        std::format("FarFieldRadiationSensor '{}'", name_));
    auto const model = farFieldModel();
    auto& space = model->getFeSpace();
    auto& mesh = *space.GetParMesh();
    requireClosedSurface(mesh, model->getMarker());
    model->requireSolution(std::format("FarFieldRadiationSensor '{}'", name_));
    double const omega = TimeHarmonicMaxwellModel::twoPi * model->getFrequency();
    // One integrand samples the surface; every direction then reuses the samples.
    StrattonChuCoefficient const integrand(
        0.0, 0.0, omega, std::make_shared<Common::CffComplexElectricPermittivity::CffEngine>(*model),
        std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(*model),
        std::make_shared<CffElectricFieldReal::CffEngine>(*model), std::make_shared<CffElectricFieldImag::CffEngine>(*model),
        std::make_shared<CffMagneticFieldReal::CffEngine>(*model),
        std::make_shared<CffMagneticFieldImag::CffEngine>(*model));
    // Each sample is stored with its area weight. Memory grows with the surface points alone, and
    // adding directions costs only arithmetic, not more field evaluations.
    std::vector<std::pair<double, StrattonChuCoefficient::SurfacePoint>> points;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!marker_.contains(mesh.GetBdrAttribute(be))) continue;
        auto& T = *mesh.GetBdrElementTransformation(be);
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), space.GetBE(be)->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            // Must come before T.Weight(), which gives the area scale at the point set here.
            T.SetIntPoint(&ip);
            points.emplace_back(ip.weight * T.Weight(), integrand.sample(T, ip));
        }
    }

    auto const& thetas = far_field_.getX();
    auto const& phis = far_field_.getY();
    // The work is directions times points: 10 polar by 20 azimuthal angles over 1000 points make
    // 200000 integrand calls.
    for (std::size_t i = 0; i < thetas.size(); ++i)
        for (std::size_t j = 0; j < phis.size(); ++j)
        {
            FixedVector const direction(std::sin(thetas[i]) * std::cos(phis[j]),
                                        std::sin(thetas[i]) * std::sin(phis[j]), std::cos(thetas[i]));
            ComplexFixedVector sum;
            for (auto const& [dS, point] : points)
            {
                auto const value = StrattonChuCoefficient::integrand(direction, point);
                for (int c = 0; c < 3; ++c) sum(c) += dS * value(c);
            }
            // So far the entry covers only the faces of this process.
            far_field_(i, j) = sum;
        }
    // Reached by every process, even one without marked faces, whose sums run over no points.
    far_field_.collect();
    // Recorded last, so the grid counts as current only once it is complete.
    evaluated_frequency_ = model->getFrequency();
    evaluated_ = true;
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::FarFieldRadiationSensor)
