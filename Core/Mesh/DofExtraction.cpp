#include "Core/Mesh/DofExtraction.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshIterators.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vornel {

namespace {

mfem::ParFiniteElementSpace& mutableSpace(mfem::ParFiniteElementSpace const& pfes)
{
    // The library's synchronisation and lookups are not const, though they change nothing we rely on.
    return const_cast<mfem::ParFiniteElementSpace&>(pfes);
}

// 0/1 marks over the local vector dofs of the marker's elements, or-ed over the processes.
mfem::Array<int> markVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker, bool vectorDofs)
{
    auto& space = mutableSpace(pfes);
    mfem::Array<int> marks(space.GetVSize());
    marks = 0;
    mfem::Array<int> dofs;
    MeshIteratorCell cells(*space.GetParMesh(), marker);
    for (int e : cells)
    {
        if (vectorDofs)
            space.GetElementVDofs(e, dofs);
        else
            space.GetElementDofs(e, dofs);
        for (int d : dofs) marks[mfem::FiniteElementSpace::DecodeDof(d)] = 1;
    }
    space.Synchronize(marks);
    return marks;
}

} // namespace

void DofExtraction::getEssentialTrueDofsVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                               mfem::Array<int>& ess_tdofs)
{
    auto const marks = markVolume(pfes, marker, true);
    std::vector<int> found;
    for (int d = 0; d < marks.Size(); ++d)
        if (marks[d])
            if (int const t = pfes.GetLocalTDofNumber(d); t >= 0) found.push_back(t);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    for (int t : found) ess_tdofs.Append(t);
}

std::unordered_set<int> DofExtraction::getVolumeDofs(mfem::ParFiniteElementSpace const& pfes, Marker const& marker)
{
    auto const marks = markVolume(pfes, marker, false);
    std::unordered_set<int> result;
    for (int d = 0; d < marks.Size(); ++d)
        if (marks[d]) result.insert(d);
    return result;
}

std::unordered_set<int> DofExtraction::getVolumeDofsComplement(mfem::ParFiniteElementSpace const& pfes,
                                                               Marker const& marker)
{
    auto& space = mutableSpace(pfes);
    // A cell's dofs on a face or an edge that a coarser neighbour's own face or edge covers
    // are no true dofs: the neighbour's dofs there carry them, on whichever process owns
    // those. They belong to the cell as much as its own, so the cell's dofs reach their true
    // dofs through the prolongation's pattern, not through the local numbering.
    mfem::Array<int> inside(space.GetVSize());
    inside = 0;
    mfem::Array<int> dofs;
    for (int e : MeshIteratorCell(*space.GetParMesh(), marker))
    {
        space.GetElementDofs(e, dofs);
        for (int d : dofs) inside[mfem::FiniteElementSpace::DecodeDof(d)] = 1;
    }
    mfem::Array<int> reached(space.GetTrueVSize());
    reached = 0;
    space.Dof_TrueDof_Matrix()->BooleanMultTranspose(1, inside.GetData(), 0, reached.GetData());
    std::unordered_set<int> result;
    for (int t = 0; t < reached.Size(); ++t)
        if (!reached[t]) result.insert(t);
    return result;
}

int DofExtraction::fixSingleDof(mfem::ParFiniteElementSpace const& pfes, Marker const& marker)
{
    auto& space = mutableSpace(pfes);
    auto const* P = space.GetProlongationMatrix();
    if (!P) throw std::runtime_error("No dof found inside the volume marker!");
    mfem::Vector v(P->Height()), w(P->Width());
    v = 0.0;
    mfem::Array<int> dofs;
    MeshIteratorCell cells(*space.GetParMesh(), marker);
    for (int e : cells)
    {
        space.GetElementDofs(e, dofs);
        for (int d : dofs) v(mfem::FiniteElementSpace::DecodeDof(d)) = 1.0;
    }
    P->MultTranspose(v, w);
    HYPRE_BigInt const first = space.GetMyTDofOffset();
    long long candidate = std::numeric_limits<int>::max();
    for (int j = 0; j < w.Size(); ++j)
        if (w(j) != 0.0)
        {
            candidate = static_cast<long long>(first) + j;
            break;
        }
    long long chosen = candidate;
    MPI_Allreduce(&candidate, &chosen, 1, MPI_LONG_LONG, MPI_MIN, space.GetComm());
    if (chosen == std::numeric_limits<int>::max()) throw std::runtime_error("No dof found inside the volume marker!");
    long long const local = chosen - static_cast<long long>(first);
    return local >= 0 && local < space.GetTrueVSize() ? static_cast<int>(local) : -1;
}

void DofExtraction::projectCoefficientVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                             mfem::Coefficient& coefficient, mfem::GridFunction& field)
{
    auto const volume = getVolumeDofs(pfes, marker);
    mfem::Array<int> dofs;
    for (int d : volume) dofs.Append(d);
    field.ProjectCoefficient(coefficient, dofs, 0);
}

} // namespace vornel
