/*
 * Turns electrostatic conditions into two kinds of contribution to the solve: constraints on true
 * degrees of freedom and forms handed to the WeakFormManager. Charges and normal displacements add
 * load forms; a prescribed potential either holds dofs or, in the discontinuous formulation, adds
 * face terms; a floating conductor, a potential jump and a grounded point yield constraints only.
 * The formulation of the model decides whether surface terms are integrated on boundary elements
 * or on the faces of the elements behind them. Several methods contain global sums or maxima, so
 * every process must call them in the same order and a local failure has to be shared before
 * anyone throws.
 */
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/OutwardVector.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/MatchDofs.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/InteriorSheetLoad.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/HeldValues.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <map>
#include <stdexcept>
#include <unordered_set>

namespace vornel::Electromagnetics::Electrostatics {

using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::GeneralLinearForm;

namespace {

// The two flags are joined as unsigned numbers and cast back because the built-in | does not yield
// a Where.
constexpr Where volumeOrBoundary = static_cast<Where>(static_cast<unsigned>(Where::Volume) |
                                                      static_cast<unsigned>(Where::Boundary));

// −D of a prescribed displacement D, with the order of D for the integration rule.
class NegatedVectorEngine : public VectorEngine<NegatedVectorEngine>, public CoefficientOrderTrait
{
  public:
    // The base class is initialised before engine_, so the dimension is read from the argument
    // while it still holds the engine; the move comes after.
    explicit NegatedVectorEngine(CffEnginePtr<CffEngineValueType::Vector> engine)
        : VectorEngine(const_cast<mfem::VectorCoefficient&>(*engine).GetVDim()), engine_(std::move(engine))
    {
        // Shared by the threads of an assembly as the wrapped engine would be.
        require_reentrant(*engine_, "ElectricDisplacementFieldBoundaryCondition");
    }
    // Wraps the evaluation instead of changing the prescribed function, which stays as the user
    // gave it: D = (1, -2, 3) comes out as (-1, 2, -3).
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        const_cast<mfem::VectorCoefficient&>(*engine_).Eval(V, T, ip);
        V.Neg();
    }
    // A change of sign leaves the polynomial degree alone, so the wrapped engine's order still
    // selects the right integration rule.
    int coefficientOrder() const override { return coefficientOrderOf(*engine_); }

  private:
    CffEnginePtr<CffEngineValueType::Vector> engine_;
};

// ∫_Γ (Q·n) v over boundary faces, for discontinuous spaces: their boundary elements carry
// no dofs, so the load is taken from the element behind each face, n pointing out of it.
class BoundaryNormalFaceLFIntegrator : public mfem::LinearFormIntegrator
{
  public:
    // Keeps a reference only, so the coefficient has to outlive the integrator.
    explicit BoundaryNormalFaceLFIntegrator(mfem::VectorCoefficient& q) : q_(q) {}

    // The base class declares this element version pure virtual, so it must exist. Reaching it
    // means the integrator was added as a domain or boundary-element integrator, which is a
    // programming error.
    void AssembleRHSElementVect(mfem::FiniteElement const&, mfem::ElementTransformation&, mfem::Vector&) override
    {
        throw std::logic_error("BoundaryNormalFaceLFIntegrator assembles on boundary faces only.");
    }
    // Sums weight · (Q·n) · shape over the points of the face. The shape functions are those of
    // the whole adjacent element, so elvect has one entry per element dof, including those whose
    // shape function vanishes on the face.
    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::FaceElementTransformations& T,
                                mfem::Vector& elvect) override
    {
        int const dof = el.GetDof();
        int const dim = T.GetSpaceDim();
        mfem::Vector shape(dof);
        mfem::Vector q(dim);
        mfem::Vector normal(dim);
        elvect.SetSize(dof);
        elvect = 0.0;
        mfem::IntegrationRule const* ir = IntRule;
        // A rule set from outside wins; otherwise the degree is 2p + 1, so an element of order 2
        // is integrated with a rule exact to degree 5.
        if (ir == nullptr) ir = &mfem::IntRules.Get(T.GetGeometryType(), 2 * el.GetOrder() + 1);
        for (int i = 0; i < ir->GetNPoints(); ++i)
        {
            mfem::IntegrationPoint const& ip = ir->IntPoint(i);
            // Sets the point on the face and maps it into the adjacent element. It has to precede
            // the evaluations below, since GetElement1IntPoint returns the mapped point.
            T.SetAllIntPoints(&ip);
            // The orthogonal vector of the face Jacobian carries the area element with it.
            mfem::CalcOrtho(T.Jacobian(), normal);
            q_.Eval(q, T, ip);
            el.CalcShape(T.GetElement1IntPoint(), shape);
            // The normal is not of unit length, so no further Jacobian factor belongs here. A
            // straight 2D face of length 0.5 has normal (0.5, 0); with q = (3, 0) and weight 1 the
            // factor on the shapes is 1.5.
            elvect.Add(ip.weight * (q * normal), shape);
        }
    }
    using mfem::LinearFormIntegrator::AssembleRHSElementVect;

