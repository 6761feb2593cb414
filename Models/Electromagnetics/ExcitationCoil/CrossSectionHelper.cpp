/*
 * Computes coil cross-section areas by solving a potential along each coil, slicing the coil's
 * cells at fixed potential levels and summing the polygon areas over all processes.
 * solveCoilCrossSection drives the work: it solves open coils together per field layer, fills
 * their area tables, puts the terminal areas at both ends and writes the cell field. Closed coils
 * follow one by one with two local potentials each. The tables are keyed by coil group, and the
 * group field tells which table a cell adds to and later reads from. Sums and solves are
 * collective, so every process has to reach them in the same order.
 */
#include "Models/Electromagnetics/ExcitationCoil/CrossSectionHelper.hpp"

#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilHelper.hpp"
#include "Models/Electromagnetics/ExcitationCoil/EquidistantGridInterpolation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <mpi.h>
#include <numbers>
#include <set>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil::CrossSectionHelper {

namespace {

using Diffusion = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
using Interpolations = std::map<int, EquidistantGridInterpolation<std::vector<double>>>;

// The absolute tolerance is zero, so convergence is judged by the relative tolerance alone, within
// at most 500 iterations.
SolverAmg::Settings crossSectionSettings()
{
    SolverAmg::Settings s;
    s.name = "ExcitationCoil::CrossSectionCalculation";
    s.relativeTolerance = 1e-10;
    s.absoluteTolerance = 0.0;
    s.maxIterations = 500;
    s.nonConvergencePolicy = SolverNonConvergencePolicy::Print;
    s.useLineSmoother = true;
    s.lineSmootherTheta = 0.5;
    return s;
}

// The terminal's true dofs go into `essential`; the field takes `value` on its faces.
void fixTerminal(mfem::ParFiniteElementSpace& space, mfem::Array<int>& essential, GfVariable& field,
                 Marker const& terminal, double value)
{
    mfem::Array<int> attributes(terminal.getMarker());
    mfem::Array<int> dofs;
    // The dof query fills its own list, which is appended at the end, so terminals fixed earlier
    // for the same solve stay in `essential`.
    space.GetEssentialTrueDofs(attributes, dofs);
    mfem::ConstantCoefficient constant(value);
    projectBdrCoefficient(field.getGridFunction(), constant, attributes);
    essential.Append(dofs);
}

// Gives 101 levels from 0 to 1 in steps of 0.01; level 0.5, for example, has index 50. The first
// and last entries stand for the two ends of the coil.
std::vector<double> makeLevels()
{
    std::vector<double> levels(101);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<double>(i) * 0.01;
    return levels;
}

// The centre is a point of the reference element, which is the form GetValue expects; no physical
// coordinates are involved.
double centreValue(mfem::ParGridFunction const& field, mfem::ParMesh const& mesh, int cell)
{
    auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(cell));
    return field.GetValue(cell, centre);
}

// The coil's areas at the interior levels, per group, over `cells` of the coil.
template <typename Table>
void addInteriorAreas(mfem::ParMesh const& mesh, std::vector<double> const& levels, mfem::Vector const& values,
                      MeshField const& groups, CoilSpecification const& coil, Table& table,
                      MeshField const* skip)
{
    // One buffer serves all cells and levels; cellSectionArea clears it on entry.
    std::vector<FixedVector> points;
    points.reserve(6);
    for (int cell : MeshIteratorCell(const_cast<mfem::ParMesh&>(mesh), coil.getMarker()))
    {
        // With a null `skip` all the coil's cells count; otherwise cells with a nonzero mark are
        // left out.
        if (skip && (*skip->gf)(cell) != 0.0) continue;
        auto entry = table.find(static_cast<int>((*groups.gf)(cell)));
        // Cells whose group has no table entry add nothing, and fewer than three levels leave no
        // interior level to cut at.
        if (entry == table.end() || levels.size() < 3) continue;
        // The first and last entries are not touched. For open coils they are later set from the
        // terminal faces; for closed coils they stay zero.
        for (std::size_t i = 1; i + 1 < levels.size(); ++i)
            entry->second[i] += cellSectionArea(mesh, cell, values, levels[i], points);
    }
}

