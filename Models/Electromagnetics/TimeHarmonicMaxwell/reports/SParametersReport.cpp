/*
 * Computes the S-parameters of a waveguide port by projecting the solved electric field onto the
 * port's modes. The constructors copy what they need from a port condition or from saved
 * properties and check it. evaluate then solves the port's mode problem at the model's frequency,
 * builds a weight field for each mode and divides two surface integrals to get that mode's
 * amplitude. The incident wave is taken off for the driven mode, and the phase is moved to a
 * shifted reference plane. The result is one row with a column per mode; evaluate is collective.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/reports/SParametersReport.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/Common/ComplexVectorGridFunctionCoefficient.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"

#include <mfem.hpp>

#include <complex>
#include <format>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

using Complex = std::complex<double>;
using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;

// An H(curl) field read at a boundary point inside the volume element behind it.
void evaluateBehind(mfem::ComplexVectorGridFunctionCoefficient const& field, ComplexVector& V,
                    mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    // The predicate accepts any neighbouring volume. The field is read on the face itself only
    // when no volume could be used.
    if (!onAdjacentVolume(T, [](int) { return true; },
                          [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                              field.evaluate(V, volume, point);
                          }))
        field.evaluate(V, T, ip);
}

// The two sums whose quotient is a mode's amplitude: E is the solved field, e the mode and w its
// weight.
struct PortIntegrals
{
    Complex projection{0.0, 0.0}; // <E, w>
    Complex norm{0.0, 0.0};       // <e, w>
};

// <u, v> = integral of t(u) . t(v) over the marked faces, bilinear, t the tangential part.
PortIntegrals integrate(mfem::ParMesh& mesh, Marker const& marker, int increment,
                        mfem::ComplexVectorGridFunctionCoefficient const& solved,
                        mfem::ComplexVectorGridFunctionCoefficient const& mode,
                        mfem::ComplexVectorGridFunctionCoefficient const& weight)
{
    // One buffer for the normal, which the lambda below captures by reference. It therefore has to
    // be evaluated at each point before any product is taken.
    CffBoundaryNormal::CffEngine normal;
    PortIntegrals sums;
    ComplexVector E, e, w;
    double nData[3];
    mfem::Vector n(nData, 3);
    // Removes the normal parts without forming tangential vectors, which relies on n having unit
    // length. For u = (1, 0, 2), v = (3, 0, 4), n = (0, 0, 1) it gives 11 - 2 * 4 = 3, the product
    // of the x components. Nothing is conjugated, so the result can be complex even for u = v.
    auto tangentialProduct = [&](ComplexVector const& u, ComplexVector const& v) {
        Complex uv(0.0, 0.0), un(0.0, 0.0), vn(0.0, 0.0);
        for (int i = 0; i < 3; ++i) uv += u(i) * v(i), un += u(i) * n(i), vn += v(i) * n(i);
        return uv - un * vn;
    };
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!marker.contains(mesh.GetBdrAttribute(be))) continue;
        auto& T = *mesh.GetBdrElementTransformation(be);
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), T.OrderW() + increment);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            // Sets the point at which T.Weight() below gives the area scale.
            T.SetIntPoint(&ip);
            double const dS = ip.weight * T.Weight();
            normal.evaluate(n, T, ip);
            evaluateBehind(solved, E, T, ip);
            evaluateBehind(mode, e, T, ip);
            evaluateBehind(weight, w, T, ip);
            sums.projection += dS * tangentialProduct(E, w);
            sums.norm += dS * tangentialProduct(e, w);
        }
    }
    // A port may be spread over several processes, and the quotient is right only for the full
    // sums. Every process must get here, including those without a port face.
    Parallel::AllReduce(&sums.projection, 1);
    Parallel::AllReduce(&sums.norm, 1);
    return sums;
}

} // namespace

// For a driven port. Marker and mode index are copied, so the report does not depend on the
// condition staying alive.
SParametersReport::SParametersReport(std::string const& name, WaveguideInputPortCondition const& condition,
                                     int numberOfModes, double shiftDistance)
    : name_(name), marker_(condition.getMarker()), number_of_modes_(numberOfModes),
      input_mode_index_(condition.getModeIndex()), shift_distance_(shiftDistance)
{
    requireModes();
}

// For a port that launches nothing: the index -1 matches no mode, so no incident wave is
// subtracted.
SParametersReport::SParametersReport(std::string const& name, WaveguideOutputPortCondition const& condition,
                                     int numberOfModes, double shiftDistance)
    : name_(name), marker_(condition.getMarker()), number_of_modes_(numberOfModes), input_mode_index_(-1),
      shift_distance_(shiftDistance)
{
    requireModes();
}

// The check runs after all members are read, so restored values meet the same limits as those
// given in code.
SParametersReport::SParametersReport(Properties const& properties) : SerializableObject(properties)
{
    properties.load(marker_, "Marker");
    properties.load(name_, "Name");
    properties.load(number_of_modes_, "NumberOfModes");
    properties.load(input_mode_index_, "InputModeIndex");
    properties.load(shift_distance_, "ShiftDistance");
    requireModes();
}

// Shared by the constructors and called last in each, because it reads the members and puts name_
// into its message.
void SParametersReport::requireModes() const
{
    Admission(Admits, std::format("SParametersReport '{}'", name_))
        .whole("nmodes", number_of_modes_)
        .number("shift_distance", shift_distance_);
}

// The input mode index is saved as it stands, so -1 keeps an output port an output port after a
// restore.
void SParametersReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
    properties.save("NumberOfModes", number_of_modes_);
    properties.save("InputModeIndex", input_mode_index_);
    properties.save("ShiftDistance", shift_distance_);
}

// Modes are solved anew at each call, so the result follows the model's present frequency and
// materials.
Value SParametersReport::evaluate() const
{
    Validators::requireMarkedParts({Validators::markedPart(std::format("Report '{}'", name_), marker_,
                                                           MarkerNeed{Where::Boundary, true})});
    auto& simulation = Simulation::getInstance();
    simulation.getModelManager()->requireInitializationSucceeded(std::format("SParametersReport '{}'", getName()));
    auto& mesh = *simulation.getDomain()->getMesh()->getParMesh();
    auto const model = simulation.getModelManager()->has<TimeHarmonicMaxwellModel>(true);
    int const p = model->getOrder();

    auto const& field = model->getElectricField().getGridFunction();
    mfem::ComplexVectorGridFunctionCoefficient const solved(field);
    // A separate H(curl) space of the model's order on the whole mesh, to which the port modes are
    // transferred so that they can be read like the solved field.
    FeSpaceHCurl space(&mesh, p, mesh.Dimension(), 1, 0);
    mfem::ParComplexGridFunction e(&space), g(&space), w(&space);
    // Built once, ahead of the loop, and not renewed: they have to show what e and w hold at each
    // pass.
    mfem::ComplexVectorGridFunctionCoefficient const mode(e), weight(w);

    // One row, with mode k in column k.
    mfem::DenseMatrix real(1, number_of_modes_), imag(1, number_of_modes_);
    real = 0.0;
    imag = 0.0;
    // Counted on every process, so all of them fail together, before the collective solve.
    int faces = 0;
    for (int be = 0; be < mesh.GetNBE(); ++be) faces += marker_.contains(mesh.GetBdrAttribute(be)) ? 1 : 0;
    Parallel::AllReduce(&faces, 1);
    if (faces == 0) throw ApplicationException("SParametersReport '{}': the port marker selects no boundary face.", name_);
    // Comes before the mode solve, so a missing solution is reported without that expense.
    model->requireSolution(std::format("SParametersReport '{}'", name_));
    auto const walls = get_condition_attributes(*model, marker_.getAssociatedAttributes());
    MatrixPtr const permittivity = std::make_shared<Common::CffComplexElectricPermittivity::CffEngine>(*model);
    MatrixPtr const conductivity = std::make_shared<Common::CffComplexElectricConductivity::CffEngine>(*model);
    MatrixPtr const reluctivity = std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(*model);
    Common::WaveguidePort port(number_of_modes_, marker_, walls, model->getFrequency(), permittivity, conductivity,
                               reluctivity, model->getFeSpace(), p);
    // Has to pass before the loop, which asks the port for each mode up to number_of_modes_.
    Common::requirePortModes(port, number_of_modes_, p, std::format("SParametersReport '{}'", getName()));
    for (int k = 0; k < number_of_modes_; ++k)
    {
        // Cleared for each mode, so that nothing of the previous one remains in entries the
        // transfers do not write.
        e.real() = 0.0, e.imag() = 0.0, g.real() = 0.0, g.imag() = 0.0;
        auto const m = port.getMode(k);
        if (m->isDegenerate())
            Logger::log(Verbosity::WARNING,
                        "[SParametersReport '{}'] mode {} is (near-)degenerate; the mode eigensolver may pick a "
                        "different member of the degenerate set than the launching port, so its S-parameters can be "
                        "unreliable.",
                        name_, k);
        m->transferTransverseField(e);
        m->transferLongitudinalGradient(g);
        Complex const gamma = m->getPropagationConstant();
        // The weight is w = a e + c g with a = i gamma and c = 1 / a, which needs gamma to be
        // nonzero. For gamma = 2, a is 2i and c is -0.5i.
        Complex const a = Complex(0.0, 1.0) * gamma;
        Complex const c = 1.0 / a;
        w.real() = 0.0, w.imag() = 0.0;
        // The complex product written out in real parts, because the grid functions store them
        // apart. With gamma = 2 the real part of w becomes -2 e.imag + 0.5 g.imag and the
        // imaginary part 2 e.real - 0.5 g.real.
        w.real().Add(a.real(), e.real()), w.real().Add(-a.imag(), e.imag());
        w.real().Add(c.real(), g.real()), w.real().Add(-c.imag(), g.imag());
        w.imag().Add(a.real(), e.imag()), w.imag().Add(a.imag(), e.real());
        w.imag().Add(c.real(), g.imag()), w.imag().Add(c.imag(), g.real());

        auto const sums = integrate(mesh, marker_, p + 1, solved, mode, weight);
        // The amplitude in units of the mode as the port returns it. A mode twice as large doubles
        // the projection and makes the norm four times as large, which halves S, so the mode's
        // scaling matters.
        Complex S = sums.projection / sums.norm;
        // The solved field at a driven port holds incident and reflected waves together. Taking
        // off 1 leaves the reflection, given that the incident wave has unit amplitude in this
        // same mode: a quotient of 1.2 means S = 0.2.
        if (k == input_mode_index_) S -= 1.0;
        // Moves the reference plane, each mode with its own gamma. For gamma = 10 and a shift of
        // 0.1 the phase turns by -2 rad and the magnitude stays; a complex gamma changes the
        // magnitude too. A zero shift leaves S as it is.
        S *= std::exp(Complex(0.0, -2.0) * gamma * shift_distance_);
        real(0, k) = S.real();
        imag(0, k) = S.imag();
    }
    return Value(ComplexMatrix(real, imag), ValueStatus::Valid);
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::SParametersReport)
