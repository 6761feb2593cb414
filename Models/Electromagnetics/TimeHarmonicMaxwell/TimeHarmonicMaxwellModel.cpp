/*
 * Solves for the complex electric field at one frequency and guards who may read it. initialize()
 * builds the space, the forms and a zero field; registerForms() lets the conditions and materials
 * add their terms; solve() assembles, computes a correction and adds it to the field once its norm
 * is known to be finite. The flag solved_ is set there and cleared by initialize() and
 * setFrequency(), and requireSolution() rests on it. Terms accumulate in the forms, so they have
 * to be cleared before being registered again.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"
#include "Numerics/Solvers/SolverMumps.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <limits>
#include <set>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

Validation TimeHarmonicMaxwellConditionTrait::validate(ValidationContext const& context) const
{
    Validation result = Validators::validateMarker(*this);
    // A marker can be well formed and still select nothing on this mesh; the condition would then
    // act nowhere, so it is reported as an error.
    if (!context.getTopology().isPopulated(getMarker()))
        result.addError(std::format("Condition '{}' marker ({}) matches no mesh entities.", getName(),
                                    join_attribute_names(getMarker(), ", ")));
    return result;
}

TimeHarmonicMaxwellModel::TimeHarmonicMaxwellModel(double frequency, Marker const& marker, int order)
    : marker_(marker), frequency_(frequency), order_(order)
{
    Admission(Admits, "TimeHarmonicMaxwellModel").number("frequency", frequency);
}

// Reads the keys that save() writes, so the two lists have to stay in step. The field is not among
// them, and a restored model starts unsolved.
TimeHarmonicMaxwellModel::TimeHarmonicMaxwellModel(Properties const& properties) : SerializableObject(properties)
{
    properties.load(order_, "Order");
    properties.load(marker_, "Marker");
    properties.load(frequency_, "Frequency");
    Serialization::restore(properties, materials_, "Materials");
    Serialization::restore(properties, conditions_, "Conditions");
}

TimeHarmonicMaxwellModel::~TimeHarmonicMaxwellModel() = default;

void TimeHarmonicMaxwellModel::load(Properties const&) {}

void TimeHarmonicMaxwellModel::save(Properties& properties) const
{
    saveClassName(properties);
    auto saveAll = [](auto const& children) {
        auto array = nlohmann::json::array();
        for (auto const& child : children)
        {
            // A fresh record per child keeps one child's keys out of the next.
            Properties record;
            Properties::saveChild(*child, record);
            array.push_back(record.getJson());
        }
        return array;
    };
    properties.save("Order", order_);
    properties.save("Marker", marker_);
    properties.save("Frequency", frequency_);
    properties.save("Materials", saveAll(materials_));
    properties.save("Conditions", saveAll(conditions_));
}

Validation TimeHarmonicMaxwellModel::validate(ValidationContext const& context) const
{
    Validation result;
    // Only the two sets are compared: materials that share an attribute add their terms there.
    std::set<int> covered;
    // Sets drop repeats: materials on {1, 2} and {2} match a marker of {1, 2}. A marker of {1, 2,
    // 3} fails for want of a material on 3, and a marker of {1} fails because a material reaches
    // outside the domain.
    for (auto const& material : materials_)
        for (int attribute : material->getAttributes()) covered.insert(attribute);
    std::set<int> domain;
    for (int attribute : marker_.getAssociatedAttributes()) domain.insert(attribute);
    if (covered != domain)
        result.addError(std::format("ModelManager: Model '{}' has inconsistent domain and material definitions.",
                                    getModelName()));
    for (auto const& material : materials_) result.append(material->validate(context));
    if (order_ < orders.lower || order_ > orders.upper)
        result.addError(std::format("TimeHarmonicMaxwellModel '{}': the element order {} is not {}.", getModelName(),
                                    order_, orders.words()));
    result.append(Validators::validateEach(conditions_, context));
    return result;
}

void TimeHarmonicMaxwellModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffElectricFieldReal>(*this);
    manager.registerCff<CffElectricFieldImag>(*this);
    manager.registerCff<CffMagneticFieldReal>(*this);
    manager.registerCff<CffMagneticFieldImag>(*this);
    manager.registerCff<CffPoyntingVector>(*this);
    manager.registerCff<CffPoyntingVectorNormal>(*this);
}

bool TimeHarmonicMaxwellModel::initialize(Domain const& domain)
{
    mfem::ParMesh* pmesh = domain.getMesh()->getParMesh();
    // The forms and the field refer to the old space: they go first.
    field_.reset();
    weak_forms_.reset();
    // The vector dimension is 1 because H(curl) basis functions are vectors already.
    fe_space_ = std::make_shared<FeSpaceHCurl>(pmesh, order_, pmesh->Dimension(), 1, mfem::Ordering::byNODES);
    weak_forms_ = std::make_shared<WeakFormManagerComplex>(*fe_space_, AssemblyType::Legacy, MatrixType::General, false);
    field_ = std::make_shared<GfComplexElectricField>(*fe_space_);
    // The zero start makes the first correction the whole solution, since b - A E is then just b.
    field_->getGridFunction() = 0.0;
    solved_ = false;
    return true;
}

void TimeHarmonicMaxwellModel::registerForms(ModelManager const& manager, bool)
{
    model_manager_ = &manager;
    requireInitialized("registerForms()");
    // solve() compares this stamp with the mesh's current one to tell whether the conditions'
    // set-up still fits.
    forms_mesh_ = Simulation::getInstance().getDomain()->getMesh()->getTimeStamp();
    for (auto const& condition : conditions_) condition->initialize(*this);
    for (auto const& material : materials_) material->registerWeakForms(*weak_forms_, *this);
    for (auto const& condition : conditions_) condition->registerWeakForms(*weak_forms_, *this);
}

void TimeHarmonicMaxwellModel::clearForms()
{
    if (weak_forms_) weak_forms_->resetForms();
}

std::optional<double> TimeHarmonicMaxwellModel::solve()
{
    requireInitialized("solve()");
    // A motion writes the nodes in place, which no mesh change reports. The ports were set up
    // on their faces as they stood (a lumped port's power, a waveguide port's mode), so they
    // are set up again where the motion left them. Every mover is collective, so all
    // processes see the stamp change together.
    if (model_manager_ && !(Simulation::getInstance().getDomain()->getMesh()->getTimeStamp() == forms_mesh_))
    {
        // Without the reset the second registration would add the terms twice. registerForms()
        // also takes the new stamp, so the next solve does not repeat this unless the mesh moves
        // again.
        clearForms();
        registerForms(*model_manager_, true);
    }
    {
        PerformanceTracker timer("TimeHarmonicMaxwellModel::assemble");
        weak_forms_->assemble();
        weak_forms_->finalize();
    }
    PerformanceTracker timer("TimeHarmonicMaxwellModel::solve");
    GfComplexElectricFieldResidual increment(*fe_space_);
    mfem::ParComplexGridFunction& d = increment.getGridFunction();
    d = 0.0;
    mfem::Array<int> const essential = handle_constraints(conditions_, increment);
    mfem::ParComplexGridFunction& e = field_->getGridFunction();
    // Only the essential entries of the start matter to the elimination: prescribed minus
    // present, so that the corrected field meets the constraints.
    d.real() -= e.real();
    d.imag() -= e.imag();

    // The right-hand side of the correction, b - A E, with (A_r + i A_i)(E_r + i E_i).
    mfem::ParSesquilinearForm& form = weak_forms_->getBilinearForm();
    // A copy, so the assembled linear form keeps its values. The first n entries are the real part
    // and the next n the imaginary part; rr and ri are views into it, so changing them changes the
    // residual given to the solver.
    mfem::Vector residual(weak_forms_->getLinearForm());
    int const n = fe_space_->GetVSize();
    mfem::Vector rr(residual, 0, n);
    mfem::Vector ri(residual, n, n);
    mfem::Vector product(n);
    // For one unknown with A = 2 + i, E = 3 + 4i and b = 10 + 20i: rr = 10 - 6 + 4 = 8 and ri = 20
    // - 3 - 8 = 9. The one product that is added comes from i times i = -1.
    form.real().Mult(e.real(), product);
    rr -= product;
    form.imag().Mult(e.imag(), product);
    rr += product;
    form.imag().Mult(e.real(), product);
    ri -= product;
    form.real().Mult(e.imag(), product);
    ri -= product;
    SolverMumps::solve(form, residual, increment, essential);

    // The candidate is checked before the stored field changes, so a failed solve loses
    // nothing.
    auto localSumSq = [](mfem::ParGridFunction const& field) {
        // True degrees of freedom count an entry shared between processes once. The casts select
        // the process-local product; the one for HypreParVector would already sum over the
        // processes, and the reduction below would sum again. GetTrueDofs() allocates, so the
        // pointer takes ownership.
        std::unique_ptr<mfem::HypreParVector> dofs(field.GetTrueDofs());
        return mfem::InnerProduct(static_cast<mfem::Vector&>(*dofs), static_cast<mfem::Vector&>(*dofs));
    };
    mfem::ParGridFunction candidateReal(e.real());
    mfem::ParGridFunction candidateImag(e.imag());
    candidateReal += d.real();
    candidateImag += d.imag();
    double sums[4] = {localSumSq(d.real()), localSumSq(d.imag()), localSumSq(candidateReal),
                      localSumSq(candidateImag)};
    Parallel::AllReduce(sums, 4);
    // The change is relative to the new field: squared sums of 25 for the correction and 100 for
    // the candidate give sqrt(0.25) = 0.5. A first solve from zero gives 1 for any nonzero
    // solution. The lower bound keeps a field that is zero everywhere from dividing 0 by 0, and
    // the result is then 0.
    double const change = std::sqrt((sums[0] + sums[1]) / std::max(std::numeric_limits<double>::min(), sums[2] + sums[3]));
    if (!std::isfinite(change))
        throw InvalidSolutionNormException("The norm of the solution is not a finite number.");
    e.real() = candidateReal;
    e.imag() = candidateImag;
    weak_forms_->update();
    solved_ = true;
    return change;
}

void TimeHarmonicMaxwellModel::requireSolution(std::string_view reader) const
{
    if (solved_) return;
    if (!field_)
        throw ApplicationException("{}: the {} model is not initialised, so it has no field yet; run the simulation "
                                   "first.",
                                   reader, getModelName());
    throw ApplicationException("{}: the field of the {} model has not been solved at {} Hz since it was initialised, "
                               "reset or given that frequency; call Simulation.reset() and run() before evaluating.",
                               reader, getModelName(), frequency_);
}

// A reloaded or partly replaced mesh is no refinement of the old one, which the library's
// update of the space would take it for: each kind of change moves the field by its own rule.
void TimeHarmonicMaxwellModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    if (!field_) return;
    switch (event)
    {
    case MeshChangeEvent::Refinement:
    case MeshChangeEvent::Rebalance: interpolateFieldsOnMeshChange(*field_); break;
    case MeshChangeEvent::Reload:
    case MeshChangeEvent::PartialReplace: applyMeshChange(event, context, {field_.get()}); break;
    default: return;
    }
    weak_forms_->update();
}

void TimeHarmonicMaxwellModel::addMaterial(std::shared_ptr<TimeHarmonicMaxwellMaterialTrait> const& material)
{
    AddMaterialsTrait::addMaterial(material);
    // Forms registered so far lack the new material's terms, so the model has to be set up again.
    setInitialized(false);
}

void TimeHarmonicMaxwellModel::addMaterials(std::vector<std::shared_ptr<TimeHarmonicMaxwellMaterialTrait>> const& materials)
{
    AddMaterialsTrait::addMaterials(materials);
    setInitialized(false);
}

void TimeHarmonicMaxwellModel::setFrequency(double frequency)
{
    // The value is checked before the assignment, so a refused frequency leaves the old one in
    // place together with its solution.
    frequency_ = admitted(Admits, "TimeHarmonicMaxwellModel", "frequency", frequency);
    if (!weak_forms_) return;
    field_->getGridFunction() = 0.0;
    solved_ = false;
    weak_forms_->resetForms();
    ModelManager const* manager = model_manager_;
    // The member is still null between initialize() and the first registerForms(), so the
    // simulation's own manager steps in.
    if (!manager) manager = Simulation::getInstance().getModelManager().get();
    registerForms(*manager, true);
}

// `what` is the member asking, for a debugger; the script is told what it can do.
void TimeHarmonicMaxwellModel::requireInitialized(std::string_view /*what*/) const
{
    // initialize() makes the space, the forms and the field together, so this one pointer stands
    // for all three.
    if (!weak_forms_)
        throw std::runtime_error(std::format(
            "Model '{}' has not been set up yet, so its field does not exist; run the simulation (sim.run()) before "
            "evaluating what reads it.",
            getModelName()));
}

// Asks that the field exists, not that it is solved: before a solve it reads as zero. A caller
// that needs a solution calls requireSolution() first.
GfComplexElectricField const& TimeHarmonicMaxwellModel::getElectricField() const
{
    requireInitialized("getElectricField()");
    return *field_;
}

mfem::ParFiniteElementSpace& TimeHarmonicMaxwellModel::getFeSpace() const
{
    requireInitialized("getFeSpace()");
    return *fe_space_;
}

WeakFormManagerComplex& TimeHarmonicMaxwellModel::getWeakFormManager() const
{
    requireInitialized("getWeakFormManager()");
    return *weak_forms_;
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::TimeHarmonicMaxwellModel)