// Integrates the area of this process's terminal faces and books each under the group of the coil
// cell behind it. Faces without such a cell, or whose cell has a negative group, are dropped. The
// result is local and may lack groups, so the caller has to complete the keys and sum over
// processes.
std::map<int, double> calculateBoundaryAreaByGroup(mfem::ParMesh& mesh, Marker const& terminal,
                                                  Marker const& coilMarker, MeshField const& groups)
{
    std::map<int, double> areas;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!terminal.contains(mesh.GetBdrAttribute(b))) continue;
        int const cell = CoilHelper::coilCellOfBoundaryElement(mesh, b, coilMarker);
        if (cell < 0) continue;
        int const group = static_cast<int>((*groups.gf)(cell));
        if (group < 0) continue;
        auto* T = mesh.GetBdrElementTransformation(b);
        auto const& rule = mfem::IntRules.Get(mesh.GetBdrElementGeometry(b), T->OrderJ());
        double area = 0.0;
        for (int k = 0; k < rule.GetNPoints(); ++k)
        {
            auto const& ip = rule.IntPoint(k);
            // The integration point must be set before Weight is asked for, because the surface
            // factor is evaluated there. The sum of weight times factor is the face's area, also
            // on curved faces.
            T->SetIntPoint(&ip);
            area += ip.weight * T->Weight();
        }
        areas[group] += area;
    }
    return areas;
}

// Solves one closed coil's cross-section potential and scales it to [0, 1] over the coil.
void solveClosedCoilPotential(ExcitationCoilModel const& model, mfem::ParFiniteElementSpace& space,
                              CoilSpecification const& coil, CoilTopologyClosed const& topology,
                              std::vector<int> const& coilDofs, GfVariable& field)
{
    auto& values = field.getGridFunction();
    // Zeroing first matters twice: the held dofs outside the coil and the pinned dof take their
    // prescribed values from this field.
    values = 0.0;
    WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
    mfem::Array<int> essential;
    // Every dof outside the coil is held: those rows carry no form.
    for (int dof : DofExtraction::getVolumeDofsComplement(space, coil.getMarker())) essential.Append(dof);
    // The topology passed in decides where the coil is cut, so the same routine serves the first
    // and the second solve.
    CoilHelper::attachFormsClosedCoil(model, manager, coil, topology);
    // The field is zero already, so the pinned value is 0.
    if (int const pin = DofExtraction::fixSingleDof(space, coil.getMarker()); pin != -1) essential.Append(pin);
    manager.field(0).assembleAndFinalize();
    SolverAmg::solve(manager, field, essential, crossSectionSettings());
    // Starting from opposite infinities lets a process without coil dofs take part in the global
    // minimum and maximum without affecting them.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (int dof : coilDofs)
    {
        low = std::min(low, values(dof));
        high = std::max(high, values(dof));
    }
    Parallel::GlobalMin(low);
    Parallel::GlobalMax(high);
    // Shifts and stretches the field so its global extremes become 0 and 1: with extremes -3 and
    // 5, a value of 1 becomes 4 / 8 = 0.5. A constant field is left unscaled, which avoids
    // dividing by zero.
    if (high - low > 0.0)
        for (int dof : coilDofs) values(dof) = (values(dof) - low) / (high - low);
}

// Builds one area-over-potential curve per group of a closed coil, leaving out the cells marked as
// its cut layer.
Interpolations calculateClosedCoilCrossSection(std::vector<double> const& levels, GfVariable const& potential,
                                               CoilSpecification const& coil, Mesh const& mesh)
{
    auto& pmesh = *mesh.getParMesh();
    auto groups = MeshFieldManager::get<VarCoilGroup>(&pmesh);
    auto cut = MeshFieldManager::get<VarClosedCoilCutMarker>(&pmesh);
    std::map<int, std::vector<double>> local;
    // Every group gets an entry on every process, even where it has no cells. The ordered map then
    // makes all processes run the reductions below in the same sequence and with equal lengths.
    for (int id : coil.getGroupIds()) local[id] = std::vector<double>(levels.size(), 0.0);
    addInteriorAreas(pmesh, levels, potential.getGridFunction(), groups, coil, local, &cut);
    Interpolations result;
    for (auto& [id, areas] : local)
    {
        Parallel::AllReduce(areas.data(), static_cast<int>(areas.size()));
        result.try_emplace(id, levels, areas);
    }
    return result;
}

// A group without a curve yields area 0 instead of an error.
double interpolateOrZero(Interpolations const& table, int group, double value)
{
    auto const found = table.find(group);
    return found == table.end() ? 0.0 : found->second.interpolate(value);
}