  private:
    // Not owned.
    mfem::VectorCoefficient& q_;
};

// The load on the marker's faces inside the mesh, which the boundary-face form leaves out;
// none when the marker has no such face. Collective.
template <typename Coefficient>
void addInteriorSheet(WeakFormManager& manager, Marker const& marker, std::string_view name,
                      std::shared_ptr<Coefficient const> const& coefficient, ElectrostaticsModel const& model)
{
    // Every process has to reach this test, including those that hold none of the marked faces.
    if (!Core::WeakForms::InteriorSheetLoadForm::anyOn(*manager.field(0).getSpace().GetParMesh(), marker)) return;
    // Stays empty when the model covers the full mesh; otherwise it lists the attributes of the
    // model, so that the form can tell its elements from those outside.
    std::unordered_set<int> domain;
    if (!model.getMarker().coversFullMesh())
        for (int attribute : model.getMarker().getAssociatedAttributes()) domain.insert(attribute);
    // The form is registered under a volume marker, while the marker with the faces to be loaded
    // travels as an argument of the form.
    manager.field(0).addLinearForm(Marker(Where::Volume, true),
                                   std::make_shared<Core::WeakForms::InteriorSheetLoadForm>(
                                       std::format("{}::{}(Interior)", to_string(marker), name), marker, coefficient,
                                       std::move(domain)));
}

} // namespace

// The default for conditions that tie no dofs together. FloatingPotentialCondition and
// PotentialJumpCondition override it.
std::optional<MultiPointConstraints> ElectrostaticConditionTrait::setMultiValueConstraints(GfVariable&) const
{
    return std::nullopt;
}

MarkedCondition::MarkedCondition(std::string name, Marker const& marker)
    : name_(std::move(name)), marker_(marker)
{
}

// Reads the name only. The marker is left to derived classes because its key differs:
// FloatingPotentialCondition reads "Marker", PotentialJumpCondition reads "Marker0" and "Marker1".
MarkedCondition::MarkedCondition(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
}

Validation MarkedCondition::validate(ValidationContext const& context) const
{
    return Validators::validateMarker(*this, context);
}

// Empty because the state is read in the constructors that take Properties.
void MarkedCondition::load(Properties const&) {}

// The keys written here must stay those the constructors read. A derived class with other keys
// replaces this method as a whole, as PotentialJumpCondition does.
void MarkedCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

// ---- charge density -------------------------------------------------------------------

ChargeDensityCondition::ChargeDensityCondition(std::string name, Marker const& marker,
                                               std::shared_ptr<CffScalarVariableTrait> density)
    : FunctionCondition("CffScalar", std::move(name), marker, std::move(density))
{
    // Uses name_, since the parameter has already been moved into the base class.
    Admission admission(Admits, std::format("ChargeDensityCondition '{}'", name_));
    admitConstant(admission, "charge_density", function_);
}

ChargeDensityCondition::ChargeDensityCondition(Properties const& properties)
    : FunctionCondition("CffScalar", properties)
{
}

// Both kinds are accepted because registerWeakForms treats the function as a volume density on
// volume markers and as a surface density on boundary markers.
Where ChargeDensityCondition::supportedEntities() const
{
    return volumeOrBoundary;
}

