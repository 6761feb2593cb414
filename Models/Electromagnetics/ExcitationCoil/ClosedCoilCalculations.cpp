#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"

#include "Core/Mesh/ConnectedComponents.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>
#include <vector>

namespace vornel::Electromagnetics::ExcitationCoil::ClosedCoilCalculations {

namespace {

template <typename Field>
Field field(Mesh const& mesh)
{
    return MeshFieldManager::get<Field>(mesh.getParMesh());
}

// One value per cell, apart from the cell field whose space it shares: the
// connected-component labelling overwrites it. The equilibration's every solve labels the
// coil's cells again, and building a space of its own each time cost more than the labelling.
struct CellScratch
{
    explicit CellScratch(MeshField const& cells) : values(cells.gf->ParFESpace()) {}
    mfem::ParGridFunction values;
};

} // namespace

RankIndex findPointIndex(Mesh const& mesh, FixedVector const& point, Marker const& coilMarker)
{
    auto& pmesh = *mesh.getParMesh();
    RankIndex index = RankIndex::Empty();
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
        if (MeshQuery::isPointInsideElement(pmesh, cell, point))
        {
            index.setIndex(cell);
            break;
        }
    index.reduce();
    if (!index.hasOwner()) throw std::runtime_error("Could not find point index");
    return index;
}

void markCutPlane(Mesh const& mesh, FixedVector const& planePoint, FixedVector const& planeNormal,
                  Marker const& coilMarker)
{
    auto& pmesh = *mesh.getParMesh();
    auto cut = field<VarClosedCoilCutMarker>(mesh);
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
        (*cut.gf)(cell) = MeshQuery::isElementCutByPlane(pmesh, cell, planePoint, planeNormal) ? 1.0 : 0.0;
}

void isolateAnchorPointCellSet(Mesh const& mesh, Marker const& coilMarker, RankIndex const& anchorCell)
{
    auto& pmesh = *mesh.getParMesh();
    auto cut = field<VarClosedCoilCutMarker>(mesh);
    CellScratch components(cut);
    components.values = *cut.gf;
    assign_connected_components(components.values);
    int anchor = -1;
    // Only the owner sees its anchor cell; the others must not be left in the next reduction.
    Parallel::agreeOnFailure("", [&] {
        if (!anchorCell.isOwner()) return;
        anchor = static_cast<int>(components.values(anchorCell.getIndex()));
        if (anchor == -1) throw std::runtime_error("The anchor point cell is not cut by the plane");
    });
    Parallel::GlobalMax(anchor);
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
        (*cut.gf)(cell) = static_cast<int>(components.values(cell)) == anchor ? 1.0 : 0.0;
}

void setupHatFunction(Mesh const& mesh, Marker const& coilMarker, FixedVector const& planePoint,
                      FixedVector const& planeNormal, GfCoilHatFunction& hat)
{
    auto& pmesh = *mesh.getParMesh();
    auto cut = field<VarClosedCoilCutMarker>(mesh);
    auto& values = hat.getGridFunction();
    auto& space = hat.getSpace();
    // The layer's gradient stands for the gradient of a function that jumps by one far from
    // the layer only if that function is continuous everywhere else. On a nonconforming mesh
    // a coarse cell of the layer may face finer cells beside it whose values it drives
    // through hanging vertices, and the plain side of the plane at those vertices would tear
    // the function there: the spurious jump acts as a source inside the coil and bends its
    // current. So the side is taken at the true vertices, carried to the hanging ones by the
    // space's own interpolation, and the layer becomes every cell where that function is not
    // constant, in the pieces that meet the cells the plane cuts at the anchor.
    mfem::ParGridFunction side(&space);
    for (int vertex = 0; vertex < pmesh.GetNV(); ++vertex)
    {
        double const* x = pmesh.GetVertex(vertex);
        FixedVector const position(x[0], x[1], pmesh.SpaceDimension() > 2 ? x[2] : 0.0);
        side(vertex) = MeshQuery::distanceToPlane(position, planePoint, planeNormal) > 0.0 ? 1.0 : 0.0;
    }
    {
        mfem::Vector owned(space.GetTrueVSize());
        side.ParallelProject(owned);
        side.Distribute(owned);
    }
    CellScratch changing(cut);
    changing.values = 0.0;
    mfem::Array<int> dofs;
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
    {
        space.GetElementDofs(cell, dofs);
        double low = 1.0, high = 0.0;
        for (int dof : dofs)
        {
            low = std::min(low, side(dof));
            high = std::max(high, side(dof));
        }
        if (high > low) changing.values(cell) = 1.0;
    }
    assign_connected_components(changing.values);
    int pieces = -1;
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
        pieces = std::max(pieces, static_cast<int>(changing.values(cell)));
    Parallel::GlobalMax(pieces);
    std::vector<int> kept(static_cast<std::size_t>(pieces + 1), 0);
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
        if ((*cut.gf)(cell) != 0.0 && changing.values(cell) >= 0.0)
            kept[static_cast<std::size_t>(changing.values(cell))] = 1;
    if (!kept.empty())
        MPI_Allreduce(MPI_IN_PLACE, kept.data(), static_cast<int>(kept.size()), MPI_INT, MPI_MAX, pmesh.GetComm());
    for (int cell : MeshIteratorCell(pmesh, coilMarker))
    {
        int const piece = static_cast<int>(changing.values(cell));
        bool const layer = piece >= 0 && kept[static_cast<std::size_t>(piece)] != 0;
        (*cut.gf)(cell) = layer ? 1.0 : 0.0;
        if (!layer) continue;
        space.GetElementDofs(cell, dofs);
        for (int dof : dofs) values(dof) = side(dof);
    }
}

double normalizeElectricCurrent(Mesh const& mesh, CoilSpecification const& coil, Marker const& coilMarker,
                                ExcitationCoilModel const& model)
{
    auto& pmesh = *mesh.getParMesh();
    CffCoilUnitCurrentDensity::CffEngine unit(model, &coil);
    CffCoilHatOneSidedFunction::CffEngine hat(model, &coil);
    auto const& space = model.getFeSpace();
    // sums[1] is the largest current the cut could carry, the scale a vanishing one is judged by.
    double sums[2] = {0.0, 0.0};
    double& sum = sums[0];
    Parallel::agreeOnFailure("", [&] {
        FixedVector J, G;
        mfem::IsoparametricTransformation T;
        for (int cell : MeshIteratorCell(pmesh, coilMarker))
        {
            auto const& element = *space.GetFE(cell);
            pmesh.GetElementTransformation(cell, &T);
            // The hat's gradient varies inside a cell the plane crosses aslant, or one whose hanging
            // vertices sit between its sides, and a rule of the potential's order alone misses
            // part of the current there: the rule takes the hat's order and the geometry's too.
            auto const& rule = mfem::IntRules.Get(element.GetGeomType(), element.GetOrder() + 1 + T.OrderW());
            for (int k = 0; k < rule.GetNPoints(); ++k)
            {
                auto const& ip = rule.IntPoint(k);
                T.SetIntPoint(&ip);
                unit.evaluate(J, T, ip);
                hat.evaluate(G, T, ip);
                sum += ip.weight * T.Weight() * (J * G);
                sums[1] += ip.weight * std::abs(T.Weight()) * J.Norml2() * G.Norml2();
            }
        }
    });
    Parallel::AllReduce(sums, 2);
    // Every process holds the same sums, so all of them refuse alike: a loop that the plane
    // does not sever carries no net current through it, and normalising by that would give
    // nonsense rather than a unit current.
    if (!std::isfinite(sum) || !(std::abs(sum) > 1e-3 * sums[1]))
        throw std::runtime_error(std::format("Closed coil '{}' carries a current of {} through its cut, which cannot "
                                             "be normalised; check that its Center lies inside the conductor and its "
                                             "Direction runs along it.",
                                             coil.getName(), sum));
    if (auto const* stranded = dynamic_cast<CoilTypeStranded const*>(&coil.getType()))
        sum /= static_cast<double>(stranded->getNumberOfTurns());
    return sum;
}

void assignCoilGroups(Mesh const& mesh, std::vector<std::shared_ptr<CoilSpecification>> const& coils)
{
    auto& pmesh = *mesh.getParMesh();
    auto groups = field<VarCoilGroup>(mesh);
    auto signs = field<VarCoilDirectionSign>(mesh);
    *groups.gf = -1.0;
    *signs.gf = 1.0;
    CellScratch pieces(groups);
    for (auto const& coil : coils)
    {
        pieces.values = 0.0;
        for (int cell : MeshIteratorCell(pmesh, coil->getMarker())) pieces.values(cell) = 1.0;
        assign_connected_components(pieces.values);
        int largest = -1;
        for (int cell : MeshIteratorCell(pmesh, coil->getMarker()))
        {
            int const piece = static_cast<int>(pieces.values(cell));
            (*groups.gf)(cell) = piece;
            largest = std::max(largest, piece);
        }
        Parallel::GlobalMax(largest);
        std::vector<int> ids;
        for (int id = 0; id <= largest; ++id) ids.push_back(id);
        coil->setGroupIds(ids);
        Marker const& reversed = coil->getReverseDirection();
        if (reversed.isEmpty()) continue;

        std::vector<double> flag(static_cast<std::size_t>(largest + 1), 0.0);
        // A split piece is seen by the process that holds both kinds of its cells only.
        Parallel::agreeOnFailure("", [&] {
            for (int cell : MeshIteratorCell(pmesh, coil->getMarker()))
            {
                auto const piece = static_cast<std::size_t>(pieces.values(cell));
                double const wanted = reversed.contains(pmesh.GetAttribute(cell)) ? -1.0 : 1.0;
                if (flag[piece] == 0.0)
                    flag[piece] = wanted;
                else if (flag[piece] != wanted)
                    throw std::runtime_error(std::format(
                        "Coil '{}': reverse_direction marker splits coil group {} between reversed and non-reversed "
                        "cells. The flag must be uniform inside each disjoint piece — either include the whole piece "
                        "in the marker or none of it.",
                        coil->getName(), piece));
            }
        });
        for (std::size_t k = 0; k < flag.size(); ++k)
        {
            double hi = flag[k], lo = flag[k];
            Parallel::GlobalMax(hi);
            Parallel::GlobalMin(lo);
            if (hi == 1.0 && lo == -1.0)
                throw std::runtime_error(std::format(
                    "Coil '{}': reverse_direction marker disagrees across MPI ranks for coil group {}.",
                    coil->getName(), k));
            flag[k] = lo == -1.0 ? -1.0 : 1.0;
        }
        for (int cell : MeshIteratorCell(pmesh, coil->getMarker()))
            (*signs.gf)(cell) = flag[static_cast<std::size_t>(pieces.values(cell))];
    }
}

} // namespace vornel::Electromagnetics::ExcitationCoil::ClosedCoilCalculations
