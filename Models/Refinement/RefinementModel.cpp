#include "Models/Refinement/RefinementModel.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Support/MemoryRefusal.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <format>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vornel::Models::Refinement {

class CffRefinementLevel::CffEngine final : public ScalarEngine<CffRefinementLevel::CffEngine>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        if (T.mesh == nullptr || T.mesh->Conforming()) return -1.0;
        return T.mesh->ncmesh->GetElementDepth(T.ElementNo);
    }
};

CffEnginePtr<CffEngineValueType::Scalar> CffRefinementLevel::getEngine() const
{
    return std::make_shared<CffEngine>();
}

namespace {

// The library builds a rule of any order it is asked for, point by point, a tensor rule from
// one-dimensional ones of order/2 + 1 points: an order whose points this machine cannot hold
// would run for hours before its allocation fails. It is refused as that allocation would be.
void refuseUnallocatableRule(mfem::Geometry::Type geometry, int order)
{
    double const perDirection = std::max(order, 0) / 2.0 + 1.0;
    double const points = std::pow(perDirection, mfem::Geometry::Dimension[geometry]);
    double const bytes = points * static_cast<double>(sizeof(mfem::IntegrationPoint));
    try
    {
        refuseBeyondMemory(bytes, std::format("sample_ir_order {}", order));
    }
    catch (MemoryRefusal const& refusal)
    {
        throw refusal.namedBy("RefinementModel");
    }
}

// The initialised models of the manager that implement `Interface`, in the manager's order.
template <typename Interface, typename Visit>
void forEachConsulted(Visit visit)
{
    // Walked directly: the listed names are display names, which need not be the keys that
    // find a model again.
    for (auto const& model : Simulation::getInstance().getModelManager()->getModelsInOrder())
    {
        if (!model->isInitialized()) continue;
        if (auto const* consulted = dynamic_cast<Interface const*>(model.get())) visit(*consulted);
    }
}

// Marks the shallower cell of every local interior face whose two cells differ in depth by
// more than the contrast. A conforming mesh has no hierarchy, hence no contrast to even out.
void markDepthContrast(mfem::ParMesh& pmesh, int maxContrast, mfem::Array<mfem::Refinement>& marks)
{
    if (pmesh.Conforming()) return;
    auto const& ncmesh = *pmesh.ncmesh;
    for (auto const [first, second] : MeshIteratorIFaceCell(pmesh))
    {
        int const depth1 = ncmesh.GetElementDepth(first);
        int const depth2 = ncmesh.GetElementDepth(second);
        if (std::abs(depth1 - depth2) > maxContrast) marks.Append(mfem::Refinement(depth1 < depth2 ? first : second));
    }
}

// The global cell and mark counts are collective, so they are taken whatever the log threshold.
void logCounts(Mesh const& mesh, mfem::Array<mfem::Refinement> const& marks)
{
    int const cells = mesh.GetTotalNumberCells();
    int const marked = Parallel::GetSum(marks.Size());
    Logger::log(Verbosity::INFO, "Numbers Cells: {}.", cells);
    Logger::log(Verbosity::INFO, "Refine Cells: {}.", marked);
}

// Every operation here works on the simulation's mesh: without one it stops with the
// operation's name instead of reaching into nothing.
// `local`: the operation refines chosen cells, which a conforming mesh of cells other than
// simplices cannot take: their neighbours would need hanging nodes, which only a mesh loaded
// as nonconforming may have. Collective: the cell kinds are agreed over all processes.
std::shared_ptr<Mesh> loadedMesh(std::string_view operation, bool local = true)
{
    auto mesh = Simulation::getInstance().getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(
            std::format("RefinementModel: {} needs a mesh, and none is loaded; load one first.", operation));
    auto const& pmesh = *mesh->getParMesh();
    if (!local || !pmesh.Conforming()) return mesh;
    int notSimplex = 0;
    for (int e = 0; e < pmesh.GetNE() && notSimplex == 0; ++e)
    {
        auto const type = pmesh.GetElementType(e);
        notSimplex = type == mfem::Element::TETRAHEDRON || type == mfem::Element::TRIANGLE ? 0 : 1;
    }
    Parallel::GlobalMax(notSimplex);
    if (notSimplex != 0)
        throw ApplicationException("RefinementModel: {} refines single cells, which a conforming mesh of hexahedra "
                                   "or other cells that are not simplices cannot take; load the mesh as nonconforming "
                                   "(sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption("
                                   "is_nonconforming=True))) or refine it everywhere (uniform_refinement).",
                                   operation);
    return mesh;
}

// The interface conditions of every model, each once, in the models' order.
std::vector<ConditionTrait const*> interfaceConditions()
{
    MarkedParts parts;
    for (auto const& model : Simulation::getInstance().getModelManager()->getModelsInOrder()) model->listMarkers(parts);
    return Validators::interfaceConditions(parts);
}

// An interface condition ties each face of its first side to the coincident face of its
// second. Refining the cell on one side of such a pair alone would split its face and leave
// the pieces without partner, so the cell across is refined with it, and so on until no marked
// cell has an unmarked partner. Only a nonconforming mesh splits a face into the same pieces on
// both sides; bisection of a conforming one splits each side by its own edges. The partners
// are on the cell's own process, as every interface condition requires where it ties its dofs.
// Collective.
void keepInterfacesMatched(mfem::ParMesh& pmesh, mfem::Array<mfem::Refinement>& marks, std::string_view operation)
{
    auto const interfaces = interfaceConditions();
    // A matching interface declared with the mesh alone ties no dofs, but its faces' vertices
    // are put in the partner's order, against the marks that bisection reads: bisecting a
    // conforming mesh there fails inside the library, on some processes only.
    auto const& declared = Simulation::getInstance().getDomain()->getMatchingInterfaceConditions();
    if ((interfaces.empty() && declared.empty()) || Parallel::GetSum(marks.Size()) == 0) return;
    if (pmesh.Conforming())
    {
        std::string names;
        for (auto const* condition : interfaces) names += std::format("{}'{}'", names.empty() ? "" : ", ", condition->getName());
        if (interfaces.empty())
            for (auto const& condition : declared)
                names += std::format("{}'{}'", names.empty() ? "" : ", ", condition->getName());
        throw ApplicationException(
            "RefinementModel: {} refines single cells, which on a conforming mesh splits the two sides of interface "
            "condition(s) {} each by its own edges and leaves their faces without partner; load the mesh as "
            "nonconforming (sim.get_domain().load_mesh(path, matching=[...], nonconforming=vornel.NonConformingOption("
            "is_nonconforming=True, simplicies_nonconforming=True))), where the cells across an interface are refined "
            "together, or refine it everywhere (uniform_refinement).",
            operation, names);
    }
    if (interfaces.empty()) return;
    auto cellOf = [&](int boundaryElement) {
        int first = -1;
        int second = -1;
        pmesh.GetFaceElements(pmesh.GetBdrElementFaceIndex(boundaryElement), &first, &second);
        return first >= 0 ? first : second;
    };
    std::unordered_map<int, std::vector<int>> partners;
    for (auto const* condition : interfaces)
        for (auto const& [b0, b1] : MeshIteratorMatchingInterface(pmesh, condition->getMarker(),
                                                                  *condition->interfaceSide1(),
                                                                  condition->interfaceTransform()))
        {
            int const cell0 = cellOf(b0);
            int const cell1 = cellOf(b1);
            if (cell0 < 0 || cell1 < 0) continue;
            partners[cell0].push_back(cell1);
            partners[cell1].push_back(cell0);
        }
    std::unordered_set<int> marked;
    for (auto const& mark : marks) marked.insert(mark.index);
    // Grows while it is walked: a partner's own partners are reached in turn.
    for (int i = 0; i < marks.Size(); ++i)
    {
        auto const found = partners.find(marks[i].index);
        if (found == partners.end()) continue;
        for (int partner : found->second)
            if (marked.insert(partner).second) marks.Append(mfem::Refinement(partner));
    }
}

void signalRefinement(std::shared_ptr<Mesh> const& mesh)
{
    signalMeshChange(MeshChangeEvent::Refinement, *Simulation::getInstance().getModelManager(),
                     MeshChangeContext(mesh.get()));
}

void refineWith(mfem::Array<mfem::Refinement> const& marks, std::string_view operation)
{
    auto const mesh = loadedMesh(operation);
    mfem::Array<mfem::Refinement> matched(marks);
    keepInterfacesMatched(*mesh->getParMesh(), matched, operation);
    logCounts(*mesh, matched);
    mesh->getParMesh()->GeneralRefinement(matched, -1, 0);
    signalRefinement(mesh);
}

} // namespace

void RefinementModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff<CffRefinementLevel>();
}

void RefinementModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    if (event != MeshChangeEvent::Reload) return;
    MeshFieldManager::getInstance(context.mesh->getParMesh());
    MeshFieldManager::update(MeshChangeEvent::Reload, *context.mesh);
}

void RefinementModel::refineMesh(std::optional<double> maxRelativeIncrease)
{
    requireSameCall("RefinementModel.refine_mesh",
                    {{"max_relative_increase", maxRelativeIncrease ? nlohmann::json(*maxRelativeIncrease) : nullptr}});
    auto const mesh = loadedMesh("refine_mesh");
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    Logger::log(Verbosity::DEFAULT, "RefinementModel: Refining the Mesh");

    mfem::Array<mfem::Refinement> proposed;
    {
        PerformanceTracker tracker("RefinementModel::estimate");
        forEachConsulted<RefinementTrait>([&](RefinementTrait const& model) { model.meshRefinement(proposed); });
    }
    // The first mark of a cell wins, so the models' ranking survives.
    mfem::Array<mfem::Refinement> marks;
    std::unordered_set<int> seen;
    for (auto const& mark : proposed)
        if (seen.insert(mark.index).second) marks.Append(mark);
    Logger::log(Verbosity::INFO, "RefinementModel: {} unique cells from {} marks.", marks.Size(), proposed.Size());

    // Empty, zero, negative or NaN: no cap, every marked cell is refined.
    if (double const f = maxRelativeIncrease.value_or(0.0); f > 0.0)
    {
        int const localCells = pmesh.GetNE();
        // In floating point: a factor past what an int holds of the cell count caps nothing.
        double const allowed = f * localCells;
        int const cap = allowed < static_cast<double>(marks.Size()) ? static_cast<int>(allowed) : marks.Size();
        if (marks.Size() > cap)
        {
            Logger::log(Verbosity::DEFAULT, "RefinementModel: capping refinement to {} of {} marked cells (<= {:.0f}% of {}).",
                        cap, marks.Size(), 100.0 * f, localCells);
            marks.SetSize(cap);
        }
    }

    keepInterfacesMatched(pmesh, marks, "refine_mesh");
    int const before = pmesh.GetNE();
    logCounts(*mesh, marks);
    {
        PerformanceTracker tracker("RefinementModel::GeneralRefinement");
        pmesh.GeneralRefinement(marks, -1, 0);
    }
    int const after = pmesh.GetNE();
    double const increase = before > 0 ? (after - before) * 100.0 / before : 0.0;
    Logger::log(Verbosity::DEFAULT, "RefinementModel: refined {} -> {} cells (+{:.0f}%).", before, after, increase);

    int const elements = Parallel::GetSum(pmesh.GetNE());
    int const edges = Parallel::GetSum(pmesh.GetNEdges());
    int const vertices = Parallel::GetSum(pmesh.GetNV());
    Logger::log(Verbosity::DEBUG, "RefinementModel: post-refine halo: elems={} edges(sum)={} verts(sum)={}", elements,
                edges, vertices);

    PerformanceTracker tracker("RefinementModel::signalMeshChange");
    signalRefinement(mesh);
}