// Computes the areas of one closed coil from two potentials cut at different places. Near its own
// cut a potential's curve is unusable, since the end entries are zero and the marked cells are
// missing, so each cell reads the potential whose cut is farther away.
void closedCoilCrossSection(ExcitationCoilModel const& model, Mesh const& mesh, std::vector<double> const& levels,
                            CoilSpecification const& coil, CoilTopologyClosed const& topology,
                            mfem::ParFiniteElementSpace& space)
{
    auto& pmesh = *mesh.getParMesh();
    auto const volume = DofExtraction::getVolumeDofs(space, coil.getMarker());
    std::vector<int> const coilDofs(volume.begin(), volume.end());
    GfCrossSectionPotential first(space);
    solveClosedCoilPotential(model, space, coil, topology, coilDofs, first);
    auto const firstTable = calculateClosedCoilCrossSection(levels, first, coil, mesh);

    // The second cut goes where the first potential is 0.5, away from the first cut.
    auto cut = MeshFieldManager::get<VarClosedCoilCutMarker>(&pmesh);
    double best = std::numeric_limits<double>::infinity();
    double plane[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    mfem::Vector gradient(3);
    for (int cell : MeshIteratorCell(pmesh, coil.getMarker()))
    {
        // Cells in the first cut layer cannot carry the second plane.
        if ((*cut.gf)(cell) != 0.0) continue;
        auto const& centre = mfem::Geometries.GetCenter(pmesh.GetElementBaseGeometry(cell));
        double const distance = std::abs(first.getGridFunction().GetValue(cell, centre) - 0.5);
        // Written as a negation so that a NaN distance is passed over too; on a tie the earlier
        // cell is kept.
        if (!(distance < best)) continue;
        best = distance;
        auto* T = pmesh.GetElementTransformation(cell);
        T->SetIntPoint(&centre);
        // This vector wraps the first three entries of `plane`, so Transform writes the cell
        // centre straight into it. The last three entries take the normalised gradient, the
        // direction along the coil.
        mfem::Vector x(plane, 3);
        T->Transform(centre, x);
        gradient = 0.0;
        first.getGridFunction().GetGradient(*T, gradient);
        double const length = gradient.Norml2();
        // A zero gradient is copied as it is to avoid a division by zero.
        for (int k = 0; k < 3; ++k) plane[3 + k] = length > 0.0 ? gradient(k) / length : gradient(k);
    }
    // The minimum is taken on a copy because `best` must stay local to find out which process owns
    // the nearest cell.
    double reach = best;
    Parallel::GlobalMin(reach);
    if (!std::isfinite(reach))
        throw std::runtime_error(std::format("Closed coil '{}': every cell lies in its cut layer, so no second cut "
                                             "plane can be placed for its cross-section; refine the coil's mesh.",
                                             coil.getName()));
    // Only the process with the nearest cell holds the right plane. It is broadcast so that all
    // processes build the same topology for the collective second solve.
    int const root = Parallel::GetRankOfMin(best);
    MPI_Bcast(plane, 6, MPI_DOUBLE, root, MPI_COMM_WORLD);
    CoilTopologyClosed const moved(plane[0], plane[1], plane[2], plane[3], plane[4], plane[5]);
    GfCrossSectionPotential second(space);
    solveClosedCoilPotential(model, space, coil, moved, coilDofs, second);
    auto const secondTable = calculateClosedCoilCrossSection(levels, second, coil, mesh);

    auto section = MeshFieldManager::get<VarCoilCrossSection>(&pmesh);
    auto groups = MeshFieldManager::get<VarCoilGroup>(&pmesh);
    for (int cell : MeshIteratorCell(pmesh, coil.getMarker()))
    {
        int const group = static_cast<int>((*groups.gf)(cell));
        // The middle half of the first potential uses the first curve, the rest the second. A cell
        // at 0.6 reads the first curve; a cell at 0.1 is near the first cut and reads the second,
        // whose own cut lies where the first potential is about 0.5.
        double const inFirst = centreValue(first.getGridFunction(), pmesh, cell);
        (*section.gf)(cell) = inFirst >= 0.25 && inFirst <= 0.75
                                  ? interpolateOrZero(firstTable, group, inFirst)
                                  : interpolateOrZero(secondTable, group, centreValue(second.getGridFunction(), pmesh, cell));
    }
}

} // namespace

// The zero entries double as the list of accepted groups: addInteriorAreas adds only to groups
// found here.
CrossSectionValuesMap::CrossSectionValuesMap(std::size_t levels, std::vector<int> const& groups)
{
    for (int id : groups) (*this)[id] = std::vector<double>(levels, 0.0);
}

