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

// 1 on the owned true dofs that the field inside the marker's elements depends on, 0 elsewhere.
// On a nonconforming mesh a hanging dof of those elements is interpolated from master dofs
// that may belong to a coarser neighbour outside the marker (the bubble of its face, at
// order 2 and above) and to another process: holding or tying only the element dofs leaves
// the field there free to move with those masters. The interpolation weights may be
// negative, so that their plain sum could cancel; their magnitudes cannot.
mfem::Array<int> markTrueDofs(mfem::ParFiniteElementSpace const& pfes, Marker const& marker)
{
    auto& space = mutableSpace(pfes);
    mfem::Vector local(space.GetVSize());
    local = 0.0;
    mfem::Array<int> dofs;
    MeshIteratorCell cells(*space.GetParMesh(), marker);
    for (int e : cells)
    {
        space.GetElementVDofs(e, dofs);
        for (int d : dofs) local(mfem::FiniteElementSpace::DecodeDof(d)) = 1.0;
    }
    mfem::Vector owned(space.GetTrueVSize());
    space.Dof_TrueDof_Matrix()->AbsMultTranspose(1.0, local, 0.0, owned);
    mfem::Array<int> marks(owned.Size());
    for (int t = 0; t < owned.Size(); ++t) marks[t] = owned(t) > 0.0 ? 1 : 0;
    return marks;
}

} // namespace

void DofExtraction::getEssentialTrueDofsVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                               mfem::Array<int>& ess_tdofs)
{
    auto const marks = markTrueDofs(pfes, marker);
    for (int t = 0; t < marks.Size(); ++t)
        if (marks[t]) ess_tdofs.Append(t);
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
    // Masters outside the volume that its hanging dofs depend on belong to the volume.
    auto const volume = markTrueDofs(pfes, marker);
    std::unordered_set<int> result;
    mfem::Array<int> dofs;
    for (int e = 0; e < pfes.GetNE(); ++e)
    {
        pfes.GetElementDofs(e, dofs);
        for (int d : dofs)
            if (int const t = pfes.GetLocalTDofNumber(mfem::FiniteElementSpace::DecodeDof(d)); t >= 0 && !volume[t])
                result.insert(t);
    }
    return result;
}

int DofExtraction::fixSingleDof(mfem::ParFiniteElementSpace const& pfes, Marker const& marker)
{
    auto const marks = markTrueDofs(pfes, marker);
    HYPRE_BigInt const first = pfes.GetMyTDofOffset();
    long long candidate = std::numeric_limits<int>::max();
    for (int t = 0; t < marks.Size(); ++t)
        if (marks[t])
        {
            candidate = static_cast<long long>(first) + t;
            break;
        }
    long long chosen = candidate;
    MPI_Allreduce(&candidate, &chosen, 1, MPI_LONG_LONG, MPI_MIN, pfes.GetComm());
    if (chosen == std::numeric_limits<int>::max()) throw std::runtime_error("No dof found inside the volume marker!");
    long long const local = chosen - static_cast<long long>(first);
    return local >= 0 && local < pfes.GetTrueVSize() ? static_cast<int>(local) : -1;
}

void DofExtraction::projectCoefficientVolume(mfem::ParFiniteElementSpace const& pfes, Marker const& marker,
                                             mfem::Coefficient& coefficient, mfem::GridFunction& field)
{
    auto volume = getVolumeDofs(pfes, marker);
    // The masters of hanging dofs, owned here, that may lie outside the marker's elements:
    // the true values that the field's hanging dofs follow.
    auto const marks = markTrueDofs(pfes, marker);
    for (int d = 0; d < pfes.GetVSize(); ++d)
        if (int const t = pfes.GetLocalTDofNumber(d); t >= 0 && marks[t]) volume.insert(d);
    mfem::Array<int> dofs;
    for (int d : volume) dofs.Append(d);
    dofs.Sort();
    field.ProjectCoefficient(coefficient, dofs, 0);
}

} // namespace vornel