void RefinementModel::refineOrder()
{
    requireSameCall("RefinementModel.refine_order", nlohmann::json::object());
    Logger::log(Verbosity::DEFAULT, "RefinementModel: Refining the Elements Order");
    forEachConsulted<OrderRefinementTrait>([](OrderRefinementTrait const& model) { model.orderRefinement(); });
}

void RefinementModel::uniformRefinement() const
{
    requireSameCall("RefinementModel.uniform_refinement", nlohmann::json::object());
    auto const mesh = loadedMesh("uniform_refinement", false);
    Logger::log(Verbosity::DEFAULT, "RefinementModel: Uniform Refinement");
    // Tetrahedra split for quality (algorithm 0) lose the marks that bisection reads, and the
    // next local refinement of a conforming mesh of simplices then fails on them; there the
    // split goes through bisection, which keeps the marks. Not where matching interfaces were
    // declared: their faces' vertices are put in the partner's order, against the marks.
    mfem::ParMesh& pmesh = *mesh->getParMesh();
    int notSimplex = pmesh.MeshGenerator() == 1 ? 0 : 1;
    Parallel::GlobalMax(notSimplex);
    bool const bisect = pmesh.Conforming() && notSimplex == 0 &&
                        Simulation::getInstance().getDomain()->getMatchingInterfaceConditions().empty();
    pmesh.UniformRefinement(bisect ? 1 : 0);
    Logger::log(Verbosity::DEFAULT, "Numbers Cells: {}.", mesh->getParMesh()->GetNE());
    signalRefinement(mesh);
}