template <typename CoefficientPtr, typename Space, typename Field>
void setupFormsWithInflow0Outflow1Dirichlet(WeakFormManager& manager, Space& space, mfem::Array<int>& essential,
                                            Field& field, CoilSpecification const& coil,
                                            CoefficientPtr const& coefficient)
{
    manager.addForm<Diffusion>("CrossSectionHelper::GradGammaGrad", coil.getMarker(), coefficient);
    auto const* open = dynamic_cast<CoilTopologyOpen const*>(&coil.getTopology());
    // A closed coil has no terminals to fix, so it gets the diffusion form alone.
    if (!open) return;
    fixTerminal(space, essential, field, open->getInMarker(), 0.0);
    fixTerminal(space, essential, field, open->getOutMarker(), 1.0);
}

// The template is defined in this source file, so a new combination of field and coefficient used
// elsewhere needs its own instantiation here to link.
template void setupFormsWithInflow0Outflow1Dirichlet(WeakFormManager&, mfem::ParFiniteElementSpace&, mfem::Array<int>&,
                                                     GfCrossSectionPotential&, CoilSpecification const&,
                                                     std::shared_ptr<mfem::Coefficient const> const&);
template void setupFormsWithInflow0Outflow1Dirichlet(WeakFormManager&, mfem::ParFiniteElementSpace&, mfem::Array<int>&,
                                                     GfCoilPotentialResidual&, CoilSpecification const&,
                                                     std::shared_ptr<mfem::MatrixCoefficient const> const&);

// Finds where the level crosses the cell's edges, orders those points around their centroid and
// measures the polygon. The values are looked up by vertex number and taken as linear along each
// edge.
double cellSectionArea(mfem::Mesh const& mesh, int cell, mfem::Vector const& vertexValues, double level,
                       std::vector<FixedVector>& points)
{
    points.clear();
    mfem::Array<int> edges, orientations, ends;
    mesh.GetElementEdges(cell, edges, orientations);
    for (int k = 0; k < edges.Size(); ++k)
    {
        mesh.GetEdgeVertices(edges[k], ends);
        int const a = orientations[k] == 1 ? ends[0] : ends[1];
        int const b = orientations[k] == 1 ? ends[1] : ends[0];
        double const va = vertexValues(a), vb = vertexValues(b);
        // Both bounds are inclusive, so a vertex exactly on the level is found once for each
        // sloping edge that meets there. Such repeated points only add triangles of zero area.
        if (!(std::min(va, vb) <= level && level <= std::max(va, vb))) continue;
        // An edge lying in the level surface has no single crossing; its end points are
        // found through the neighbouring edges.
        if (va == vb) continue;
        // With va = 0.2, vb = 0.6 and level 0.3, t is 0.25: the point lies a quarter of the way
        // from a to b. The equality test above keeps the divisor from being zero.
        double const t = (level - va) / (vb - va);
        double const* xa = mesh.GetVertex(a);
        double const* xb = mesh.GetVertex(b);
        points.emplace_back(xa[0] + t * (xb[0] - xa[0]), xa[1] + t * (xb[1] - xa[1]), xa[2] + t * (xb[2] - xa[2]));
    }
    // One or two points mean the level merely touches the cell at a corner or an edge.
    if (points.size() < 3) return 0.0;
    sortPointsByAngle(points);
    return calculate_area(points);
}

namespace {

FixedVector cross(FixedVector const& a, FixedVector const& b)
{
    return {a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0)};
}

FixedVector minus(FixedVector const& a, FixedVector const& b) { return {a(0) - b(0), a(1) - b(1), a(2) - b(2)}; }

// The mean of the points, not the area centroid. It needs at least one point, and its callers
// check for three.
FixedVector centroid(std::vector<FixedVector> const& points)
{
    FixedVector g(0.0, 0.0, 0.0);
    for (auto const& p : points) g += p;
    g /= static_cast<double>(points.size());
    return g;
}

} // namespace