// Adds ∫ ρ v to the load on volumes, or the same integral over the surface on boundaries. The
// density enters with its own sign, unlike the displacement condition below.
void ChargeDensityCondition::registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const
{
    auto engine = function_->getEngine();
    if (marker_.getWhere() == Where::Volume)
        manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0, false>>("ChargeDensityCondition::VolumeCharge",
                                                                               marker_, std::move(engine));
    // Boundary elements of a discontinuous space carry no dofs: the surface charge is taken
    // from the element behind each outer face, and from both behind a face inside the mesh
    // (the model's alone where it ends there).
    else if (model.getFormulation() == Formulation::Discontinuous)
    {
        // Has to run before the next call, which moves the engine away.
        addInteriorSheet(manager, marker_, "ChargeDensityCondition::SurfaceCharge", engine, model);
        manager.addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator, 0, true>>(
            "ChargeDensityCondition::SurfaceCharge", marker_, std::move(engine));
    }
    else
        manager.addForm<GeneralLinearForm<mfem::BoundaryLFIntegrator, 0, false>>(
            "ChargeDensityCondition::SurfaceCharge", marker_, std::move(engine));
}

// ---- normal displacement --------------------------------------------------------------

ElectricDisplacementFieldBoundaryCondition::ElectricDisplacementFieldBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableTrait> displacement)
    : FunctionCondition("CffVector", std::move(name), marker, std::move(displacement))
{
    Admission admission(Admits, std::format("ElectricDisplacementFieldBoundaryCondition '{}'", name_));
    admitConstant(admission, "displacement_field", function_);
}

ElectricDisplacementFieldBoundaryCondition::ElectricDisplacementFieldBoundaryCondition(Properties const& properties)
    : FunctionCondition("CffVector", properties)
{
}

// With D = −ε∇φ, integrating −∇·(ε∇φ) = ρ by parts leaves ∫ ε∇φ·∇v + ∫_Γ (D·n) v = ∫ ρ v:
// a prescribed normal displacement enters the load as −∫_Γ (D·n) v.
void ElectricDisplacementFieldBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                                   ElectrostaticsModel const& model) const
{
    // The sign is flipped in the coefficient, so both branches can use integrators that compute +∫
    // (Q·n) v. With D·n = 2 on a surface of area 3, the load entries sum to -6.
    std::shared_ptr<mfem::VectorCoefficient const> negated =
        std::make_shared<NegatedVectorEngine>(function_->getEngine());
    // On faces, n comes from the element behind. The continuous branch integrates over boundary
    // elements, whose own orientation fixes n, so its coefficient first goes through outwardOf
    // with the marker of the model.
    if (model.getFormulation() == Formulation::Discontinuous)
    {
        // Shares the coefficient with the boundary form, so it must come before the move in the
        // next statement.
        addInteriorSheet(manager, marker_, "ElectricDisplacementFieldBoundaryCondition::NormalD", negated, model);
        manager.addForm<GeneralLinearForm<BoundaryNormalFaceLFIntegrator, 0, true>>(
            "ElectricDisplacementFieldBoundaryCondition::NormalD", marker_, std::move(negated));
    }
    else
        manager.addForm<GeneralLinearForm<mfem::BoundaryNormalLFIntegrator, 0, false>>(
            "ElectricDisplacementFieldBoundaryCondition::NormalD", marker_,
            outwardOf(std::move(negated), model.getMarker()));
}

// ---- prescribed potential -------------------------------------------------------------

ElectricPotentialCondition::ElectricPotentialCondition(std::string name, Marker const& marker,
                                                       std::shared_ptr<CffScalarVariableTrait> potential)
    : FunctionCondition("CffScalar", std::move(name), marker, std::move(potential))
{
    Admission admission(Admits, std::format("ElectricPotentialCondition '{}'", name_));
    admitConstant(admission, "electric_potential", function_);
}

ElectricPotentialCondition::ElectricPotentialCondition(Properties const& properties)
    : FunctionCondition("CffScalar", properties)
{
}

Validation ElectricPotentialCondition::validate(ValidationContext const& context) const
{
    Validation result = FunctionCondition::validate(context);
    // Only a constant can be judged before the run. For any other function the cast gives null and
    // the test is skipped; NaN and both infinities are refused.
    if (auto const* constant = dynamic_cast<CffConstantScalar const*>(function_.get());
        constant && !std::isfinite(constant->getValue()))
        result.addError(std::format("Condition '{}' prescribes the potential {} V: it must be a finite number.", name_,
                                    constant->getValue()));
    return result;
}

Where ElectricPotentialCondition::supportedEntities() const
{
    return volumeOrBoundary;
}

