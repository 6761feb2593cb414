#include "Core/Mesh/SubDomainTransfer.hpp"

#include "Core/Mesh/Marker.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <stdexcept>

namespace vornel {

SubDomainTransfer::SubDomainTransfer(mfem::ParMesh const& oldMesh, mfem::ParMesh& newMesh, Marker const& replaced,
                                     std::unordered_map<int, int> const& elementMap)
{
    // The global numbering is built collectively on first use; ask both meshes here, on
    // every process, before the loop below in which processes ask different numbers of
    // times.
    newMesh.GetGlobalElementNum(0);
    oldMesh.GetGlobalElementNum(0);

    pairs_.reserve(static_cast<std::size_t>(oldMesh.GetNE()));
    for (int i = 0; i < oldMesh.GetNE(); ++i)
    {
        if (replaced.contains(oldMesh.GetAttribute(i), oldMesh)) continue;
        auto const global = oldMesh.GetGlobalElementNum(i);
        auto it = elementMap.find(static_cast<int>(global));
        if (it == elementMap.end()) continue;
        int const j = newMesh.GetLocalElementNum(it->second);
        if (j < 0) continue;
        pairs_.emplace_back(i, j);
    }
}

void SubDomainTransfer::Transfer(mfem::ParGridFunction const& from, mfem::ParGridFunction& to) const
{
    auto const& fromSpace = *from.ParFESpace();
    auto& toSpace = *to.ParFESpace();

    to = 0.0;
    mfem::Array<int> tally(to.Size());
    tally = 0;

    mfem::Array<int> oldDofs;
    mfem::Array<int> newDofs;
    mfem::DofTransformation oldTransformation;
    mfem::DofTransformation newTransformation;
    mfem::Vector values;
    int mismatch = 0;
    for (auto const& [i, j] : pairs_)
    {
        fromSpace.GetElementVDofs(i, oldDofs, oldTransformation);
        toSpace.GetElementVDofs(j, newDofs, newTransformation);
        if (oldDofs.Size() != newDofs.Size())
        {
            mismatch = 1;
            break;
        }
        // A surviving element keeps its vertices in their order, so its values in the
        // reference element are the same on both meshes; the global dofs of its faces need
        // not be: a face's numbering follows whichever element the library met first,
        // which the remeshing changes. Higher-order edge elements on tetrahedra carry face
        // dofs whose global values depend on it, hence the library's transformations.
        from.GetSubVector(oldDofs, values);
        if (oldTransformation.GetDofTransformation()) oldTransformation.InvTransformPrimal(values);
        if (newTransformation.GetDofTransformation()) newTransformation.TransformPrimal(values);
        to.SetSubVector(newDofs, values);
        for (int dof : newDofs) tally[mfem::FiniteElementSpace::DecodeDof(dof)] = 1;
    }

    // Processes without surviving elements cannot see a mismatch; all of them must stop
    // before the exchanges below.
    int anyMismatch = 0;
    MPI_Allreduce(&mismatch, &anyMismatch, 1, MPI_INT, MPI_MAX, toSpace.GetComm());
    if (anyMismatch)
        throw std::runtime_error(
            "SubDomainTransfer: element vdof size mismatch between the old and the new space (different order or "
            "type, or an element map that pairs different element types).");

    // How many processes wrote each degree of freedom, the same on every sharer.
    auto& groups = toSpace.GroupComm();
    groups.Reduce<int>(tally.GetData(), mfem::GroupCommunicator::Sum<int>);
    groups.Bcast<int>(tally.GetData());

    // An owner that wrote nothing (or exactly 0) takes the mean of the sharers' values.
    mfem::SparseMatrix const* restriction = toSpace.GetRestrictionMatrix();
    mfem::HypreParMatrix const* prolongation = toSpace.Dof_TrueDof_Matrix();
    int const trueSize = toSpace.GetTrueVSize();

    mfem::Vector owned(trueSize);
    restriction->Mult(to, owned);
    mfem::Vector sums(trueSize);
    prolongation->MultTranspose(to, sums);
    mfem::Vector tallyValues(to.Size());
    for (int k = 0; k < to.Size(); ++k) tallyValues(k) = tally[k];
    mfem::Vector counts(trueSize);
    restriction->Mult(tallyValues, counts);

    for (int k = 0; k < trueSize; ++k)
        if (owned(k) == 0.0 && counts(k) > 0.5) owned(k) = sums(k) / counts(k);

    prolongation->Mult(owned, to);
}

} // namespace vornel
