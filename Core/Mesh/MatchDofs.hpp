#pragma once
// Puts the degrees of freedom of two boundary elements into correspondence when one is
// the image of the other under a rigid transform (matching and periodic interfaces).
// Dof indices carry the library's orientation sign: −1−k is dof k with sign −1.
#include "Core/Types/RigidTransform.hpp"

#include <linalg/densemat.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

struct MatchDofsHelper
{
    using RigidTransform = Types::RigidTransform;

    // Interior dofs of two matched faces and the relation u0 = matrix·u1 between them.
    struct FaceBlock
    {
        std::vector<int> dofs0;
        std::vector<int> dofs1;
        mfem::DenseMatrix matrix;
    };

    // Reorders `dofs1` (of boundary element be1) so that entry i corresponds to entry i
    // of `dofs0` (of be0), adjusting orientation signs of edge dofs. `tol` is relative to
    // the size of the side-0 element, with itself as the floor.
    static void matchDofs(mfem::Array<int>& dofs0, mfem::Array<int>& dofs1, mfem::FiniteElementSpace const& fes,
                          int be0, int be1, RigidTransform const& T, double tol);

    // The interior vector dofs of the two faces, when they have any.
    static std::optional<FaceBlock> matchFaceDofBlock(mfem::FiniteElementSpace const& fes, int be0, int be1,
                                                      RigidTransform const& T);
};

// (local true dof of the decoded dof or −1 when not owned here, orientation sign).
std::pair<int, double> get_local_dof(mfem::ParFiniteElementSpace const& pfes, int dof);

} // namespace vornel