// Holds the potential directly on the dofs of the marker. The discontinuous formulation gets no
// constraint here; there registerWeakForms imposes the value instead.
std::optional<mfem::Array<int>> ElectricPotentialCondition::setConstraint(GfVariable& potential,
                                                                          ElectrostaticsModel const& model) const
{
    if (model.getFormulation() == Formulation::Discontinuous) return std::nullopt;
    auto engine = function_->getEngine();
    return Models::holdValues(potential, marker_, *engine,
                              std::format("ElectricPotentialCondition '{}': the potential could not be evaluated on "
                                          "another process.",
                                          name_));
}

// The weak counterpart of setConstraint: the prescribed value enters the load and a matching face
// term enters the matrix. Both must use the same permittivity, sigma and penalty, or a potential
// that already equals the prescribed value would no longer satisfy the equations on the face.
void ElectricPotentialCondition::registerWeakForms(WeakFormManager& manager, ElectrostaticsModel const& model) const
{
    if (model.getFormulation() == Formulation::Continuous) return;
    auto value = function_->getEngine();
    std::shared_ptr<mfem::Coefficient const> permittivity = std::make_shared<CffElectricPermittivity::CffEngine>(model);
    // This path adds both the load and the matrix term itself, so it returns; falling through
    // would impose the condition twice.
    if (manager.getCeedAssembly())
    {
        mfem::Array<int> attributes(marker_.getMarker());
        manager.addCeedDGDirichlet(std::move(value), permittivity, model.sigma, model.getPenalty(), attributes);
        manager.addCeedDGDiffusion(permittivity, model.sigma, model.getPenalty(), false, attributes);
        return;
    }
    manager.addForm<GeneralLinearForm<mfem::DGDirichletLFIntegrator, 0, true>>("Boundary", marker_, std::move(value),
                                                                              permittivity, model.sigma, model.getPenalty());
    std::shared_ptr<mfem::Coefficient const> facePermittivity =
        std::make_shared<CffElectricPermittivity::CffEngine>(model);
    // The matrix half of the pair. Without it the load above would pull on the potential with
    // nothing on the left-hand side to balance it.
    manager.addForm<GeneralBilinearForm<mfem::DGDiffusionIntegrator, 0, true>>(
        "Boundary", marker_, WeakFormManager::Flags::NewtonResidual, std::move(facePermittivity), model.sigma,
        model.getPenalty());
}

// ---- floating conductor ---------------------------------------------------------------

FloatingPotentialCondition::FloatingPotentialCondition(std::string name, Marker const& marker)
    : MarkedCondition(std::move(name), marker)
{
}

FloatingPotentialCondition::FloatingPotentialCondition(Properties const& properties)
    : MarkedCondition(properties)
{
    properties.load(marker_, "Marker");
}

// Returns the true dofs of the conductor as a sorted list without repeats; it is empty where
// nothing is found. The order gives setMultiValueConstraints a reproducible choice of primary dof.
std::vector<int> FloatingPotentialCondition::conductorTrueDofs(mfem::ParFiniteElementSpace const& space) const
{
    mfem::Array<int> found;
    DofExtraction::getEssentialTrueDofsVolume(space, marker_, found);
    std::vector<int> dofs(found.begin(), found.end());
    std::ranges::sort(dofs);
    // std::unique removes only neighbouring repeats, hence the sort first: 7, 3, 7, 5 becomes 3,
    // 5, 7.
    dofs.erase(std::unique(dofs.begin(), dofs.end()), dofs.end());
    return dofs;
}

// Makes the conductor an equipotential without fixing its value: each dof but one gets a row that
// sets it equal to the remaining, primary one.
std::optional<MultiPointConstraints> FloatingPotentialCondition::setMultiValueConstraints(GfVariable& potential) const
{
    auto& space = potential.getSpace();
    std::vector<int> dofs = conductorTrueDofs(space);
    // A single dof has nothing to be equal to, and an empty list has no back() to take below.
    if (dofs.size() < 2) return std::nullopt;

    // The largest index becomes the primary and leaves the list, so it gets no row against itself.
    // Dofs 3, 5, 7 give primary 7 and two rows: u3 - u7 and u5 - u7.
    int const primary = dofs.back();
    dofs.pop_back();
    int const rows = static_cast<int>(dofs.size());
    MultiPointConstraints constraints(rows, space.GetVSize());
    constraints.primaryDofs.Append(primary);
    for (int i = 0; i < rows; ++i)
    {
        constraints.secondaryDofs.Append(dofs[static_cast<std::size_t>(i)]);
        constraints.constraintMatrix.Set(i, dofs[static_cast<std::size_t>(i)], 1.0);
        constraints.constraintMatrix.Set(i, primary, -1.0);
    }
    return constraints;
}

