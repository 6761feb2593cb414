/*
 * Evaluates, point by point, the quantities that follow from a time-domain magnetic solution:
 * potentials, flux density, field strength, currents, heating, forces and stress. The engines are
 * stacked, so that heating asks the current, which asks the conductivity and the rate of A. The
 * formulation picks the direction of the chain: with A, B comes first and H is derived from it;
 * with T-Omega, H comes first and B is derived. Some engines bind their fields and materials when
 * built, while others keep the model and read its fields at each evaluation, so that they see what
 * a later solve creates.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/Common/OhmicHeatingContributionProvider.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// The operation that CffRemanentMagnetization hands to the composite engine, where the matrix is
// the reluctivity and the vector the remanence.
struct MatrixTimesVector
{
    FixedVector operator()(FixedMatrix const& m, FixedVector const& v) const
    {
        FixedVector result;
        m.Mult(v, result);
        return result;
    }
};

// The max rule of engine orders: a part without an order makes the whole without one.
int foldOrder(int order, int part)
{
    // The -1 survives further folding, so the parts may be folded in any sequence: orders 2, -1, 3
    // give -1, and 2, 0, 3 give 3.
    return (order < 0 || part < 0) ? -1 : std::max(order, part);
}

// On a space with mixed element orders this is the highest one, so an order derived from it is
// enough for every element.
int largestOrder(mfem::FiniteElementSpace const& space)
{
    return space.GetMaxElementOrder();
}

// Serves the default constructor of the conductivity engine, which is given no model. It throws
// when there is no simulation, no model manager or no such model, so the caller may use the
// reference without a check.
TimeDomainMagneticModel const& firstTimeDomainModel()
{
    if (Simulation::hasInstance())
        if (auto const& models = Simulation::getInstance().getModelManager())
            if (auto model = models->has<TimeDomainMagneticModel>(false)) return *model;
    throw std::runtime_error("CffElectricConductivity: the simulation has no time-domain magnetic model.");
}

// -sigma dA/dt in the materials with eddy currents, except in the elements whose eddy
// currents are suppressed (a stranded winding), where the materials assemble none either.
class AFormulationEddyCurrent : public VectorEngine<AFormulationEddyCurrent>, public CoefficientOrderTrait
{
  public:
    // The eddy-current marker is taken once, here. An engine built before the materials change
    // keeps the old volume and has to be built again.
    explicit AFormulationEddyCurrent(TimeDomainMagneticModel const& model)
        : VectorEngine(3), conductivity_(model), rate_(model), eddy_(model.getMarkerWithEddyCurrents()),
          suppression_(model)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        V.SetSize(3);
        // V is zeroed before the two early returns, which leave it as the result for elements
        // without eddy currents.
        V = 0.0;
        if (!eddy_.contains(T.Attribute)) return;
        // The cast truncates, so a flag of 1.0 suppresses the current and one of 0.9 does not.
        // This is the same reading as the model's eddyCurrentSuppression.
        if (static_cast<int>(suppression_.evaluate(T, ip)) == 1) return;
        FixedMatrix sigma;
        FixedVector rate;
        const_cast<CffElectricConductivity::CffEngine&>(conductivity_).Eval(sigma, T, ip);
        const_cast<CffMagneticVectorPotentialTimeDerivative::CffEngine&>(rate_).Eval(rate, T, ip);
        // The whole tensor row is used, so an anisotropic conductor may carry current across the
        // direction of the rate. With sigma = 2 on the diagonal, 0 elsewhere, and a rate of (3, 0,
        // 0), the result is (-6, 0, 0).
        for (int i = 0; i < 3; ++i) V(i) = -(sigma(i, 0) * rate(0) + sigma(i, 1) * rate(1) + sigma(i, 2) * rate(2));
    }
    int coefficientOrder() const override
    {
        int const a = conductivity_.coefficientOrder();
        int const b = rate_.coefficientOrder();
        // The product of two polynomials has the sum of their orders: constant conductivity and a
        // rate of order 2 give 0 + 2 = 2. When either has no order, neither has the product.
        return (a < 0 || b < 0) ? -1 : a + b;
    }

  private:
    CffElectricConductivity::CffEngine conductivity_;
    CffMagneticVectorPotentialTimeDerivative::CffEngine rate_;
    Marker eddy_;
    CffEddyCurrentSuppressionFlag::CffEngine suppression_;
};

} // namespace

// --- Material properties -----------------------------------------------------------------

CffElectricConductivity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    initialize_with_model(model, &TimeDomainMagneticMaterialTrait::getConductivity, false);
}

CffElectricConductivity::CffEngine::CffEngine() : CffEngine(firstTimeDomainModel()) {}

CffMagneticPermeability::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    // Permeability and remanence are asked of the material alone, whereas conductivity,
    // reluctivity and stored energy also take the model, which is why those engines use
    // initialize_with_model.
    initialize(model, &TimeDomainMagneticMaterialTrait::getPermeability, true);
}

CffMagneticReluctivity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    initialize_with_model(model, &TimeDomainMagneticMaterialTrait::getReluctivity, false);
}

CffRemanenceFluxDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    initialize(model, &TimeDomainMagneticMaterialTrait::getRemanence, false);
}

CffMagneticEnergyDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    initialize_with_model(model, &TimeDomainMagneticMaterialTrait::getStoredEnergy, false);
}

double CffRelativeMagneticPermeability::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                            mfem::IntegrationPoint const& ip) const
{
    FixedMatrix nu;
    const_cast<CffMagneticReluctivity::CffEngine&>(reluctivity_).Eval(nu, T, ip);
    // The mean is taken over the reluctivities and inverted afterwards, so the least permeable
    // direction dominates. Relative permeabilities of 1000, 1000 and 1 give (0.001 + 0.001 + 1) /
    // 3 = 0.334 and so about 3, not 667. Off-diagonal entries do not enter.
    return 1.0 / ((nu(0, 0) + nu(1, 1) + nu(2, 2)) / 3.0) / vacuumPermeability;
}

CffRemanentMagnetization::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    using Engine = CffCompositeVector::CffEngine<MatrixTimesVector, std::shared_ptr<mfem::MatrixCoefficient const>,
                                                 std::shared_ptr<mfem::VectorCoefficient const>>;
    initialize_with_model(
        model,
        [](TimeDomainMagneticMaterialTrait const& material, TimeDomainMagneticModel const& m)
            -> std::shared_ptr<mfem::VectorCoefficient const> {
            // Each material gets its own product of reluctivity and remanence. The reluctivity is
            // built with the model, so one that depends on the field follows the present solution.
            return std::make_shared<Engine>(MatrixTimesVector{}, material.getReluctivity(m), material.getRemanence());
        },
        false);
}

// --- Potentials --------------------------------------------------------------------------

CffMagneticVectorPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : FastVectorGridFunctionCoefficient(&model.getMagneticVectorPotential().getGridFunction())
{
}

int CffMagneticVectorPotential::CffEngine::coefficientOrder() const
{
    return largestOrder(*GetGridFunction()->FESpace());
}

CffMagneticVectorPotentialOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : FastVectorGridFunctionCoefficient(&model.getMagneticVectorPotentialOld().getGridFunction())
{
}

CffMagneticVectorPotentialTimeDerivative::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), potential_(model), old_(model)
{
}

void CffMagneticVectorPotentialTimeDerivative::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                                   mfem::IntegrationPoint const& ip) const
{
    FixedVector old;
    V.SetSize(3);
    // V first holds the present potential and is turned into the rate in place by the last loop,
    // so the old value needs a vector of its own.
    const_cast<CffMagneticVectorPotential::CffEngine&>(potential_).Eval(V, T, ip);
    const_cast<CffMagneticVectorPotentialOld::CffEngine&>(old_).Eval(old, T, ip);
    // The installed runner's step, read here: the engine outlives a runner replaced after it
    // was built. Outside unsteady runs there is no rate.
    auto const* runner = Simulation::hasInstance()
                             ? dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get())
                             : nullptr;
    double const dt = runner ? runner->getTimeStepSize() : 0.0;
    // A zero step gives a zero rate instead of a division by zero, so the eddy currents built on
    // it vanish too. With a step of 0.01, a change of 0.002 in a component gives 0.2.
    double const inverseStep = dt > 0.0 ? 1.0 / dt : 0.0;
    for (int i = 0; i < 3; ++i) V(i) = (V(i) - old(i)) * inverseStep;
}

int CffMagneticVectorPotentialTimeDerivative::CffEngine::coefficientOrder() const
{
    // The step size is one number for the whole mesh and adds no order, so the order of the
    // potential stands for the rate.
    return potential_.coefficientOrder();
}

CffMagneticScalarPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : FastGridFunctionCoefficient(&model.getMagneticScalarPotential().getGridFunction())
{
}

// --- Flux density and field strength -----------------------------------------------------

CffMagneticFluxDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3)
{
    // This constructor and that of CffMagneticField create each other's engine, but in opposite
    // formulations: here H is built only for T-Omega, there B only for A. That is what ends the
    // recursion, so both branches must be changed together.
    if (model.getFormulation() == Formulation::A)
    {
        primary_ = std::make_unique<FastCurlGridFunctionCoefficient>(
            &model.getMagneticVectorPotential().getGridFunction());
        // Returning here leaves remanence_ null, which evaluate takes as the sign that the curl of
        // A is already the whole flux density.
        return;
    }
    primary_ = std::make_unique<CffGenericCompositeMatrix<MultiplyAssignMatrix>::CffEngine>(
        std::make_shared<CffMagneticPermeability::CffEngine>(model), std::make_shared<CffMagneticField::CffEngine>(model));
    remanence_ = std::make_unique<CffRemanenceFluxDensity::CffEngine>(model);
}

void CffMagneticFluxDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                 mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    primary_->Eval(V, T, ip);
    // For T-Omega the primary engine gave only permeability times H. The remanence is added to
    // make B = mu H + Br, the inverse of the relation the A formulation uses for H.
    if (!remanence_) return;
    FixedVector r;
    remanence_->Eval(r, T, ip);
    for (int i = 0; i < 3; ++i) V(i) += r(i);
}

CffMagneticFluxDensityOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : FastCurlGridFunctionCoefficient(&model.getMagneticVectorPotentialOld().getGridFunction())
{
}

namespace {

// H = sum T0 + T - grad Omega of the T-Omega formulation, T where the model had it when the
// engine was built.
class HFromOmega : public VectorEngine<HFromOmega>
{
  public:
    explicit HFromOmega(TimeDomainMagneticModel const& model)
        : VectorEngine(3), model_(&model),
          grad_omega_(&model.getMagneticScalarPotential().getGridFunction())
    {
        // T is bound here, once. The pointer stays null for a model without eddy currents, and
        // evaluate then leaves the term out.
        if (auto* t = model.getCurrentVectorPotential())
            t_ = std::make_unique<FastVectorGridFunctionCoefficient>(&t->getGridFunction());
    }

    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        V.SetSize(3);
        grad_omega_.Eval(V, T, ip);
        // The sign is turned before the sources and T are added, since only the gradient enters
        // with a minus.
        V.Neg();
        // The impressed source fields are read from the model at each evaluation: the solve
        // builds them after the material forms, whose B-H permeability takes H from this
        // engine, and an engine holding the list of its construction would never see them.
        for (auto const& source : model_->getImpressedSourceFields())
        {
            FastVectorGridFunctionCoefficient impressed(&source->getField());
            FixedVector h;
            impressed.Eval(h, T, ip);
            for (int i = 0; i < 3; ++i) V(i) += h(i);
        }
        if (t_)
        {
            FixedVector h;
            t_->Eval(h, T, ip);
            for (int i = 0; i < 3; ++i) V(i) += h(i);
        }
    }

  private:
    // Not owned; the model must outlive the engine, because the list of sources is read through
    // this pointer at each point.
    TimeDomainMagneticModel const* model_;
    mutable FastGradientGridFunctionCoefficient grad_omega_;
    std::unique_ptr<FastVectorGridFunctionCoefficient> t_;
};

} // namespace

CffMagneticField::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3)
{
    if (model.getFormulation() == Formulation::TOmega)
    {
        from_omega_ = std::make_unique<HFromOmega>(model);
        // The members for the A formulation stay null from here on, so evaluate has to test
        // from_omega_ before it touches them.
        return;
    }
    flux_ = std::make_unique<CffMagneticFluxDensity::CffEngine>(model);
    reluctivity_ = std::make_unique<CffMagneticReluctivity::CffEngine>(model);
    remanence_ = std::make_unique<CffRemanenceFluxDensity::CffEngine>(model);
    for (auto const& material : model.getMaterials())
    {
        auto const* provider = dynamic_cast<MagneticFieldContributionProvider const*>(material.get());
        if (!provider) continue;
        auto contribution = provider->getMagneticFieldContribution(model);
        // Null contributions are kept out of the map, so evaluate can dereference whatever it
        // finds there. The map is keyed by attribute, so each volume has at most one contribution.
        if (!contribution) continue;
        for (int a : material->getAttributes()) contributions_[a] = contribution;
    }
}

void CffMagneticField::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    if (from_omega_)
    {
        from_omega_->Eval(V, T, ip);
        return;
    }
    FixedVector b;
    FixedVector r;
    FixedMatrix nu;
    flux_->Eval(b, T, ip);
    remanence_->Eval(r, T, ip);
    reluctivity_->Eval(nu, T, ip);
    // The remanence must be taken off before the reluctivity is applied: H = nu (B - Br). With nu
    // = 2, B = 1.5 and Br = 1 along one axis, H is 1; a magnet with B equal to Br has H = 0.
    b -= r;
    nu.Mult(b, V);
    if (contributions_.empty()) return;
    auto found = contributions_.find(T.Attribute);
    if (found == contributions_.end()) return;
    FixedVector extra;
    // Zeroed beforehand so that a component the contribution does not write adds nothing.
    extra = 0.0;
    const_cast<mfem::VectorCoefficient&>(*found->second).Eval(extra, T, ip);
    for (int i = 0; i < 3; ++i) V(i) += extra(i);
}

CffMagneticFieldOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3), model_(&model)
{
    auto* omegaOld = model.getMagneticScalarPotentialOld();
    auto* tOld = model.getCurrentVectorPotentialOld();
    // Both old fields are needed, and the model holds them only while it solves Omega, T and the
    // loops together. The engine must therefore be built after that has been decided at the
    // model's initialize.
    if (!omegaOld || !tOld)
        throw std::runtime_error("CffMagneticFieldOld: the previous-step fields exist only in the eddy-current T-Ω "
                                 "solve.");
    grad_omega_ = std::make_unique<FastGradientGridFunctionCoefficient>(&omegaOld->getGridFunction());
    t_ = std::make_unique<FastVectorGridFunctionCoefficient>(&tOld->getGridFunction());
}

void CffMagneticFieldOld::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                              mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    FixedVector g;
    grad_omega_->Eval(g, T, ip);
    t_->Eval(V, T, ip);
    for (int i = 0; i < 3; ++i) V(i) -= g(i);
    // The sources are built at the first solve, after the forms that hold this engine.
    auto const& present = model_->getImpressedSourceFields();
    auto const& old = model_->getImpressedSourceFieldsOld();
    // The two lists pair up by index, and the loop stops at the shorter one, so nothing is added
    // until both have been filled. Each source enters as its previous field minus its present one:
    // an unchanged source adds 0, and one that rose from 2 to 5 adds -3.
    for (std::size_t k = 0; k < present.size() && k < old.size(); ++k)
    {
        FastVectorGridFunctionCoefficient before(old[k].get());
        FastVectorGridFunctionCoefficient now(&present[k]->getField());
        FixedVector a, b;
        before.Eval(a, T, ip);
        now.Eval(b, T, ip);
        for (int i = 0; i < 3; ++i) V(i) += a(i) - b(i);
    }
}

// Takes ownership of the inner coefficient, which may be null. The order is passed in because a
// plain mfem::VectorCoefficient cannot report one.
TOmegaVectorEngine::TOmegaVectorEngine(std::unique_ptr<mfem::VectorCoefficient> inner, int order)
    : VectorEngine(3), inner_(std::move(inner)), order_(order)
{
}

// A null inner coefficient means the model had no such field when the engine was built, and the
// value is then zero everywhere.
void TOmegaVectorEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    if (inner_)
        inner_->Eval(V, T, ip);
    else
        V = 0.0;
}

namespace {

std::unique_ptr<mfem::VectorCoefficient> currentVectorPotentialOf(TimeDomainMagneticModel const& model)
{
    auto* t = model.getCurrentVectorPotential();
    if (!t) return nullptr;
    return std::make_unique<FastVectorGridFunctionCoefficient>(&t->getGridFunction());
}

// The order to report when there is no T comes from the caller, since there is no space to ask.
int currentVectorPotentialOrder(TimeDomainMagneticModel const& model, int absent)
{
    auto* t = model.getCurrentVectorPotential();
    return t ? largestOrder(t->getSpace()) : absent;
}


} // namespace

// Whether T exists is settled at construction: an engine built before the model has T stays zero.
// CffCurlCurrentVectorPotential differs in that it looks T up at each evaluation.
CffCurrentVectorPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : TOmegaVectorEngine(currentVectorPotentialOf(model), currentVectorPotentialOrder(model, 1))
{
}

CffCurlCurrentVectorPotential::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), model_(&model)
{
}

void CffCurlCurrentVectorPotential::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                        mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    auto* t = model_->getCurrentVectorPotential();
    if (!t)
    {
        V = 0.0;
        return;
    }
    // The curl routine below receives no integration point, so the transformation has to carry it.
    T.SetIntPoint(&ip);
    FastFieldEvaluation::curl_or_mfem(t->getGridFunction(), T, V);
}

CffLoopCochain::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3), model_(&model) {}

void CffLoopCochain::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                         mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    auto const& loops = model_->getLoopDofs();
    // Only the first loop is shown, whatever the number of loops. The value is zero until the
    // model has built its loops, or when the first one keeps no field.
    if (loops.empty() || !loops.front().field)
    {
        V = 0.0;
        return;
    }
    FastVectorGridFunctionCoefficient cochain(loops.front().field.get());
    cochain.Eval(V, T, ip);
}

// --- Currents, losses and forces ---------------------------------------------------------

CffEddyElectricCurrentDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : VectorEngine(3)
{
    // With T-Omega the eddy current is the curl of T and needs no time step. With A it is the
    // conductivity times the rate of the potential, and so zero without an unsteady run.
    if (model.getFormulation() == Formulation::TOmega)
    {
        auto curl = std::make_unique<CffCurlCurrentVectorPotential::CffEngine>(model);
        // The order is read before the engine moves into inner_, whose base type no longer offers
        // it.
        order_ = curl->coefficientOrder();
        inner_ = std::move(curl);
        return;
    }
    auto eddy = std::make_unique<AFormulationEddyCurrent>(model);
    order_ = eddy->coefficientOrder();
    inner_ = std::move(eddy);
}

void CffEddyElectricCurrentDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                        mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    inner_->Eval(V, T, ip);
}

CffElectricCurrentDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), eddy_(model)
{
    // Without a simulation or a model manager there are no couplings to ask, and the total current
    // is the eddy current alone.
    if (!Simulation::hasInstance() || !Simulation::getInstance().getModelManager()) return;
    for (auto& source : Simulation::getInstance().getModelManager()->getCouplingRegistry().getAll<Coupling::SourceCurrentDensity>())
    {
        if (!source) continue;
        require_reentrant(*source, "CffElectricCurrentDensity");
        sources_.push_back(std::move(source));
    }
}

void CffElectricCurrentDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                    mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    // This call overwrites V, so it has to come before the sources, which add to it. In a winding
    // whose eddy currents are suppressed it gives zero, and the source current remains.
    eddy_.evaluate(V, T, ip);
    for (auto const& source : sources_)
    {
        FixedVector j;
        const_cast<mfem::VectorCoefficient&>(*source).Eval(j, T, ip);
        for (int i = 0; i < 3; ++i) V(i) += j(i);
    }
}

int CffElectricCurrentDensity::CffEngine::coefficientOrder() const
{
    int order = eddy_.coefficientOrder();
    // A sum has the largest order of its parts: eddy currents of order 2 and a constant source
    // give 2, while one source without an order makes the total -1.
    for (auto const& source : sources_) order = foldOrder(order, coefficientOrderOf(*source));
    return order;
}

double CffElectricCurrentDensityNormal::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                            mfem::IntegrationPoint const& ip) const
{
    CffBoundaryNormal::CffEngine normal;
    FixedVector n;
    normal.Eval(n, T, ip);
    FixedVector j;
    j = 0.0;
    // The current depends on the attribute and fields of a volume element, and the attribute of a
    // boundary transformation numbers boundary faces instead. The point is therefore carried into
    // the neighbouring volume, whatever its attribute, and the current is taken there.
    bool const onBoundary = onAdjacentVolume(
        T, [](int) { return true; },
        [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
            current_.evaluate(j, volume, point);
        });
    // When no adjacent volume was used, the current is evaluated at the given point itself.
    if (!onBoundary) current_.evaluate(j, T, ip);
    return n(0) * j(0) + n(1) * j(1) + n(2) * j(2);
}

CffOhmicHeating::CffEngine::CffEngine(TimeDomainMagneticModel const& model) : current_(model), conductivity_(model)
{
    using Provider = Common::OhmicHeatingContributionProvider<TimeDomainMagneticModel>;
    // Contributions of this model's materials are kept by attribute and count only in their own
    // volume. Those of other models, gathered below, have no attribute here and are added at each
    // evaluated point.
    for (auto const& material : model.getMaterials())
    {
        auto const* provider = dynamic_cast<Provider const*>(material.get());
        if (!provider) continue;
        auto contribution = provider->getOhmicHeatingContribution(model);
        if (!contribution) continue;
        for (int a : material->getAttributes()) material_heating_[a] = contribution;
    }
    if (!Simulation::hasInstance() || !Simulation::getInstance().getModelManager()) return;
    for (auto const& other : Simulation::getInstance().getModelManager()->getModelsInOrder())
    {
        auto const* provider = dynamic_cast<Provider const*>(other.get());
        if (!provider) continue;
        if (auto contribution = provider->getOhmicHeatingContribution(model))
            model_heating_.push_back(std::move(contribution));
    }
}

double CffOhmicHeating::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    FixedMatrix sigma;
    const_cast<CffElectricConductivity::CffEngine&>(conductivity_).Eval(sigma, T, ip);
    double q = 0.0;
    double const mean = (sigma(0, 0) + sigma(1, 1) + sigma(2, 2)) / 3.0;
    // Poor conductors skip the current term, so their near-singular conductivity is never
    // inverted. The contributions further down are still added for them.
    if (mean >= 0.001)
    {
        mfem::DenseMatrix S(3);
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) S(i, k) = sigma(i, k) + (i == k ? 0.001 : 0.0);
        mfem::DenseMatrix inverse(3);
        mfem::CalcInverse(S, inverse);
        FixedVector j;
        current_.evaluate(j, T, ip);
        FixedVector resistivityJ;
        inverse.Mult(j, resistivityJ);
        q = j(0) * resistivityJ(0) + j(1) * resistivityJ(1) + j(2) * resistivityJ(2);
    }
    if (!material_heating_.empty())
        if (auto found = material_heating_.find(T.Attribute); found != material_heating_.end())
            q += const_cast<mfem::Coefficient&>(*found->second).Eval(T, ip);
    for (auto const& contribution : model_heating_) q += const_cast<mfem::Coefficient&>(*contribution).Eval(T, ip);
    return q;
}

int CffOhmicHeating::CffEngine::coefficientOrder() const
{
    int const j = current_.coefficientOrder();
    // The heat divides by the conductivity, so it is a polynomial only where that is constant. The
    // current then enters squared: order 2 gives 4, and the contributions can only raise that or
    // make it -1.
    if (conductivity_.coefficientOrder() != 0 || j < 0) return -1;
    int order = 2 * j;
    for (auto const& [attribute, contribution] : material_heating_) order = foldOrder(order, coefficientOrderOf(*contribution));
    for (auto const& contribution : model_heating_) order = foldOrder(order, coefficientOrderOf(*contribution));
    return order;
}

double CffFieldPower::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    FixedVector j;
    FixedVector rate;
    current_.evaluate(j, T, ip);
    rate_.evaluate(rate, T, ip);
    // The product keeps its sign, so it is negative where the current opposes the rate: (2, 0, 0)
    // with (-3, 0, 0) gives -6.
    return j(0) * rate(0) + j(1) * rate(1) + j(2) * rate(2);
}

void CffLorentzForceDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                 mfem::IntegrationPoint const& ip) const
{
    FixedVector j;
    FixedVector B;
    current_.evaluate(j, T, ip);
    flux_.evaluate(B, T, ip);
    V.SetSize(3);
    // The cross product of current and flux density, in that order; swapping them turns the force
    // round. A current (0, 0, 2) in a field (3, 0, 0) gives (0, 6, 0).
    V(0) = j(1) * B(2) - j(2) * B(1);
    V(1) = j(2) * B(0) - j(0) * B(2);
    V(2) = j(0) * B(1) - j(1) * B(0);
}

CffElectromechanicalStressTensor::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : MatrixEngine(3, 3), flux_(std::make_shared<CffMagneticFluxDensity::CffEngine>(model)),
      field_(std::make_shared<CffMagneticField::CffEngine>(model))
{
}

void CffElectromechanicalStressTensor::CffEngine::evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T,
                                                           mfem::IntegrationPoint const& ip) const
{
    FixedVector B;
    FixedVector H;
    flux_->evaluate(B, T, ip);
    field_->evaluate(H, T, ip);
    double const half = 0.5 * (B(0) * H(0) + B(1) * H(1) + B(2) * H(2));
    K.SetSize(3, 3);
    // Rows follow B and columns follow H, so the tensor is symmetric only where the two are
    // parallel. With B = (2, 0, 0) and H = (3, 0, 0), half is 3 and the result is diag(3, -3, -3):
    // tension along the field and pressure across it.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) K(i, k) = B(i) * H(k) - (i == k ? half : 0.0);
}

CffRegularizationCoefficient::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    // The map stays empty for a model without regularization. Otherwise only general materials
    // enter it, since getRegularization is asked of that type.
    if (!model.addsRegularization()) return;
    for (auto const& material : model.getMaterials())
    {
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        if (!general) continue;
        auto regularization = general->getRegularization(model);
        for (int a : general->getAttributes()) by_attribute_[a] = regularization;
    }
}

CffRegularizationElectricCurrentDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), potential_(model), coefficient_(model),
      order_(largestOrder(model.getMagneticVectorPotential().getGridFunction().ParFESpace()[0]))
{
}

void CffRegularizationElectricCurrentDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                                  mfem::IntegrationPoint const& ip) const
{
    double const epsilon = coefficient_.evaluate(T, ip);
    V.SetSize(3);
    const_cast<CffMagneticVectorPotential::CffEngine&>(potential_).Eval(V, T, ip);
    // The regularization term written as a current, -epsilon A. It is proportional to the
    // potential itself and not to its rate, so it is present in a static solution as well.
    V *= -epsilon;
}

CffEddyCurrentSuppressionFlag::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : flag_(MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&model.getMesh()))
{
}

double CffEddyCurrentSuppressionFlag::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                          mfem::IntegrationPoint const&) const
{
    // The element number is used directly as the index into the field, which relies on one value
    // per element. T must therefore belong to a volume element; the number of a boundary element
    // would pick an unrelated entry.
    return (*flag_.gf)(T.ElementNo);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
