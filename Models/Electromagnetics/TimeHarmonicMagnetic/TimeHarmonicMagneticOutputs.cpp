/*
 * Computes the pointwise results of a time-harmonic magnetic solve: current density, field
 * strength, force, energy, heating and permeability. The engines are nested: the potential or its
 * curl is read as a complex phasor, a material tensor turns it into a current or a field, and the
 * force, energy and heating engines combine those. Constructors gather what is looked up once,
 * such as tensors, attribute maps, coupled sources and other models' contributions, and evaluate()
 * then works at one integration point. The T-Omega engines take the current from curl T and the
 * coil sources instead, and need the model's potentials to exist before they are built.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

double meanDiagonal(mfem::DenseMatrix const& K)
{
    return (K(0, 0) + K(1, 1) + K(2, 2)) / 3.0;
}

ModelManager const* modelManagerOf()
{
    // Without a simulation there is no manager, and the callers take null to mean that no other
    // model contributes: their lists stay empty and evaluation goes on with the model's own terms.
    if (!Simulation::hasInstance()) return nullptr;
    return Simulation::getInstance().getModelManager().get();
}

// What the other models (a coil model's fill-ratio correction) add to the heating everywhere.
std::vector<std::shared_ptr<mfem::Coefficient const>> ohmicHeatingFromModels(TimeHarmonicMagneticModel const& model)
{
    using Provider = Common::OhmicHeatingContributionProvider<TimeHarmonicMagneticModel>;
    std::vector<std::shared_ptr<mfem::Coefficient const>> contributions;
    // A model that is no provider for this model type, or that returns a null contribution, is
    // passed over, so the list holds no null pointers and evaluate() can dereference its entries
    // unchecked.
    if (auto const* manager = modelManagerOf())
        for (auto const& other : manager->getModelsInOrder())
            if (auto const* provider = dynamic_cast<Provider const*>(other.get()))
                if (auto contribution = provider->getOhmicHeatingContribution(model))
                    contributions.push_back(std::move(contribution));
    return contributions;
}

// The period-averaged Joule heating of the current phasor J, J* . sigma^-1 . J / 2, over the
// directions in which sigma conducts (eigenvalues of at least 0.001 S/m): a laminated core
// conducts in the plane of its sheets only, and a mean of the diagonal would put a third of
// the stack's direction into every one.
double jouleHeating(mfem::DenseMatrix const& sigma, mfem::Vector const& re, mfem::Vector const& im)
{
    double lambda[3];
    double vectors[9];
    mfem::DenseMatrix symmetric(3);
    // The eigenvalue routine expects a symmetric matrix, so the symmetric part is taken first:
    // off-diagonal entries of 2 and 4 both become 3. The antisymmetric part is dropped.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) symmetric(i, j) = 0.5 * (sigma(i, j) + sigma(j, i));
    // The eigenvectors come back one after another, three numbers each and of unit length, so the
    // k-th starts at vectors + 3 * k and belongs to lambda[k].
    symmetric.CalcEigenvalues(lambda, vectors);
    double heat = 0.0;
    for (int k = 0; k < 3; ++k)
    {
        // Written as a negated >= so that a NaN eigenvalue is skipped too. Skipping also keeps the
        // division below away from zero in insulating directions; a current component along such a
        // direction adds no heat.
        if (!(lambda[k] >= 0.001)) continue;
        double const* v = vectors + 3 * k;
        double const r = v[0] * re(0) + v[1] * re(1) + v[2] * re(2);
        double const i = v[0] * im(0) + v[1] * im(1) + v[2] * im(2);
        // For sigma = diag(4, 4, 0) and a real J = (2, 0, 5), the x direction gives 4 / 4 = 1, y
        // gives 0 and z is skipped, so the result is 0.5 * 1 = 0.5.
        heat += (r * r + i * i) / lambda[k];
    }
    return 0.5 * heat;
}

// The real part of u_i times the conjugate of w_j. Averaged over a period, the product of two peak
// phasors is half of this; the callers apply that factor.
double realDot(ComplexVector const& u, ComplexVector const& w, int i, int j)
{
    return u(i).real() * w(j).real() + u(i).imag() * w(j).imag();
}

// The method of the mu_r in the relative permeability output, not the model's own 4 pi 1e-7.
constexpr double outputVacuumPermeability = 1.25663706212e-6;

} // namespace

MaterialTensorEngine::MaterialTensorEngine(TimeHarmonicMagneticModel const& model, Which which)
{
    if (which == Which::Conductivity)
        initialize(model, &TimeHarmonicMagneticMaterialTrait::getConductivity, false);
    else
        initialize(model, &TimeHarmonicMagneticMaterialTrait::getReluctivity, false);
}

template <typename Part>
PotentialPhasorEngine<Part>::PotentialPhasorEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine<PotentialPhasorEngine<Part>>(3),
      real_(&model.getMagneticVectorPotential().getGridFunction().real()),
      imag_(&model.getMagneticVectorPotential().getGridFunction().imag())
{
}

template <typename Part>
void PotentialPhasorEngine<Part>::evaluate(ComplexVector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip) const
{
    mfem::Vector re(3), im(3);
    // mfem declares Eval non-const while evaluate() is const, hence the cast here and at the other
    // coefficient calls.
    const_cast<Part&>(real_).Eval(re, T, ip);
    const_cast<Part&>(imag_).Eval(im, T, ip);
    V.Set(re, im);
}

// The member definitions are in this source file and the header declares these instantiations
// extern, so using another Part needs a line both here and there.
template class PotentialPhasorEngine<FastVectorGridFunctionCoefficient>;
template class PotentialPhasorEngine<FastCurlGridFunctionCoefficient>;

template <typename Phasor>
void PhasorModulusEngine<Phasor>::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip) const
{
    ComplexVector P;
    phasor_.evaluate(P, T, ip);
    V.SetSize(3);
    // Each component loses its phase, and the components may peak at different times. The length
    // of the result can therefore exceed the largest field reached: (1, i, 0) gives (1, 1, 0), of
    // length 1.41, though the rotating field never exceeds 1.
    for (int k = 0; k < 3; ++k) V(k) = std::abs(P(k));
}

template <typename Phasor>
double PhasorRmsEngine<Phasor>::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    ComplexVector P;
    phasor_.evaluate(P, T, ip);
    double sum = 0.0;
    // std::norm is the squared modulus: (3, 4i, 0) sums to 9 + 16 = 25, and the result is
    // sqrt(12.5), about 3.54.
    for (int k = 0; k < 3; ++k) sum += std::norm(P(k));
    return std::sqrt(0.5 * sum);
}

CffElectricCurrentDensity::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), potential_(model),
      conductivity_(model, MaterialTensorEngine::Which::Conductivity), eddy_(Where::Volume, std::vector<int>{}),
      suppression_(MeshFieldManager::get<Common::VarEddyCurrentSuppression>(model.getFeSpace().GetParMesh())),
      omega_(6.283185307179586 * model.getFrequency())
{
    // The marker starts with no attributes and grows by those of each material with eddy currents.
    // With no such material it stays empty, and the current is then made up of the sources alone.
    for (auto const& material : model.getMaterials())
        if (material->hasEddyCurrents()) eddy_ |= material->getMarker();
    if (auto const* manager = modelManagerOf())
    {
        auto const& couplings = manager->getCouplingRegistry();
        real_sources_ = couplings.getAll<Coupling::SourceCurrentDensity>();
        imag_sources_ = couplings.getAll<Coupling::SourceCurrentDensityImag>();
    }
}

void CffElectricCurrentDensity::CffEngine::evaluate(ComplexVector& V, mfem::ElementTransformation& T,
                                                    mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    int const state = static_cast<int>(valueOnCell(suppression_, T));
    // State 2 returns before the sources are added, so the result is NaN there even if a source is
    // present.
    if (state == 2)
    {
        double const nan = std::numeric_limits<double>::quiet_NaN();
        for (int k = 0; k < 3; ++k) V(k) = {nan, nan};
        return;
    }
    // The induced part is zero here, but control still reaches the source loops below, so a
    // suppressed coil region shows its impressed current.
    if (state == 1 || !eddy_.contains(T.Attribute))
    {
        for (int k = 0; k < 3; ++k) V(k) = 0.0;
    }
    else
    {
        ComplexVector A;
        potential_.evaluate(A, T, ip);
        mfem::DenseMatrix sigma;
        conductivity_.evaluate(sigma, T, ip);
        for (int i = 0; i < 3; ++i)
        {
            std::complex<double> sum = 0.0;
            for (int j = 0; j < 3; ++j) sum += sigma(i, j) * A(j);
            // The factor -i omega turns A into the induced electric field. With sigma = 2 on the
            // diagonal, omega = 3 and A_x = 1, J_x is -6i: a quarter period behind A.
            V(i) = std::complex<double>(0.0, -omega_) * sum;
        }
    }
    // The sources are summed on whatever element is evaluated, with no attribute test here; where
    // a source is nonzero is left to its own coefficient.
    mfem::Vector source(3);
    for (auto const& engine : real_sources_)
    {
        const_cast<mfem::VectorCoefficient&>(*engine).Eval(source, T, ip);
        for (int k = 0; k < 3; ++k) V(k) += source(k);
    }
    for (auto const& engine : imag_sources_)
    {
        const_cast<mfem::VectorCoefficient&>(*engine).Eval(source, T, ip);
        // These coefficients are real-valued and hold the imaginary part of the source, so they
        // are put on the imaginary axis before being added.
        for (int k = 0; k < 3; ++k) V(k) += std::complex<double>(0.0, source(k));
    }
}

CffMagneticField::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), flux_(model), reluctivity_(model, MaterialTensorEngine::Which::Reluctivity)
{
    for (auto const& material : model.getMaterials())
    {
        auto const* provider = dynamic_cast<MagneticFieldContributionProvider const*>(material.get());
        if (!provider) continue;
        auto contribution = provider->getMagneticFieldContribution(model);
        if (!contribution) continue;
        // Keyed by attribute so that evaluate() needs one lookup per point. If two materials list
        // the same attribute, the later one in the model's order replaces the earlier.
        for (int a : material->getAttributes()) contributions_[a] = contribution;
    }
}

void CffMagneticField::CffEngine::evaluate(ComplexVector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip) const
{
    ComplexVector B;
    flux_.evaluate(B, T, ip);
    mfem::DenseMatrix nu;
    reluctivity_.evaluate(nu, T, ip);
    V.SetSize(3);
    for (int i = 0; i < 3; ++i)
    {
        std::complex<double> sum = 0.0;
        for (int j = 0; j < 3; ++j) sum += nu(i, j) * B(j);
        V(i) = sum;
    }
    if (contributions_.empty()) return;
    auto found = contributions_.find(T.Attribute);
    if (found == contributions_.end()) return;
    ComplexVector extra;
    const_cast<ComplexVectorCoefficient&>(*found->second).Eval(extra, T, ip);
    // The material's contribution is added to nu B after the tensor product, so the reluctivity
    // does not scale it.
    for (int k = 0; k < 3; ++k) V(k) += extra(k);
}

void CffLorentzForceDensityComplex::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                        mfem::IntegrationPoint const& ip) const
{
    ComplexVector J, B;
    current_.evaluate(J, T, ip);
    flux_.evaluate(B, T, ip);
    V.SetSize(3);
    for (int k = 0; k < 3; ++k)
    {
        // Cyclic indices give the cross product: for k = 0, i = 1 and j = 2, so V_x is half the
        // real part of J_y B_z* - J_z B_y*.
        int const i = (k + 1) % 3, j = (k + 2) % 3;
        V(k) = 0.5 * (realDot(J, B, i, j) - realDot(J, B, j, i));
    }
}

double CffMagneticEnergyDensityComplex::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                            mfem::IntegrationPoint const& ip) const
{
    ComplexVector B, H;
    flux_.evaluate(B, T, ip);
    field_.evaluate(H, T, ip);
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) sum += realDot(B, H, k, k);
    // One half comes from the energy density B.H/2 and the other from averaging peak phasors over
    // a period: in-phase B = 2 and H = 3 give 0.25 * 6 = 1.5.
    return 0.25 * sum;
}

CffOhmicHeatingComplex::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : current_(model), conductivity_(model, MaterialTensorEngine::Which::Conductivity)
{
    using Provider = Common::OhmicHeatingContributionProvider<TimeHarmonicMagneticModel>;
    for (auto const& material : model.getMaterials())
    {
        auto const* provider = dynamic_cast<Provider const*>(material.get());
        if (!provider) continue;
        auto contribution = provider->getOhmicHeatingContribution(model);
        if (!contribution) continue;
        require_reentrant(*contribution, "CffOhmicHeatingComplex");
        for (int a : material->getAttributes()) by_attribute_[a] = contribution;
    }
    from_models_ = ohmicHeatingFromModels(model);
}

double CffOhmicHeatingComplex::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                   mfem::IntegrationPoint const& ip) const
{
    mfem::DenseMatrix sigma;
    conductivity_.evaluate(sigma, T, ip);
    ComplexVector J;
    current_.evaluate(J, T, ip);
    mfem::Vector re(3), im(3);
    for (int k = 0; k < 3; ++k)
    {
        re(k) = J(k).real();
        im(k) = J(k).imag();
    }
    // J includes the source currents, so impressed coil current heats as well. A NaN current makes
    // the heat NaN wherever sigma has a conducting direction; where it has none, this term is 0.
    double heat = jouleHeating(sigma, re, im);
    if (!by_attribute_.empty())
    {
        auto found = by_attribute_.find(T.Attribute);
        if (found != by_attribute_.end()) heat += const_cast<mfem::Coefficient&>(*found->second).Eval(T, ip);
    }
    for (auto const& contribution : from_models_) heat += const_cast<mfem::Coefficient&>(*contribution).Eval(T, ip);
    return heat;
}

namespace {

// A model set up in the T-Omega formulation has its scalar potential; T only where some
// material computes eddy currents. Without one the current is the coils' impressed density
// alone, which a winding's loss and a coupled heat model read all the same.
TimeHarmonicMagneticModel const& requireCurrentVectorPotential(TimeHarmonicMagneticModel const& model,
                                                               char const* requester)
{
    // Both the real and the imaginary part must be there. T is asked for only if the model has a
    // conductor, which matches evaluate(), where a missing T leaves its curl at zero.
    bool const set = model.getMagneticScalarPotentialReal() && model.getMagneticScalarPotentialImag() &&
                     (!model.hasConductor() ||
                      (model.getCurrentVectorPotentialReal() && model.getCurrentVectorPotentialImag()));
    if (!set)
        throw std::runtime_error(std::format("{}: the T-Omega current vector potential is not available; the model "
                                             "must be solved in the T-Omega formulation first.",
                                             requester));
    return model;
}

} // namespace

CffElectricCurrentDensityTOmega::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : ComplexVectorEngine(3), model_(&requireCurrentVectorPotential(model, "CffElectricCurrentDensityTOmega"))
{
}

void CffElectricCurrentDensityTOmega::CffEngine::evaluate(ComplexVector& V, mfem::ElementTransformation& T,
                                                          mfem::IntegrationPoint const& ip) const
{
    // The curl evaluation below is handed T without ip, so the transformation must already be set
    // to this point.
    T.SetIntPoint(&ip);
    mfem::Vector re(3), im(3);
    // An mfem vector built with a size is not initialised, and without T nothing is assigned
    // before the sources are added with +=.
    re = 0.0;
    im = 0.0;
    // Read at each evaluation: a model set up again has new fields, and a coupled model may take
    // this engine before the coils have handed the model their sources.
    auto const* realT = model_->getCurrentVectorPotentialReal();
    auto const* imagT = model_->getCurrentVectorPotentialImag();
    if (realT && imagT)
    {
        FastFieldEvaluation::curl_or_mfem(realT->getGridFunction(), T, re);
        FastFieldEvaluation::curl_or_mfem(imagT->getGridFunction(), T, im);
    }
    // The coils' currents are impressed through T0 and never enter T: without them a coil's
    // conductor would show its eddy currents alone, and its loss would be theirs. They are
    // the very densities the solve impressed.
    mfem::Vector part(3);
    for (auto const& source : model_->getSources())
    {
        // Each source counts on its own marker only. Sources whose markers overlap add up, and
        // part is overwritten by each Eval before it is added.
        if (!source.marker.contains(T.Attribute)) continue;
        const_cast<mfem::VectorCoefficient&>(*source.real).Eval(part, T, ip);
        re += part;
        const_cast<mfem::VectorCoefficient&>(*source.imag).Eval(part, T, ip);
        im += part;
    }
    V.Set(re, im);
}

CffOhmicHeatingTOmega::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : current_(requireCurrentVectorPotential(model, "CffOhmicHeatingTOmega")), conductivity_(model, MaterialTensorEngine::Which::Conductivity),
      from_models_(ohmicHeatingFromModels(model))
{
}

double CffOhmicHeatingTOmega::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    mfem::DenseMatrix sigma;
    conductivity_.evaluate(sigma, T, ip);
    ComplexVector J;
    current_.evaluate(J, T, ip);
    mfem::Vector re(3), im(3);
    for (int k = 0; k < 3; ++k)
    {
        re(k) = J(k).real();
        im(k) = J(k).imag();
    }
    // The same loss formula as in the vector potential formulation, but the materials' own heating
    // contributions are not looked up here; what is added comes from other models.
    double heat = jouleHeating(sigma, re, im);
    for (auto const& contribution : from_models_) heat += const_cast<mfem::Coefficient&>(*contribution).Eval(T, ip);
    return heat;
}

CffRegularizationCoefficient::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
{
    for (auto const& material : model.getMaterials())
    {
        auto const* general = dynamic_cast<TimeHarmonicMagneticGeneralMaterial const*>(material.get());
        // Materials of another type leave no entry for their attributes. The coefficients are read
        // at construction, so a later change to a material shows up in a newly built engine.
        if (!general) continue;
        auto regularization = general->getRegularization();
        auto const attributes = general->getAttributes();
        for (int a : attributes) by_attribute_[a] = regularization;
    }
}

void CffRegularizationElectricCurrentDensity::CffEngine::evaluate(ComplexVector& V, mfem::ElementTransformation& T,
                                                                  mfem::IntegrationPoint const& ip) const
{
    double const r = r_.evaluate(T, ip);
    potential_.evaluate(V, T, ip);
    // The potential is scaled in place, and its evaluation has already sized V: r = 0.5 and A_x =
    // 4 give -2.
    for (int k = 0; k < V.Size(); ++k) V(k) *= -r;
}

CffRelativeMagneticPermeabilityComplex::CffEngine::CffEngine(TimeHarmonicMagneticModel const& model)
    : reluctivity_(model, MaterialTensorEngine::Which::Reluctivity)
{
}

double CffRelativeMagneticPermeabilityComplex::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                                   mfem::IntegrationPoint const& ip) const
{
    mfem::DenseMatrix nu;
    reluctivity_.evaluate(nu, T, ip);
    // The reluctivities are averaged before inverting, which weights the directions of low
    // permeability more. A diagonal of 1000, 1000 and 4000 has the mean 2000 and gives about 398,
    // whereas averaging the three permeabilities would give about 597. Off-diagonal entries play
    // no part.
    return 1.0 / meanDiagonal(nu) / outputVacuumPermeability;
}

template class PhasorModulusEngine<CffMagneticFluxDensity::CffEngine>;
template class PhasorRmsEngine<CffMagneticFluxDensity::CffEngine>;
template class PhasorModulusEngine<CffElectricCurrentDensity::CffEngine>;
template class PhasorRmsEngine<CffElectricCurrentDensity::CffEngine>;

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