// ---- potential jump -------------------------------------------------------------------

PotentialJumpCondition::PotentialJumpCondition(std::string name, Marker const& marker0, Marker const& marker1,
                                               double jump)
    : MarkedCondition(std::move(name), marker0), marker1_(marker1), jump_(jump)
{
    admitted(Admits, std::format("PotentialJumpCondition '{}'", name_), "jump", jump);
}

// Marker0 goes into the marker_ of the base class, so the inherited methods act on the first side
// only.
PotentialJumpCondition::PotentialJumpCondition(Properties const& properties) : MarkedCondition(properties)
{
    properties.load(marker_, "Marker0");
    properties.load(marker1_, "Marker1");
    properties.load(jump_, "JumpValue");
}

// Pairs the dofs of the two sides face by face, then writes one row per pair that fixes the
// difference, Marker0 minus Marker1, to the jump.
std::optional<MultiPointConstraints> PotentialJumpCondition::setMultiValueConstraints(GfVariable& potential) const
{
    auto& space = potential.getSpace();
    Validators::requireUnsplitInterface(*this, *space.GetParMesh());
    // No shift or rotation: the two sides have to coincide in space.
    Types::RigidTransform const identity;

    // Keyed by the Marker0 true dof; ordered, so that the rows come out alike on every run.
    std::map<int, int> partner;
    // Counts pairs of which this process owns one side only.
    int unowned = 0;
    // Matching is local to each process's faces and may fail on some only; the sum below
    // would leave the others waiting.
    Parallel::agreeOnFailure(
        std::format("PotentialJumpCondition '{}': matching the two sides failed on another process.", name_), [&] {
            MeshIteratorMatchingInterface pairs(*space.GetParMesh(), marker_, marker1_, identity);
            mfem::Array<int> dofs0;
            mfem::Array<int> dofs1;
            for (auto const& [b0, b1] : pairs)
            {
                space.GetBdrElementVDofs(b0, dofs0);
                space.GetBdrElementVDofs(b1, dofs1);
                // The loop below relies on entry k of both arrays naming the same place on the two
                // sides; the element dofs alone do not promise that order.
                MatchDofsHelper::matchDofs(dofs0, dofs1, space, b0, b1, identity, 1e-12);
                int const n = std::min(dofs0.Size(), dofs1.Size());
                for (int k = 0; k < n; ++k)
                {
                    // GetLocalTDofNumber gives a negative number for a dof that another process
                    // owns.
                    int const t0 = space.GetLocalTDofNumber(dofs0[k]);
                    int const t1 = space.GetLocalTDofNumber(dofs1[k]);
                    // With both sides owned the pair is kept. Neighbouring faces meet the same dof
                    // again, and the map then overwrites the entry, so a dof shared by several
                    // faces still yields one row. A pair with neither side owned is passed over
                    // here.
                    if (t0 >= 0 && t1 >= 0)
                        partner[t0] = t1;
                    else if (t0 >= 0 || t1 >= 0)
                        ++unowned;
                }
            }
        });
    // A pair split between owners cannot be tied by one process; dropping it would leave
    // the jump unimposed there without a word.
    int const split = Parallel::GetSum(unowned);
    // The sum is the same on every process, so either all of them throw or none does.
    if (split > 0)
        throw ApplicationException("PotentialJumpCondition '{}': {} matched degrees of freedom have their partner on "
                                   "another process; keep the two sides of the cut on one process.",
                                   name_, split);

    // The map holds true dof numbers, so the values are needed in that numbering too, not in that
    // of the grid function.
    mfem::Vector current;
    potential.getGridFunction().GetTrueDofs(current);
    MultiPointConstraints constraints(static_cast<int>(partner.size()), space.GetVSize());
    int row = 0;
    for (auto const& [k0, k1] : partner)
    {
        constraints.primaryDofs.Append(k0);
        constraints.secondaryDofs.Append(k1);
        // The row reads correction(k0) - correction(k1) = rhs. With a jump of 5 and current values
        // 3 and 1, rhs is 5 - (3 - 1) = 3, and the difference after the correction is 2 + 3 = 5.
        // Once the jump is met, rhs is 0.
        constraints.constraintMatrix.Set(row, k0, 1.0);
        constraints.constraintMatrix.Set(row, k1, -1.0);
        // The correction adds to the potential, so the row asks for what the jump lacks.
        constraints.rhs(row) = jump_ - (current(k0) - current(k1));
        ++row;
    }
    return constraints;
}