// Orders coplanar points around their centroid by their angle in a plane basis u, v. For (1,0),
// (-1,0), (0,1), (0,-1) the angles are 0, pi, pi/2 and -pi/2, giving (0,-1), (1,0), (0,1), (-1,0).
// Where no basis can be built, the points keep their order.
void sortPointsByAngle(std::vector<FixedVector>& points)
{
    if (points.size() < 3) return;
    FixedVector const g = centroid(points);
    FixedVector u = minus(points[0], g);
    double const length = u.Norml2();
    if (length < 1e-30) return;
    u /= length;
    FixedVector w(0.0, 0.0, 0.0);
    double largest = 0.0;
    // The largest cross product gives the normal, because points nearly in line with u would give
    // a poorly determined one.
    for (std::size_t k = 1; k < points.size(); ++k)
    {
        FixedVector const c = cross(u, minus(points[k], g));
        double const squared = c * c;
        if (squared > largest)
        {
            largest = squared;
            w = c;
        }
    }
    // `largest` is a squared length, hence the much smaller bound than for `length`. Points this
    // close to one line span no polygon.
    if (largest < 1e-60) return;
    w /= std::sqrt(largest);
    FixedVector const v = cross(w, u);
    std::sort(points.begin(), points.end(), [&](FixedVector const& p, FixedVector const& q) {
        FixedVector const dp = minus(p, g), dq = minus(q, g);
        return std::atan2(dp * v, dp * u) < std::atan2(dq * v, dq * u);
    });
}

// The points must already be in angular order, since each triangle counts with positive area and a
// crossed order would give a wrong sum. The four sorted points from the example above give (2 + 2)
// / 2 = 2.
double calculate_area(std::vector<FixedVector> const& points)
{
    if (points.size() < 3) return 0.0;
    double area = 0.0;
    for (std::size_t k = 1; k + 1 < points.size(); ++k)
        area += cross(minus(points[k], points[0]), minus(points[k + 1], points[0])).Norml2();
    return 0.5 * area;
}

double calculate_area2(std::vector<FixedVector> const& points)
{
    if (points.size() < 3) return 0.0;
    FixedVector const g = centroid(points);
    double area = 0.0;
    // The modulo closes the fan by joining the last point to the first. A unit square gives four
    // triangles of 0.25 each.
    for (std::size_t k = 0; k < points.size(); ++k)
        area += 0.5 * cross(minus(points[k], g), minus(points[(k + 1) % points.size()], g)).Norml2();
    return area;
}

// Adds each process's interior areas into the tables, then sums them over all processes. The end
// entries are still zero afterwards, so the caller must set the terminal areas before
// interpolating.
void calculateCrossSection(Mesh const& mesh, std::vector<double> const& levels,
                           std::vector<CrossSectionValuesMap>& tables, CrossSectionPotentials const& potentials,
                           CoilList const& openCoils)
{
    if (levels.size() < 2) return;
    auto& pmesh = *mesh.getParMesh();
    auto groups = MeshFieldManager::get<VarCoilGroup>(&pmesh);
    for (std::size_t k = 0; k < openCoils.size(); ++k)
        addInteriorAreas(pmesh, levels, potentials[k]->getGridFunction(), groups, *openCoils[k], tables[k], nullptr);
    for (auto& table : tables)
        for (auto& [id, areas] : table) Parallel::AllReduce(areas.data(), static_cast<int>(areas.size()));
}

// Reads each cell's area off its group's curve. With 2.0 at level 0.30 and 2.5 at level 0.31, a
// centre potential of 0.304 gives 2.0 + 0.5 * 0.4 = 2.2. The whole field is zeroed first, so
// anything written to it earlier is lost.
void setCrossSectionVar(Mesh const& mesh, std::vector<double> const& levels, std::vector<CrossSectionValuesMap>& tables,
                        CrossSectionPotentials const& potentials, CoilList const& openCoils)
{
    auto& pmesh = *mesh.getParMesh();
    auto section = MeshFieldManager::get<VarCoilCrossSection>(&pmesh);
    auto groups = MeshFieldManager::get<VarCoilGroup>(&pmesh);
    *section.gf = 0.0;
    for (std::size_t k = 0; k < openCoils.size(); ++k)
    {
        Interpolations interpolations;
        for (auto const& [id, areas] : tables[k]) interpolations.try_emplace(id, levels, areas);
        for (int cell : MeshIteratorCell(pmesh, openCoils[k]->getMarker()))
        {
            auto const found = interpolations.find(static_cast<int>((*groups.gf)(cell)));
            if (found == interpolations.end()) continue;
            (*section.gf)(cell) +=
                found->second.interpolate(centreValue(potentials[k]->getGridFunction(), pmesh, cell));
        }
    }
}

