#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/InteriorPenalty.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>

namespace vornel::Electromagnetics::Electrostatics {

ElectrostaticsModel::ElectrostaticsModel(Marker const& marker, int order, Formulation formulation)
    : marker_(marker), order_(order), formulation_(formulation),
      solver_(std::make_shared<ElectrostaticsSolver>()),
      meshRefiner_(std::make_shared<ElectrostaticsMeshRefiner>(
          ElectrostaticsMeshRefiner::RefinementStrategy::L2ZienkiewiczZhu, 0.8, true))
{
}

ElectrostaticsModel::ElectrostaticsModel(Properties const& properties)
    : SerializableObject(properties), solver_(std::make_shared<ElectrostaticsSolver>()),
      meshRefiner_(std::make_shared<ElectrostaticsMeshRefiner>(
          ElectrostaticsMeshRefiner::RefinementStrategy::L2ZienkiewiczZhu, 0.8, true))
{
    properties.load(marker_, "Marker");
    properties.load(order_, "Order");
    properties.load(formulation_, "Formulation");
    properties.load(initialCondition_, "InitialCondition");
    Serialization::restore(properties, materials_, "Materials");
    Serialization::restore(properties, conditions_, "Conditions");
    Serialization::restore(properties, solver_, "Solver");
    Serialization::restore(properties, meshRefiner_, "MeshRefiner");
}

ElectrostaticsModel::~ElectrostaticsModel() = default;

void ElectrostaticsModel::load(Properties const&) {}

namespace {

// A list of children whose every class can write its own record.
template <typename T>
nlohmann::json savedList(std::vector<std::shared_ptr<T>> const& children, std::string_view what)
{
    auto array = nlohmann::json::array();
    for (auto const& child : children)
    {
        auto const* saveable = dynamic_cast<SerializationTrait const*>(child.get());
        if (!saveable)
            throw std::runtime_error(std::format("ElectrostaticsModel: the {} '{}' cannot be saved.", what,
                                                 child->getName()));
        Properties record;
        saveable->save(record);
        array.push_back(record.getJson());
    }
    return array;
}

} // namespace

void ElectrostaticsModel::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Marker", marker_);
    properties.save("Order", order_);
    properties.save("Formulation", formulation_);
    properties.save("InitialCondition", initialCondition_);
    properties.save("Materials", savedList(materials_, "material"));
    properties.save("Conditions", savedList(conditions_, "condition"));
    if (solver_)
        properties.save("Solver", *solver_);
    else
        properties.save("Solver", nlohmann::json(nullptr));
    if (meshRefiner_)
        properties.save("MeshRefiner", *meshRefiner_);
    else
        properties.save("MeshRefiner", nlohmann::json(nullptr));
}

void ElectrostaticsModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffElectricPotential>(*this);
    manager.registerCff<CffElectricField>(*this);
    manager.registerCff<CffElectricDisplacementField>(*this);
    manager.registerCff<CffElectricEnergyDensity>(*this);
    manager.registerCff<CffElementOrder>(*this);
    manager.registerCff<CffElectricPermittivity>(*this);
}

namespace {

bool tiesDofs(std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions)
{
    for (auto const& condition : conditions)
        if (dynamic_cast<FloatingPotentialCondition const*>(condition.get()) ||
            dynamic_cast<PotentialJumpCondition const*>(condition.get()))
            return true;
    return false;
}

} // namespace

bool ElectrostaticsModel::initialize(Domain const& domain)
{
    build(*domain.getMesh()->getParMesh());
    initialCondition_.initialize(*potential_);
    return true;
}

void ElectrostaticsModel::build(mfem::ParMesh& mesh)
{
    int const dim = mesh.Dimension();
    manager_.reset();
    potential_.reset();
    penalty_ = interiorPenalty(mesh, order_);
    if (formulation_ == Formulation::Discontinuous)
        space_ = std::make_shared<FeSpaceDG>(&mesh, order_, dim, 1, 0);
    else
        space_ = std::make_shared<FeSpaceHOne>(&mesh, order_, dim, 1, 1, 0);
    // The constrained solves work on the full set of true dofs, which a condensed
    // system no longer has.
    bool const condense = formulation_ == Formulation::Continuous && !tiesDofs(conditions_);
    manager_ = std::make_unique<WeakFormManager>(*space_, AssemblyType::Legacy, condense, MatrixType::General, false);
    potential_ = std::make_unique<GfElectricPotential>(*space_);
}

std::optional<double> ElectrostaticsModel::solve()
{
    PerformanceTracker timer("ElectrostaticsModel::solve");
    if (!manager_) throw std::runtime_error("ElectrostaticsModel: solve before initialize.");
    bool converged = true;
    auto residual = solver_->solve(*manager_, *space_, *potential_, conditions_, *this, converged);
    setLastSolveConverged(converged);
    return residual;
}

void ElectrostaticsModel::registerForms(ModelManager const&, bool)
{
    if (!manager_) throw std::runtime_error("ElectrostaticsModel: forms registered before initialize.");
    registerAllForms();
}