// The base class knows Marker0 only, so the second side is added here.
void PotentialJumpCondition::listMarkers(MarkedParts& parts) const
{
    MarkedCondition::listMarkers(parts);
    Validators::listSecondSide(parts, *this, marker1_);
}

Validation PotentialJumpCondition::validate(ValidationContext const& context) const
{
    Validation result = MarkedCondition::validate(context);
    // With the same faces on both sides each dof would be its own partner, and no nonzero jump
    // could hold.
    Validators::refuseSelfMatch(result, std::format("Condition '{}'", getName()), getMarker(), marker1_);
    return result;
}

// Does not call the base version, which would store the first side under "Marker", a key the
// constructor of this class does not read.
void PotentialJumpCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("JumpValue", jump_);
    properties.save("Marker0", marker_);
    properties.save("Marker1", marker1_);
    properties.save("Name", Name(name_));
}

// ---- single-point grounding -----------------------------------------------------------

SinglePointGroundedCondition::SinglePointGroundedCondition(std::string name)
    : name_(std::move(name))
{
}

SinglePointGroundedCondition::SinglePointGroundedCondition(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
}

// This condition finds its place by coordinates instead of a marker, so callers that treat
// conditions alike must not ask it for one.
Marker const& SinglePointGroundedCondition::getMarker() const
{
    throw ApplicationException("SinglePointGroundedCondition does not have a marker.");
}

namespace {

// An absolute distance per coordinate, in the length unit of the mesh.
constexpr double originTolerance = 1e-10;

bool atOrigin(mfem::Mesh const& mesh, int vertex)
{
    double const* x = mesh.GetVertex(vertex);
    // Written as a negated "less than" so that a NaN coordinate counts as away from the origin.
    // The bound is strict: 5e-11 passes, 1e-10 does not.
    for (int c = 0; c < mesh.SpaceDimension(); ++c)
        if (!(std::abs(x[c]) < originTolerance)) return false;
    return true;
}

} // namespace

// Tells whether any process has a vertex at the origin; without a mesh there is nothing to check
// and the answer is yes.
bool SinglePointGroundedCondition::reachesMesh(ValidationContext const& context) const
{
    int found = 0;
    if (auto const* mesh = context.getMesh())
        for (int i = 0; i < mesh->GetNV() && found == 0; ++i) found = atOrigin(*mesh, i) ? 1 : 0;
    // The sum stands first on purpose. With the operands swapped, a process without a mesh would
    // skip it and leave the others waiting.
    return Parallel::GetSum(found) > 0 || context.getMesh() == nullptr;
}

// Holds the potential at zero in the vertex at the origin and returns its true dof. The list is
// empty on processes that do not own that dof.
std::optional<mfem::Array<int>> SinglePointGroundedCondition::setConstraint(GfVariable& potential,
                                                                            ElectrostaticsModel const&) const
{
    auto& space = potential.getSpace();
    auto const& mesh = *space.GetMesh();
    mfem::Array<int> result;
    bool noDofs = false;
    for (int i = 0; i < mesh.GetNV(); ++i)
    {
        if (!atOrigin(mesh, i)) continue;
        mfem::Array<int> dofs;
        space.GetVertexDofs(i, dofs);
        // A space without vertex dofs, such as a discontinuous one, has nothing to hold here. The
        // finding is only noted, because throwing at once would keep this process out of the sum
        // below.
        if (dofs.Size() != 1)
        {
            noDofs = true;
            break;
        }
        // A vertex on a partition border exists on several processes, but only the owner reports
        // it, so it is counted once.
        if (int const t = space.GetLocalTDofNumber(dofs[0]); t >= 0)
        {
            result.Append(t);
            // The grid function is indexed by the local dof, whereas the returned list holds the
            // true dof t; the two numbers can differ.
            potential.getGridFunction()(dofs[0]) = 0.0;
        }
        // Only the first vertex found at the origin on this process is considered.
        break;
    }
    // Raised on every process, so that none waits in the sum below or in the solve.
    if (Parallel::GetSum(noDofs ? 1 : 0) > 0)
        throw ApplicationException(
            "SinglePointGroundedCondition::setConstraint: No dofs found for vertex at (0, 0, 0).");
    // Two or more means that several processes each own a separate vertex at the origin. A total
    // of zero passes here; reachesMesh is the method that detects it.
    int const total = Parallel::GetSum(result.Size());
    if (total >= 2)
        throw ApplicationException(std::format(
            "SinglePointGroundedCondition::setConstraint: Expected exactly one vertex constraint, but found {}.",
            total));
    return result;
}

