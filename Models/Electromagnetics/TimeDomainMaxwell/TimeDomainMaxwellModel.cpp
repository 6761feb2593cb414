/*
 * Advances the electric and magnetic fields explicitly in time on a discontinuous element-wise
 * space, cutting an outer step into substeps that stay within 0.9 of an estimated stable step. One
 * state vector holds six component blocks followed by the materials' auxiliary blocks; the fields
 * are views into it, and the ODE solver advances it through the Maxwell operator. initialize()
 * must come first, as it builds spaces, state, operator and solver; initializeSolution() then
 * estimates the stable step from the operator, and solve() refuses to run without it.
 * updateTimeStep() snapshots the state so that repeated solves within one outer step start from
 * the same point, until finalizeTimeStep() closes it. Saving, validation, field energy and the
 * source terms work on the same members.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"

#include "Analysis/Extrema.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Numerics/Math/EigenEstimators.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

// What fieldEnergy reads at every outer step, kept while the mesh is the one it was taken on:
// the points of each element of the domain, weighted by w detJ eps and by w detJ mu, the
// element's dofs, and the table of basis values at the points, one for every geometry, rule
// and element size. Empty when a basis is not mapped by value, where each step evaluates.
struct TimeDomainMaxwellModel::EnergyQuadrature
{
    // Compared with the current mesh stamp in fieldEnergy(); a difference makes it build a new
    // record.
    TimeStamp mesh;
    // Stays false in the record that nothingKept() makes. The stamp is then still remembered, so
    // the attempt is not repeated at the next step on the same mesh.
    bool kept = false;
    // The offsets hold the start of an element's run in dofs and in the weights, with no closing
    // entry: the lengths come from the element's matrix, shapes[table[n]], whose width is the dof
    // count and whose height is the point count. With 4 dofs and 11 points per element, the third
    // element starts at dof entry 8 and point entry 22.
    std::vector<int> dofs, dofOffsets, pointOffsets, table;
    // Both are indexed by the same point offset and already contain the quadrature weight and
    // detJ, so the energy loop must not multiply by them again.
    std::vector<double> electric, magnetic;
    // Rows are quadrature points, columns are basis functions.
    std::vector<mfem::DenseMatrix> shapes;
};

namespace {

// E in components 0-2, H in 3-5. The engines read the time from the runner, which reports
// the model's local time while it sub-steps.
class EHCoefficient : public mfem::VectorCoefficient
{
  public:
    // Keeps references only: the two coefficients must outlive this object, which is why callers
    // hold the engines in shared pointers or locals beside it.
    EHCoefficient(mfem::VectorCoefficient& e, mfem::VectorCoefficient& h) : mfem::VectorCoefficient(6), e_(e), h_(h) {}
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        V.SetSize(6);
        mfem::Vector part(3);
        e_.Eval(part, T, ip);
        for (int k = 0; k < 3; ++k) V(k) = part(k);
        h_.Eval(part, T, ip);
        for (int k = 0; k < 3; ++k) V(3 + k) = part(k);
    }
    using mfem::VectorCoefficient::Eval;

  private:
    mfem::VectorCoefficient& e_;
    mfem::VectorCoefficient& h_;
};

// An unset function becomes a constant vector, so callers can combine the electric and magnetic
// parts without testing for null. The const is cast away because MFEM evaluates coefficients
// through a non-const Eval.
std::shared_ptr<mfem::VectorCoefficient> engineOrZero(std::shared_ptr<CffVectorVariableTrait> const& function)
{
    if (function)
        return std::const_pointer_cast<mfem::VectorCoefficient>(
            std::shared_ptr<mfem::VectorCoefficient const>(function->getEngine()));
    return std::make_shared<CffConstantVector::CffEngine>(FixedVector());
}

// A new scheme needs a case here and one in schemeFactor(), since the stable step depends on the
// integrator chosen.
std::unique_ptr<mfem::ODESolver> makeOdeSolver(TimeSteppingScheme scheme)
{
    switch (scheme)
    {
    // The parameter 0.5 selects the midpoint variant of MFEM's two-stage family.
    case TimeSteppingScheme::RK2: return std::make_unique<mfem::RK2Solver>(0.5);
    case TimeSteppingScheme::RK4: return std::make_unique<mfem::RK4Solver>();
    }
    throw std::runtime_error("Unsupported time stepping scheme");
}

// The numerator of the stable step: getCFLTimeStep() divides it by the largest eigenvalue
// magnitude. For the same operator RK4 may therefore step about 1.39 times as far as RK2 (1.9495 /
// 1.4), at four evaluations instead of two.
double schemeFactor(TimeSteppingScheme scheme)
{
    switch (scheme)
    {
    case TimeSteppingScheme::RK2: return 1.4;
    case TimeSteppingScheme::RK4: return 1.9495;
    }
    throw std::runtime_error("Unsupported time stepping scheme");
}

// c = 1 / sqrt(eps mu), the speed of light in the medium.
struct WaveSpeed
{
    double operator()(double permittivity, double permeability) const
    {
        return 1.0 / std::sqrt(permittivity * permeability);
    }
    using CffEngine = CffCompositeScalar::CffEngine<WaveSpeed, std::shared_ptr<CffElectricPermittivity::CffEngine const>,
                                                    std::shared_ptr<CffMagneticPermeability::CffEngine const>>;
};

// The cast to a reference throws std::bad_cast under another kind of runner. initializeSolution()
// uses the pointer form instead, to report that case in words.
UnsteadyRunner& unsteadyRunner()
{
    return dynamic_cast<UnsteadyRunner&>(*Simulation::getInstance().getRunner());
}

// The operator's linear part as an operator of its own, for the eigenvalue estimate.
class LinearPart : public mfem::Operator
{
  public:
    explicit LinearPart(MaxwellTimeDependentOperator const& op) : mfem::Operator(op.Height()), op_(op) {}
    // Condition sources must stay out of this product: with them the map would be affine, and the
    // eigenvalue iteration relies on a linear one.
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override { op_.applyLinear(x, y); }

  private:
    MaxwellTimeDependentOperator const& op_;
};

// The start of the step estimate, a function of what each state entry stands for: its block,
// its element's centre and its place in the element, hashed to a value in [-1, 1). A start
// drawn per process made the estimate, and with it the substep count and every field value,
// depend on the number of processes; the element numbers depend on the partition, the
// centre's coordinates (the same vertices summed in the same order) do not.
mfem::Vector partitionFreeStart(mfem::ParFiniteElementSpace& component, int size)
{
    // The result depends on the order of the calls, so place k in block b and place b in block k
    // receive different values.
    auto mix = [](std::uint64_t h, std::uint64_t value) {
        // splitmix64's finaliser over the running hash and the next value.
        std::uint64_t z = h ^ (value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    auto& mesh = *component.GetParMesh();
    // The state is laid out by true dofs, and this count is by local dofs. The two agree because a
    // discontinuous space shares no dofs between elements or processes.
    int const block = component.GetVSize();
    // A process without elements has block = 0; the guard avoids the division, and the assertion
    // below then demands an empty state. Otherwise a state of 800 entries with 100 dofs per
    // component gives 8 blocks: six field components and two auxiliary ones.
    int const blocks = block > 0 ? size / block : 0;
    VORNEL_ASSERT(blocks * block == size, "partitionFreeStart: the state is not made of whole component blocks");
    mfem::Vector start(size);
    start = 0.0;
    double* values = start.HostReadWrite();
    mfem::Array<int> vertices, dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        // Holds the plain sum of the vertex coordinates, not divided by their number, which
        // identifies the element just as well. Directions beyond the space dimension stay zero.
        double centre[3] = {0.0, 0.0, 0.0};
        mesh.GetElementVertices(e, vertices);
        for (int const v : vertices)
            for (int d = 0; d < mesh.SpaceDimension(); ++d) centre[d] += mesh.GetVertex(v)[d];
        std::uint64_t key = 0;
        // Hashes the exact bits of the coordinates, so even a difference in the last digit gives
        // another key. That is why the vertices must be summed in the same order on any partition.
        for (double const c : centre) key = mix(key, std::bit_cast<std::uint64_t>(c));
        component.GetElementDofs(e, dofs);
        for (int k = 0; k < dofs.Size(); ++k)
            for (int b = 0; b < blocks; ++b)
            {
                std::uint64_t const h = mix(mix(key, static_cast<std::uint64_t>(k)), static_cast<std::uint64_t>(b));
                // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-52 maps
                // them to [0, 2) and the subtraction to [-1, 1). A hash of 0 gives -1, and a hash
                // of 2^63 gives 2^52 * 2^-52 - 1 = 0.
                values[b * block + dofs[k]] = static_cast<double>(h >> 11) * 0x1.0p-52 - 1.0;
            }
    }
    return start;
}

// What initialize() builds, refused before it ran.
template <class Part>
Part& initialized(std::unique_ptr<Part> const& part)
{
    if (!part) throw std::runtime_error("TimeDomainMaxwellModel: initialize() has not been called yet.");
    return *part;
}

} // namespace

// Block k covers the entries from offsets[k] up to offsets[k + 1], hence one more offset than
// blocks. With 100 dofs per component and 6 blocks the offsets run 0, 100, ..., 600, the last
// being the size of the vector.
ElectromagneticState::ElectromagneticState(mfem::ParFiniteElementSpace& component, int blocks)
{
    int const s = component.GetTrueVSize();
    offsets.SetSize(blocks + 1);
    for (int k = 0; k <= blocks; ++k) offsets[k] = k * s;
    vector.Update(offsets, mfem::Device::GetDeviceMemoryType());
    vector = 0.0;
}

// Makes views of the state rather than copies: a step of the ODE solver is visible through them at
// once, and writing a field changes the state. The state vector must outlive this object and keep
// its storage.
GfElectromagneticFields::GfElectromagneticFields(mfem::ParFiniteElementSpace& full,
                                                 mfem::ParFiniteElementSpace& component, mfem::Vector& state)
    : GfVariable(full)
{
    int const s = component.GetVSize();
    // The six-component view starts at entry 0 and fits the first six blocks only because the full
    // space is ordered by nodes, with one whole component after another. With 100 dofs per
    // component, electric(1) begins at 100 and magnetic(0) at 300.
    getGridFunction().MakeRef(&full, state, 0);
    for (int k = 0; k < 3; ++k)
    {
        electric_[static_cast<std::size_t>(k)] = std::make_unique<mfem::ParGridFunction>();
        electric_[static_cast<std::size_t>(k)]->MakeRef(&component, state, k * s);
        magnetic_[static_cast<std::size_t>(k)] = std::make_unique<mfem::ParGridFunction>();
        magnetic_[static_cast<std::size_t>(k)]->MakeRef(&component, state, (3 + k) * s);
    }
}

GfElectromagneticFields::~GfElectromagneticFields() = default;

TimeDomainMaxwellModel::TimeDomainMaxwellModel(Marker const& marker, int order, TimeSteppingScheme scheme)
    : marker_(marker), order_(order), scheme_(scheme)
{
}

TimeDomainMaxwellModel::TimeDomainMaxwellModel(Properties const& properties) : SerializableObject(properties)
{
    properties.load(marker_, "Marker");
    properties.load(order_, "Order");
    // Records of earlier versions hold none of the keys below.
    if (properties.hasKey("TimeSteppingScheme")) properties.load(scheme_, "TimeSteppingScheme");
    if (properties.hasKey("LumpedMass")) properties.load(lumped_mass_, "LumpedMass");
    if (properties.hasKey("Materials")) Serialization::restore(properties, materials_, "Materials");
    if (properties.hasKey("Conditions")) Serialization::restore(properties, conditions_, "Conditions");
    // A function absent from the record stays null, which engineOrZero() later turns into a
    // constant engine.
    for (auto [key, field] : {std::pair{"InitialElectricField", &initial_electric_},
                              std::pair{"InitialMagneticField", &initial_magnetic_},
                              std::pair{"SourceElectricField", &source_electric_},
                              std::pair{"SourceMagneticField", &source_magnetic_}})
        if (properties.hasKey(key)) Serialization::restore(properties, *field, key);
}

TimeDomainMaxwellModel::~TimeDomainMaxwellModel()
{
    // The solver refers to the operator, the operator to the spaces and the state.
    ode_solver_.reset();
    operator_.reset();
    fields_.reset();
    source_buffer_.reset();
}

// Does nothing, because the constructor taking Properties already reads the record.
void TimeDomainMaxwellModel::load(Properties const&) {}

namespace {

// The records of the children that can be restored; each one that cannot is named in a WARNING.
template <typename T>
nlohmann::json saveRestorable(std::vector<std::shared_ptr<T>> const& children, std::string_view what)
{
    // A child that is skipped leaves no placeholder; the others keep their relative order.
    auto array = nlohmann::json::array();
    for (auto const& child : children)
    {
        if (!Models::restorable(child))
        {
            Logger::log(Verbosity::WARNING,
                        "TimeDomainMaxwellModel: the {} \"{}\" cannot be saved, so a loaded simulation runs without "
                        "it; add it again after loading.",
                        what, child->getName());
            continue;
        }
        Properties record;
        Properties::saveChild(dynamic_cast<SerializationTrait const&>(*child), record);
        array.push_back(record.getJson());
    }
    return array;
}

} // namespace

// The keys must match those read by the constructor taking Properties. Children that cannot be
// restored are left out with a warning, so saving still succeeds for the rest of the model.
void TimeDomainMaxwellModel::save(Properties& properties) const
{
    ModelTrait::save(properties);
    saveClassName(properties);
    properties.save("Marker", marker_);
    properties.save("Order", order_);
    properties.save("TimeSteppingScheme", scheme_);
    properties.save("LumpedMass", lumped_mass_);
    properties.save("Materials", saveRestorable(materials_, "material"));
    properties.save("Conditions", saveRestorable(conditions_, "condition"));
    constexpr std::string_view owner = "TimeDomainMaxwellModel";
    Models::saveChildOrWarn(properties, "InitialElectricField", initial_electric_, owner, "initial electric field");
    Models::saveChildOrWarn(properties, "InitialMagneticField", initial_magnetic_, owner, "initial magnetic field");
    Models::saveChildOrWarn(properties, "SourceElectricField", source_electric_, owner, "source electric field");
    Models::saveChildOrWarn(properties, "SourceMagneticField", source_magnetic_, owner, "source magnetic field");
}

std::optional<ModelTrait::Cells> TimeDomainMaxwellModel::cellAttributes() const
{
    auto cells = ModelTrait::cellAttributes();
    // The base answer stands when it is absent, lists no attributes, or the marker is not a volume
    // marker. Otherwise its attributes are replaced by those of the model's domain, and the result
    // no longer counts as derived from the materials.
    if (!cells || cells->attributes.empty() || marker_.getWhere() != Where::Volume) return cells;
    cells->attributes.clear();
    cells->fromMaterials = false;
    for (int a : marker_.getAssociatedAttributes()) cells->attributes.insert(a);
    return cells;
}

// Findings are gathered into one result instead of stopping at the first, so a bad domain marker
// and a misplaced condition are reported together.
Validation TimeDomainMaxwellModel::validate(ValidationContext const& context) const
{
    Validation result;
    // A domain of faces would hand the operator's volume integrators boundary elements, which
    // have no volume cell to integrate over (a read past a missing element on every process).
    if (marker_.getWhere() != Where::Volume)
        result.append(Validators::validateVolumeMarker(std::format("Model '{}'", getModelName()), marker_, context));
    for (auto const& condition : conditions_)
    {
        result.append(condition->validate(context));
        // A port terminates the guide: on faces between two cells it would answer for a guide
        // that goes on, and its face terms there would be dropped.
        if (condition && condition->needsExteriorFaces())
            result.append(Validators::interiorFaces(
                Validators::markedPart(std::format("Condition '{}'", condition->getName()), condition->getMarker(),
                                       MarkerNeed{condition->supportedEntities(), true}),
                context.getTopology()));
    }
    return result;
}

void TimeDomainMaxwellModel::listMarkers(MarkedParts& parts) const
{
    listConditionMarkers(parts);
}

void TimeDomainMaxwellModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffElectricField>(*this);
    manager.registerCff<CffMagneticField>(*this);
    manager.registerCff<CffElectricPermittivity>(*this);
    manager.registerCff<CffElectricConductivity>(*this);
    manager.registerCff<CffLocalTimeStep>(*this);
}

// Can be called again: it drops what refers to the old spaces before building new ones. The order
// is spaces, materials, state, fields, initial values, conditions, operator, solver, where the
// later parts take references to the earlier ones or read them.
bool TimeDomainMaxwellModel::initialize(Domain const& domain)
{
    auto* pmesh = domain.getMesh()->getParMesh();
    int const dim = pmesh->Dimension();
    // The solver and operator refer to the old spaces and state.
    ode_solver_.reset();
    operator_.reset();
    fields_.reset();
    source_buffer_.reset();
    // The step belongs to the operator built below; initializeSolution estimates it anew.
    stable_time_step_ = 0.0;
    // The kept dof numbers and material weights belong to the old space and the old materials.
    energy_quadrature_.reset();
    // A snapshot taken before this call belongs to the old state, whose size may differ; solve()
    // must not copy it into the new one.
    step_opened_ = false;
    component_space_ = std::make_shared<FeSpaceDG>(pmesh, order_, dim, 1, mfem::Ordering::byNODES);
    // Ordering by nodes is required: it makes the six components line up with the first six state
    // blocks that component_space_ describes.
    full_space_ = std::make_shared<FeSpaceDG>(pmesh, order_, dim, 6, mfem::Ordering::byNODES);
    weak_form_manager_ =
        std::make_unique<WeakFormManager>(*full_space_, AssemblyType::Legacy, false, MatrixType::General, false);

    // Materials are initialised before they are asked for their auxiliary size, which the state's
    // block count is built from.
    for (auto const& material : materials_) material->initialize(*this);

    int blocks = 6;
    for (auto const& material : materials_) blocks += material->getAuxiliaryStateSize();
    state_ = std::make_unique<ElectromagneticState>(*component_space_, blocks);
    fields_ = std::make_unique<GfElectromagneticFields>(*full_space_, *component_space_, state_->vector);
    // Auxiliary blocks follow the six field blocks in the order of the materials. Sizes 6 and 12
    // give 24 blocks, the first material bound at block 6 and the second at block 12; a material
    // without auxiliary state is not bound.
    int block = 6;
    for (auto const& material : materials_)
    {
        int const size = material->getAuxiliaryStateSize();
        if (size <= 0) continue;
        material->bindAuxiliaryState(*this, state_->vector, block);
        block += size;
    }

    projectInitialFields();

    source_buffer_ = std::make_unique<mfem::ParGridFunction>(full_space_.get());
    // The source engines are fetched once here, so a source function set afterwards takes effect
    // at the next initialize().
    source_electric_engine_ = engineOrZero(source_electric_);
    source_magnetic_engine_ = engineOrZero(source_magnetic_);

    for (auto const& condition : conditions_) condition->initialize(*this);

    mfem::Array<int> offsets(state_->offsets);
    operator_ = std::make_unique<MaxwellTimeDependentOperator>(*this, offsets);
    operator_->SetTime(0.0);
    ode_solver_ = makeOdeSolver(scheme_);
    // Init ties the solver to the operator's size and memory, so it has to follow the operator's
    // construction.
    ode_solver_->Init(*operator_);
    // solve() compares this stamp with the mesh's current one, to catch nodes that moved under the
    // assembled operator.
    operator_mesh_ = domain.getMesh()->getTimeStamp();
    return true;
}

// Splits dt into equal parts no longer than 0.9 of the stable step. For dt = 1e-9 and stable =
// 3e-10 the quotient is 3.7, so 4 substeps of 2.5e-10 result.
int TimeDomainMaxwellModel::substepCount(double dt, double stable)
{
    double const quotient = std::ceil(dt / (0.9 * stable));
    // Written as a negation so that a NaN quotient also ends here, along with zero and negative
    // ones.
    if (!(quotient >= 2.0)) return 1;
    // Converting a double beyond the int range is undefined behaviour, so huge and infinite
    // quotients are clamped before the cast.
    if (quotient > static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(quotient);
}

bool TimeDomainMaxwellModel::initializeSolution()
{
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance().getRunner().get());
    if (!runner) throw ApplicationException("TimeDomainMaxwellModel requires an UnsteadyRunner.");
    // The estimate applies the operator, so initialize() must have run. It is made once here and
    // reused by solve().
    stable_time_step_ = getCFLTimeStep();
    double const dt = runner->getTimeStepSize();
    // Fails before the run starts if the outer step is far too long, rather than at the first
    // solve.
    requireSubstepLimit(dt);
    int const n = substepCount(dt, stable_time_step_);
    Logger::log(Verbosity::DEBUG,
                "TimeDomainMaxwell: CFL-stable dt = {:.6e} s; outer dt = {:.6e} s -> {} substep(s) of {:.6e} s "
                "(safety {:.2f}).",
                stable_time_step_, dt, n, dt / n, 0.9);
    return false;
}

// Records the state at the start of the outer step. While step_opened_ is set, solve() copies this
// snapshot back first, so a second or third inner iteration repeats the same step instead of
// adding another.
void TimeDomainMaxwellModel::updateTimeStep(double, double)
{
    if (!state_) return;
    step_start_ = state_->vector;
    step_opened_ = true;
}

// From here on solve() continues from the current state, until the next updateTimeStep() takes a
// new snapshot.
void TimeDomainMaxwellModel::finalizeTimeStep(double)
{
    step_opened_ = false;
}

// Advances the state by one outer step of the runner and returns the number of substeps taken.
std::optional<double> TimeDomainMaxwellModel::solve()
{
    auto& runner = unsteadyRunner();
    if (!operator_) throw std::runtime_error("TimeDomainMaxwellModel::solve: initialize() has not been called yet.");
    // Without the stable step every outer step would split into the largest count there is.
    if (!(stable_time_step_ > 0.0))
        throw ApplicationException("TimeDomainMaxwellModel: solve() was called before initializeSolution(), so the "
                                   "stable time step is not known; let the runner initialise the model first.");
    // A mover writes the nodes in place (a rigid-body motion), which no mesh change reports;
    // every mover is collective, so all processes see the stamp change together.
    if (!(Simulation::getInstance().getDomain()->getMesh()->getTimeStamp() == operator_mesh_))
        throw ApplicationException("TimeDomainMaxwellModel: the mesh moved since the model was set up (a rigid-body "
                                   "motion moves its nodes), which this model does not support: its operator keeps "
                                   "the cells where they stood. Run on a fixed mesh.");
    // The explicit step advances the state it is given: every inner iteration after the first
    // would otherwise take the model a further step in time.
    if (step_opened_) state_->vector.Set(1.0, step_start_);
    // Read at each call, since the runner's step may differ from the one checked in
    // initializeSolution(); the limit and the count are worked out again from it.
    double const dt = runner.getTimeStepSize();
    requireSubstepLimit(dt);
    int const n = substepCount(dt, stable_time_step_);
    double const h = dt / n;
    {
        // Lives for the block of substeps only, so that the model's local time is in force while
        // sources and conditions are evaluated.
        ModelLocalTimeContext context(runner, *operator_);
        double t = context.getLocalTime();
        for (int step = 0; step < n; ++step)
        {
            {
                PerformanceTracker tracker("TimeDomainMaxwellModel::odeStep");
                // Step takes the time and the step size by reference and advances t itself. A
                // fresh copy of h keeps the substeps equal whatever the solver writes back.
                double stepSize = h;
                ode_solver_->Step(state_->vector, t, stepSize);
            }
        }
        {
            // Device kernels may still be queued when Step returns; waiting under a tracker of its
            // own keeps that time apart from the copy to the host below.
            PerformanceTracker tracker("TimeDomainMaxwellModel::deviceSync");
            MFEM_DEVICE_SYNC;
        }
        {
            PerformanceTracker tracker("TimeDomainMaxwellModel::hostSync");
            state_->vector.HostRead();
        }
    }
    return static_cast<double>(n);
}

namespace {

std::unique_ptr<TimeDomainMaxwellModel::EnergyQuadrature> nothingKept(TimeStamp stamp)
{
    auto none = std::make_unique<TimeDomainMaxwellModel::EnergyQuadrature>();
    none->mesh = stamp;
    return none;
}

} // namespace

std::unique_ptr<TimeDomainMaxwellModel::EnergyQuadrature> TimeDomainMaxwellModel::keepEnergyQuadrature(
    TimeStamp stamp) const
{
    // The material values are sampled once per record. They are held until the mesh stamp changes
    // or initialize() drops the record.
    CffElectricPermittivity::CffEngine permittivity(*this);
    CffMagneticPermeability::CffEngine permeability(*this);
    auto& mesh = *component_space_->GetParMesh();
    auto kept = std::make_unique<EnergyQuadrature>();
    kept->mesh = stamp;
    // Maps geometry, rule order and dof count to an index in shapes, so that elements alike in
    // these share one table of basis values.
    std::map<std::array<int, 3>, int> tables;
    mfem::Array<int> dofs;
    mfem::Vector shape;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!marker_.contains(mesh.GetAttribute(e))) continue;
        auto const& fe = *component_space_->GetFE(e);
        // With another map type the basis values depend on the element's Jacobian, and a table on
        // the reference element could not be shared. One such element gives up the whole record.
        if (fe.GetMapType() != mfem::FiniteElement::VALUE) return nothingKept(stamp);
        auto& T = *mesh.GetElementTransformation(e);
        // The integrand is a product of two fields of degree order_ times detJ, hence twice the
        // order plus the order of the Jacobian weight. Order 3 on straight-sided tetrahedra, where
        // OrderW is 0, asks for a rule of order 6.
        int const order = 2 * order_ + T.OrderW();
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), order);
        // The index offered is the current number of tables, which is where the push_back below
        // puts a new one; for a known key the stored index is returned and nothing is added.
        auto [at, fresh] = tables.try_emplace({T.GetGeometryType(), order, fe.GetDof()},
                                              static_cast<int>(kept->shapes.size()));
        if (fresh)
        {
            mfem::DenseMatrix values(rule.GetNPoints(), fe.GetDof());
            shape.SetSize(fe.GetDof());
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                fe.CalcShape(rule.IntPoint(q), shape);
                for (int i = 0; i < fe.GetDof(); ++i) values(q, i) = shape(i);
            }
            kept->shapes.push_back(std::move(values));
        }
        kept->table.push_back(at->second);
        // Both offsets must be taken before this element's dofs and weights are appended, or they
        // would point past its data.
        kept->dofOffsets.push_back(static_cast<int>(kept->dofs.size()));
        kept->pointOffsets.push_back(static_cast<int>(kept->electric.size()));
        component_space_->GetElementDofs(e, dofs);
        kept->dofs.insert(kept->dofs.end(), dofs.begin(), dofs.end());
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            // The transformation evaluates its Jacobian at the point set last, so this has to
            // precede Weight() and the material evaluations.
            T.SetIntPoint(&ip);
            double const w = ip.weight * T.Weight();
            kept->electric.push_back(w * permittivity.evaluate(T, ip));
            kept->magnetic.push_back(w * permeability.evaluate(T, ip));
        }
    }
    // Set only after the loop has passed all elements of the domain, so a partly filled record is
    // not used.
    kept->kept = true;
    return kept;
}

// Integrates 0.5 * (eps |E|^2 + mu |H|^2) over the domain. The sum over processes makes the call
// collective. The table path and the direct path both end in one such sum, so processes may differ
// in which they take.
double TimeDomainMaxwellModel::fieldEnergy() const
{
    PerformanceTracker tracker("TimeDomainMaxwellModel::fieldEnergy");
    auto const& fields = getFields();
    TimeStamp const stamp = Simulation::getInstance().getDomain()->getMesh()->getTimeStamp();
    if (!energy_quadrature_ || !(energy_quadrature_->mesh == stamp)) energy_quadrature_ = keepEnergyQuadrature(stamp);
    double energy = 0.0;
    if (energy_quadrature_->kept)
    {
        auto const& kept = *energy_quadrature_;
        std::array<double const*, 6> data{};
        for (int k = 0; k < 3; ++k)
        {
            data[static_cast<std::size_t>(k)] = fields.electric(k).HostRead();
            data[static_cast<std::size_t>(k) + 3] = fields.magnetic(k).HostRead();
        }
        for (std::size_t n = 0; n < kept.table.size(); ++n)
        {
            auto const& values = kept.shapes[static_cast<std::size_t>(kept.table[n])];
            int const* dofs = kept.dofs.data() + kept.dofOffsets[n];
            std::size_t const points = static_cast<std::size_t>(kept.pointOffsets[n]);
            for (int q = 0; q < values.Height(); ++q)
            {
                double squares[2] = {0.0, 0.0};
                for (std::size_t k = 0; k < 6; ++k)
                {
                    double value = 0.0;
                    for (int i = 0; i < values.Width(); ++i) value += values(q, i) * data[k][dofs[i]];
                    // Integer division sorts the components: k = 0 to 2 adds to the electric
                    // square, k = 3 to 5 to the magnetic one.
                    squares[k / 3] += value * value;
                }
                energy += 0.5 * (kept.electric[points + static_cast<std::size_t>(q)] * squares[0] +
                                 kept.magnetic[points + static_cast<std::size_t>(q)] * squares[1]);
            }
        }
        return Parallel::GetSum(energy);
    }
    // Reached when the basis could not be tabulated: the fields and material values are evaluated
    // at the points of the same rule on each call.
    CffElectricPermittivity::CffEngine permittivity(*this);
    CffMagneticPermeability::CffEngine permeability(*this);
    auto& mesh = *component_space_->GetParMesh();
    std::array<mfem::Vector, 6> values;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!marker_.contains(mesh.GetAttribute(e))) continue;
        auto& T = *mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), 2 * order_ + T.OrderW());
        for (int k = 0; k < 3; ++k)
        {
            fields.electric(k).GetValues(e, rule, values[static_cast<std::size_t>(k)]);
            fields.magnetic(k).GetValues(e, rule, values[static_cast<std::size_t>(k) + 3]);
        }
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            double electric = 0.0, magnetic = 0.0;
            for (std::size_t k = 0; k < 3; ++k)
            {
                electric += values[k](q) * values[k](q);
                magnetic += values[k + 3](q) * values[k + 3](q);
            }
            energy += 0.5 * ip.weight * T.Weight() *
                      (permittivity.evaluate(T, ip) * electric + permeability.evaluate(T, ip) * magnetic);
        }
    }
    return Parallel::GetSum(energy);
}

// Checks the auxiliary blocks as well as the fields, for the entries held by this process. Without
// a state there is nothing to object to, and the answer is true.
bool TimeDomainMaxwellModel::solutionIsFinite() const
{
    if (!state_) return true;
    double const* data = state_->vector.HostRead();
    return std::all_of(data, data + state_->vector.Size(), [](double x) { return std::isfinite(x); });
}

void TimeDomainMaxwellModel::projectInitialFields()
{
    auto e = engineOrZero(initial_electric_);
    auto h = engineOrZero(initial_magnetic_);
    EHCoefficient eh(*e, *h);
    auto& field = fields_->getGridFunction();
    setFromFunction(field, eh, [&](mfem::VectorCoefficient& values) { field.ProjectCoefficient(values); });
    // The projection fills the whole mesh, so values on elements outside the model's domain have
    // to be cleared afterwards.
    zeroOutsideDomain(field);
    state_->vector.Read();
}

void TimeDomainMaxwellModel::reset()
{
    // Otherwise a later solve() would copy the old snapshot over the restored initial condition.
    step_opened_ = false;
    if (!state_) return;
    // The initial condition, auxiliary fields of the materials included, from the initial
    // functions as they are now.
    state_->vector = 0.0;
    projectInitialFields();
    // The operator takes the materials and conditions as they were when it was built: the
    // next run builds it again, so that one added or removed since takes part in it.
    setInitialized(false);
}

// Works element by element, which cannot disturb the domain's own values at its border because
// neighbours in a discontinuous space share no dofs.
void TimeDomainMaxwellModel::zeroOutsideDomain(mfem::ParGridFunction& field) const
{
    if (marker_.coversFullMesh()) return;
    auto& space = *field.ParFESpace();
    auto const& mesh = *space.GetParMesh();
    mfem::Array<int> vdofs;
    double* values = field.HostReadWrite();
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (marker_.contains(mesh.GetAttribute(e))) continue;
        space.GetElementVDofs(e, vdofs);
        // MFEM encodes a dof with reversed sign as -1 - dof, so an entry of -5 stands for dof 4.
        for (int const dof : vdofs) values[dof >= 0 ? dof : -1 - dof] = 0.0;
    }
}

void TimeDomainMaxwellModel::requireSubstepLimit(double dt) const
{
    // Kept as a double, unlike the clamped result of substepCount(), so that the message can state
    // the true number needed. An infinite value also exceeds the limit and is refused.
    double const needed = std::ceil(dt / (0.9 * stable_time_step_));
    if (!(needed > maxSubsteps)) return;
    throw ApplicationException("TimeDomainMaxwellModel '{}': an outer step of {:.6e} s needs {:.6g} substeps of at most "
                               "0.9 times the stable step {:.6e} s, more than the {} one step may take; choose an "
                               "outer step (the runner's time step) of at most {:.6e} s.",
                               getModelName(), dt, needed, stable_time_step_, maxSubsteps,
                               maxSubsteps * 0.9 * stable_time_step_);
}

// Does nothing before initialize() has made the manager. Only the materials contribute forms here.
void TimeDomainMaxwellModel::registerForms(ModelManager const&, bool)
{
    if (!weak_form_manager_) return;
    for (auto const& material : materials_) material->registerWeakForms(*weak_form_manager_, *this);
}

void TimeDomainMaxwellModel::clearForms()
{
    if (weak_form_manager_) weak_form_manager_->resetForms();
}

void TimeDomainMaxwellModel::meshChange(MeshChangeEvent, MeshChangeContext const&)
{
    throw ApplicationException("TimeDomainMaxwellModel: the mesh changed during the run, which this model does not "
                               "support. Run on a fixed mesh.");
}

void TimeDomainMaxwellModel::addSourceRate(mfem::Vector& rate) const
{
    PerformanceTracker tracker("TimeDomainMaxwellModel::source");
    EHCoefficient eh(*source_electric_engine_, *source_magnetic_engine_);
    // Interpolates the sources at the nodes at the time the engines currently report. The buffer
    // is overwritten on each call, so nothing carries over between stages.
    source_buffer_->ProjectCoefficient(eh);
    zeroOutsideDomain(*source_buffer_);
    // A view of the first six blocks of rate, not a copy: the addition below writes into rate
    // itself and leaves the auxiliary blocks behind them untouched.
    mfem::Vector fields(rate, 0, source_buffer_->Size());
    fields += *source_buffer_;
}

// Only stores the function; the running operator keeps using the engine fetched by the last
// initialize().
void TimeDomainMaxwellModel::setSourceElectricField(std::shared_ptr<CffVectorVariableTrait> function)
{
    source_electric_ = std::move(function);
}
void TimeDomainMaxwellModel::setSourceMagneticField(std::shared_ptr<CffVectorVariableTrait> function)
{
    source_magnetic_ = std::move(function);
}
// The initial functions are read when initialize() or reset() projects them, so setting one in
// between leaves the current state alone.
void TimeDomainMaxwellModel::setInitialElectricField(std::shared_ptr<CffVectorVariableTrait> function)
{
    initial_electric_ = std::move(function);
}
void TimeDomainMaxwellModel::setInitialMagneticField(std::shared_ptr<CffVectorVariableTrait> function)
{
    initial_magnetic_ = std::move(function);
}

ElectromagneticState& TimeDomainMaxwellModel::getState() const
{
    return initialized(state_);
}

GfElectromagneticFields& TimeDomainMaxwellModel::getFields() const
{
    return initialized(fields_);
}

MaxwellTimeDependentOperator& TimeDomainMaxwellModel::getOperator() const
{
    return initialized(operator_);
}

WeakFormManager& TimeDomainMaxwellModel::getWeakFormManager() const
{
    return initialized(weak_form_manager_);
}

// Returns the scheme's factor divided by the largest eigenvalue magnitude of the operator's linear
// part. The geometric estimate from cell size and wave speed is only logged for comparison and
// does not affect the result.
double TimeDomainMaxwellModel::getCFLTimeStep() const
{
    if (!full_space_)
        throw std::runtime_error("getCFLTimeStep: TimeDomainMaxwellModel::initialize() has not been called yet.");
    // The geometric estimate: its reductions run on every process whatever is logged.
    WaveSpeed::CffEngine const speed(WaveSpeed{}, std::make_shared<CffElectricPermittivity::CffEngine const>(*this),
                                     std::make_shared<CffMagneticPermeability::CffEngine const>(*this));
    // The search for the maximum starts at minus infinity, a value that loses to any real speed
    // when the processes are reduced below.
    auto const fastest = Extrema_details::extremum_value<double>(marker_, const_cast<WaveSpeed::CffEngine&>(speed),
                                                                 std::greater<void>(),
                                                                 -std::numeric_limits<double>::infinity());
    double const cMax = Extrema_details::reduce_extremum(fastest, true).Scalar();
    CffLocalElementSize::CffEngine const size(CellSizeMetric::ReciprocalSingularSum);
    double const hMin = minimum_value<double, CffLocalElementSize::CffEngine>(marker_, size).Scalar();
    double const f = schemeFactor(scheme_);

    Logger::log(Verbosity::DEFAULT, "TimeDomainMaxwell: estimating the stable time step (this may take a moment)...");
    LinearPart linear(*operator_);
    double const lambda = Numerics::getMaxAbsEigenvalue_Arnoldi(
        linear, partitionFreeStart(*component_space_, linear.Height()), 30, 0.001);
    // With RK4 and lambda = 1e12 this gives 1.9495e-12 s, and substeps of at most about 1.75e-12 s
    // after the 0.9 margin. A lambda of 0 gives an infinite step, for which substepCount() returns
    // 1.
    double const eigen = f / lambda;
    if (Logger::getLogLevel() == Verbosity::DEBUG)
    {
        double const p1 = order_ + 1.0;
        // Shrinks with the square of order + 1: at order 2 the cell's crossing time hMin / cMax is
        // divided by 9, at order 3 by 16.
        double const geometric = f * hMin / (p1 * cMax * p1);
        Logger::log(Verbosity::DEBUG,
                    "TimeDomainMaxwell CFL: geometric dt = {:.6e} s, eigenvalue dt = {:.6e} s (geometric/eigenvalue = "
                    "{:.3f}).",
                    geometric, eigen, geometric / eigen);
    }
    return eigen;
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::TimeDomainMaxwellModel)