void RefinementModel::refineAlongInterface(std::shared_ptr<CffScalarVariableTrait> const& phi, int sampleIrOrder,
                                           int maxRefinementContrast)
{
    {
        // The level set by its record: a function of the script's own has none, and is
        // compared by its kind alone.
        nlohmann::json arguments = {{"sample_ir_order", sampleIrOrder}, {"max_refinement_contrast", maxRefinementContrast}};
        std::exception_ptr failure;
        try
        {
            if (!phi)
                throw std::invalid_argument("RefinementModel: refineAlongInterface needs a level-set function.");
            if (auto const* record = dynamic_cast<SerializationTrait const*>(phi.get()))
            {
                Properties saved;
                record->save(saved);
                arguments["phi"] = std::move(saved.getJson());
            }
            else
                arguments["phi"] = "not comparable";
        }
        catch (...)
        {
            failure = std::current_exception();
        }
        requireSameCall("RefinementModel.refine_along_interface", arguments, failure);
    }
    auto const mesh = loadedMesh("refine_along_interface");
    Logger::log(Verbosity::INFO, "RefinementModel: Explicit interface refinement");
    auto const engine = phi->getEngine();
    mfem::ParMesh& pmesh = *mesh->getParMesh();

    // A cell is cut when the level set takes both signs, strictly, at the points of the
    // rule: the rule's order sets how finely a cell is sampled.
    mfem::Array<mfem::Refinement> marks;
    mfem::IsoparametricTransformation T;
    // The kinds of cell of the whole mesh, so that a process without cells refuses alike.
    mfem::Array<mfem::Geometry::Type> geometries;
    pmesh.GetGeometries(pmesh.Dimension(), geometries);
    for (auto const geometry : geometries) refuseUnallocatableRule(geometry, sampleIrOrder);
    for (int cell = 0; cell < pmesh.GetNE(); ++cell)
    {
        pmesh.GetElementTransformation(cell, &T);
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(pmesh.GetElementBaseGeometry(cell), sampleIrOrder);
        double smallest = std::numeric_limits<double>::infinity();
        double largest = -std::numeric_limits<double>::infinity();
        for (int i = 0; i < rule.GetNPoints(); ++i)
        {
            mfem::IntegrationPoint const& point = rule.IntPoint(i);
            T.SetIntPoint(&point);
            // Engines are re-entrant: evaluating one leaves it unchanged.
            double const value = const_cast<mfem::Coefficient&>(*engine).Eval(T, point);
            smallest = std::min(smallest, value);
            largest = std::max(largest, value);
        }
        if (smallest < 0.0 && largest > 0.0) marks.Append(mfem::Refinement(cell));
    }
    markDepthContrast(pmesh, maxRefinementContrast, marks);
    refineWith(marks, "refine_along_interface");
}

void RefinementModel::equilibrateRefinement(int maxRefinementContrast)
{
    requireSameCall("RefinementModel.equilibrate_refinement", {{"max_refinement_contrast", maxRefinementContrast}});
    auto const mesh = loadedMesh("equilibrate_refinement");
    Logger::log(Verbosity::INFO, "RefinementModel: Equilibrating the mesh refinement");
    mfem::Array<mfem::Refinement> marks;
    markDepthContrast(*mesh->getParMesh(), maxRefinementContrast, marks);
    refineWith(marks, "equilibrate_refinement");
}

} // namespace vornel::Models::Refinement

VORNEL_REGISTER_CLASS(vornel::Models::Refinement::RefinementModel)