// Names the potential conditions that hold a nonzero value at the origin, where this condition
// would hold zero. Collective: each such condition costs two global maxima, so all processes must
// pass the same conditions in the same order.
std::vector<std::string> SinglePointGroundedCondition::heldElsewhereAtOrigin(
    ValidationContext const& context, std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions) const
{
    std::vector<std::string> names;
    auto* mesh = const_cast<mfem::ParMesh*>(context.getMesh());
    for (auto const& condition : conditions)
    {
        auto const* held = dynamic_cast<ElectricPotentialCondition const*>(condition.get());
        // Depends only on the type of the condition, never on the local mesh, so the processes
        // skip the same entries and their global calls stay paired.
        if (!held) continue;
        // The largest |phi| held at the origin, -1 where it holds none there.
        double largest = -1.0;
        int failed = 0;
        // Evaluation may throw on one process only; catching it here lets that process still take
        // part in the maxima below.
        try
        {
            if (mesh && held->getFunction())
            {
                auto const engine = held->getFunction()->getEngine();
                auto& phi = const_cast<mfem::Coefficient&>(*engine);
                bool const boundary = held->getMarker().getWhere() == Where::Boundary;
                mfem::Array<int> vertices;
                for (int i = 0; i < (boundary ? mesh->GetNBE() : mesh->GetNE()); ++i)
                {
                    if (!held->getMarker().contains(boundary ? mesh->GetBdrAttribute(i) : mesh->GetAttribute(i), *mesh))
                        continue;
                    if (boundary)
                        mesh->GetBdrElementVertices(i, vertices);
                    else
                        mesh->GetElementVertices(i, vertices);
                    for (int p = 0; p < vertices.Size(); ++p)
                    {
                        if (!atOrigin(*mesh, vertices[p])) continue;
                        auto& T = boundary ? *mesh->GetBdrElementTransformation(i) : *mesh->GetElementTransformation(i);
                        // Entry p of the element's vertex list belongs to reference vertex p of
                        // its geometry, so the potential is evaluated exactly at the corner found.
                        auto const& ip = mfem::Geometries.GetVertices(T.GetGeometryType())->IntPoint(p);
                        T.SetIntPoint(&ip);
                        // The absolute value lets a negative potential count: -5 V gives 5.
                        largest = std::max(largest, std::abs(phi.Eval(T, ip)));
                    }
                }
            }
        }
        catch (std::exception const&)
        {
            // A potential that reads what the run has yet to compute is checked by nothing here.
            failed = 1;
        }
        // One failure anywhere drops the condition from the result on all processes, even if
        // others found a value.
        Parallel::GlobalMax(failed);
        Parallel::GlobalMax(largest);
        // Local results of -1, -1 and 5 give 5 and the condition is named. A held 0 V, or no
        // contact with the origin at all (-1), stays below the threshold.
        if (failed == 0 && largest > 1e-12) names.emplace_back(held->getName());
    }
    return names;
}

// Empty for the same reason as in MarkedCondition: the constructor reads the name.
void SinglePointGroundedCondition::load(Properties const&) {}

void SinglePointGroundedCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
}

} // namespace vornel::Electromagnetics::Electrostatics

namespace es = vornel::Electromagnetics::Electrostatics;
// Only the concrete conditions are registered; MarkedCondition and ElectrostaticConditionTrait
// serve as bases. A new condition that is to be restored from saved properties needs its own entry
// here.
VORNEL_REGISTER_CLASS(es::ChargeDensityCondition)
VORNEL_REGISTER_CLASS(es::ElectricDisplacementFieldBoundaryCondition)
VORNEL_REGISTER_CLASS(es::ElectricPotentialCondition)
VORNEL_REGISTER_CLASS(es::FloatingPotentialCondition)
VORNEL_REGISTER_CLASS(es::PotentialJumpCondition)
VORNEL_REGISTER_CLASS(es::SinglePointGroundedCondition)