void solveCoilCrossSection(ExcitationCoilModel const& model, Mesh const& mesh, CoilList const& coils)
{
    auto const levels = makeLevels();
    auto& pmesh = *mesh.getParMesh();
    CoilList open;
    std::vector<CoilTopologyClosed const*> closedTopologies;
    CoilList closed;
    for (auto const& coil : coils)
    {
        // Coils with neither topology are left out of both lists.
        if (dynamic_cast<CoilTopologyOpen const*>(&coil->getTopology()))
            open.push_back(coil);
        else if (auto const* topology = dynamic_cast<CoilTopologyClosed const*>(&coil->getTopology()))
        {
            closed.push_back(coil);
            closedTopologies.push_back(topology);
        }
    }

    if (!open.empty())
    {
        CrossSectionPotentials potentials;
        std::map<int, CoilList> layers;
        for (auto const& coil : open)
        {
            // Coils of one layer may point to the same field here; these pointers keep the k-th
            // potential, table and coil aligned. They do not own the fields, which must outlive
            // the list.
            potentials.push_back(model.getFieldsOf(*coil).crossSection.get());
            layers[model.getFieldLayer(*coil)].push_back(coil);
        }
        // A coefficient of one makes the potential depend on the coil's geometry alone, not on its
        // material.
        auto unit = std::shared_ptr<mfem::Coefficient const>(std::make_shared<mfem::ConstantCoefficient>(1.0));
        // The map is ordered by layer number, so all processes enter the collective solves in the
        // same sequence.
        for (auto const& [layer, together] : layers)
        {
            auto& potential = *model.getFieldsOfLayer(layer).crossSection;
            auto& space = potential.getSpace();
            WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::General, false);
            mfem::Array<int> essential;
            std::set<int> attributes;
            for (auto const& coil : together)
            {
                // Each coil adds its form and terminal values to the shared manager and list, so
                // the matrix is assembled only after this loop.
                setupFormsWithInflow0Outflow1Dirichlet(manager, space, essential, potential, *coil, unit);
                for (int a : coil->getMarker().getAssociatedAttributes()) attributes.insert(a);
            }
            // Dofs outside every open coil of the layer carry no form: they are held at zero.
            Marker const all(Where::Volume, std::vector<int>(attributes.begin(), attributes.end()));
            for (int dof : DofExtraction::getVolumeDofsComplement(space, all)) essential.Append(dof);
            manager.field(0).assembleAndFinalize();
            SolverAmg::solve(manager, potential, essential, crossSectionSettings());
        }

        std::vector<CrossSectionValuesMap> tables;
        for (auto const& coil : open) tables.emplace_back(levels.size(), coil->getGroupIds());
        calculateCrossSection(mesh, levels, tables, potentials, open);
        auto groups = MeshFieldManager::get<VarCoilGroup>(&pmesh);
        for (std::size_t k = 0; k < open.size(); ++k)
        {
            auto const* topology = dynamic_cast<CoilTopologyOpen const*>(&open[k]->getTopology());
            auto inflow = calculateBoundaryAreaByGroup(pmesh, topology->getInMarker(), open[k]->getMarker(), groups);
            auto outflow = calculateBoundaryAreaByGroup(pmesh, topology->getOutMarker(), open[k]->getMarker(), groups);
            for (int id : open[k]->getGroupIds())
            {
                // A process may hold no terminal face of some group. Adding zeros without
                // overwriting found areas gives every process the same keys before the maps are
                // summed.
                inflow.try_emplace(id, 0.0);
                outflow.try_emplace(id, 0.0);
            }
            Parallel::AllReduce(inflow);
            Parallel::AllReduce(outflow);
            for (int id : open[k]->getGroupIds())
            {
                auto& areas = tables[k][id];
                if (areas.size() < 2) throw std::runtime_error("Size should be 2 or more!");
                // The potential is 0 and 1 on the terminals themselves, so the end areas come from
                // the summed terminal faces instead of from cutting cells.
                areas.front() = inflow[id];
                areas.back() = outflow[id];
            }
        }
        setCrossSectionVar(mesh, levels, tables, potentials, open);
    }

    // Closed coils have to come after the open ones, because setCrossSectionVar clears the whole
    // area field. Only the space of the model's potential is used here; the solutions live in
    // local fields.
    for (std::size_t k = 0; k < closed.size(); ++k)
        closedCoilCrossSection(model, mesh, levels, *closed[k],
                               CoilHelper::placedTopology(*closed[k], *closedTopologies[k]),
                               model.getFieldsOf(*closed[k]).crossSection->getSpace());
}

} // namespace vornel::Electromagnetics::ExcitationCoil::CrossSectionHelper