void ElectrostaticsModel::registerAllForms()
{
    for (auto const& material : materials_) material->registerWeakForms(*manager_, *this);
    for (auto const& condition : conditions_) condition->registerWeakForms(*manager_, *this);
}

Validation ElectrostaticsModel::validate(ValidationContext const& context) const
{
    Validation result;
    bool restoredEmpty = false;
    for (auto const& material : materials_)
    {
        auto const* concrete = dynamic_cast<ElectrostaticMaterial const*>(material.get());
        if (concrete && !concrete->getMethod())
        {
            result.addError(std::format("Material '{}' of the electrostatics model has no permittivity method.",
                                        material->getName()));
            restoredEmpty = true;
        }
        // A permittivity of zero or below makes the stiffness matrix singular or indefinite, and
        // the solver would fail far from the cause (or return a meaningless potential).
        auto const* constant = concrete ? dynamic_cast<ElectricPermittivityMethodRelativeConstant const*>(
                                              concrete->getMethod().get())
                                        : nullptr;
        if (constant && !(constant->getValue() > 0.0))
            result.addError(std::format("Material '{}' of the electrostatics model has the relative permittivity {}: "
                                        "it must be positive.",
                                        material->getName(), constant->getValue()));
    }
    if (!restoredEmpty)
        result.append(Validators::validateMatchingDomains(marker_, materials_, std::string(getModelName())));
    if (!solver_) result.addError("ElectrostaticsModel: the model has no solver.");
    for (auto const& condition : conditions_)
    {
        result.append(condition->validate(context));
        // Both tie vertex and face dofs of continuous elements; discontinuous elements have
        // none there, so the condition would do nothing without a word.
        if (formulation_ == Formulation::Discontinuous &&
            (dynamic_cast<SinglePointGroundedCondition const*>(condition.get()) ||
             dynamic_cast<PotentialJumpCondition const*>(condition.get())))
            result.addError(std::format("Condition '{}' needs the continuous formulation of the electrostatics model.",
                                        condition->getName()));
    }
    return result;
}

// Parallel spaces of the finite-element library in use cannot vary their element orders,
// so no space of this model supports raising them.
void ElectrostaticsModel::orderRefinement() const
{
    throw std::runtime_error("Electrostatics Model: Elements order refinement is not supported in this space. "
                             "Current support is only for L2 or H1 spaces on purely quadrilateral or "
                             "hexahedral meshes.");
}

void ElectrostaticsModel::meshRefinement(mfem::Array<mfem::Refinement>& marks) const
{
    // A restored record may hold no refiner: such a model asks for nothing.
    if (!meshRefiner_) return;
    CffElectricPermittivity::CffEngine permittivity(*this);
    mfem::DiffusionIntegrator integrator(permittivity);
    meshRefiner_->markElements(marks, *getFeSpace().GetParMesh(), integrator,
                               getElectricPotential().getGridFunction(), order_);
}

void ElectrostaticsModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    if (!space_) return;
    if (event == MeshChangeEvent::Reload)
    {
        // The contents of the mesh were replaced: a new space on it, a zero potential and
        // the forms again.
        bool const hadForms = !manager_->field(0).getBilinearForms().empty();
        build(*context.mesh->getParMesh());
        if (hadForms) registerAllForms();
        return;
    }
    space_->Update(true);
    potential_->Update();
    manager_->field(0).update();
}

GfElectricPotential& ElectrostaticsModel::getElectricPotential() const
{
    if (!potential_) throw std::runtime_error("ElectrostaticsModel: the potential exists only after initialize.");
    return *potential_;
}

mfem::ParFiniteElementSpace& ElectrostaticsModel::getFeSpace() const
{
    if (!space_) throw std::runtime_error("ElectrostaticsModel: the space exists only after initialize.");
    return *space_;
}

WeakFormManager& ElectrostaticsModel::getWeakFormManager() const
{
    if (!manager_) throw std::runtime_error("ElectrostaticsModel: the forms exist only after initialize.");
    return *manager_;
}

std::vector<int> ElectrostaticsModel::floatingConductorAttributes() const
{
    std::vector<int> attributes;
    for (auto const& condition : conditions_)
        if (dynamic_cast<FloatingPotentialCondition const*>(condition.get()))
        {
            auto const& marked = condition->getMarker().getAssociatedAttributes();
            attributes.insert(attributes.end(), marked.begin(), marked.end());
        }
    std::ranges::sort(attributes);
    attributes.erase(std::unique(attributes.begin(), attributes.end()), attributes.end());
    return attributes;
}

int ElectrostaticsModel::numberOfDofs() const
{
    return static_cast<int>(getFeSpace().GlobalTrueVSize());
}

void ElectrostaticsModel::registerSource(Marker const& marker, std::shared_ptr<mfem::Coefficient const> source)
{
    getWeakFormManager().addForm<Core::WeakForms::GeneralLinearForm<mfem::DomainLFIntegrator, 0, false>>(
        "ElectrostaticsModel::ChargeSource", marker, std::move(source));
}

void ElectrostaticsModel::registerSource(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form)
{
    getWeakFormManager().field(0).addLinearForm(marker, form);
}

} // namespace vornel::Electromagnetics::Electrostatics

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Electrostatics::ElectrostaticsModel)
