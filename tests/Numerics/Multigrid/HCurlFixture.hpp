#pragma once
// Curl-curl plus mass on a Nedelec space of the unit cube, tangential field fixed on the
// whole boundary, with the p-hierarchy of the space built on it.
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Numerics/Multigrid/HCurlHierarchy.hpp"
#include "Numerics/Multigrid/PMultigridSolver.hpp"
#include "Numerics/Solvers/Mumps.hpp"

#include <mfem.hpp>

#include <memory>

namespace vornel::test {

struct HCurlProblem
{
    HCurlProblem(int elementsPerSide, int order)
    {
        // The builder leaves starting the fast integrators to its caller, as the model does.
        Core::WeakForms::FastIntegrators::ensureInitialized();
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(elementsPerSide, elementsPerSide, elementsPerSide,
                                                        mfem::Element::HEXAHEDRON);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        space = std::make_unique<FeSpaceHCurl>(mesh.get(), order, 3, 1, mfem::Ordering::byNODES);
        hierarchy = std::make_unique<Multigrid::FeSpaceHCurlHierarchy>(*mesh, order, *space);
    }

    // The essential true dofs of level `level`.
    mfem::Array<int> essential(int level) const
    {
        mfem::Array<int> boundary(mesh->bdr_attributes.Max());
        boundary = 1;
        mfem::Array<int> dofs;
        hierarchy->space(level).GetEssentialTrueDofs(boundary, dofs);
        return dofs;
    }

    Multigrid::PMultigridHierarchy build() const
    {
        Multigrid::MatrixFreeHierarchyBuilder builder(*hierarchy, [this](int level) { return essential(level); });
        return builder.build({1.0}, {1.0}, TimeStamp());
    }

    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<FeSpaceHCurl> space;
    std::unique_ptr<Multigrid::FeSpaceHCurlHierarchy> hierarchy;
};

// Conjugate-gradient iterations to a 1e-8 relative residual for a right-hand side of ones
// (zero on the essential dofs), preconditioned by one V-cycle over the orders with
// Chebyshev order 2 and MUMPS on order 1. The benchmark of the H(curl) iteration counts
// prints the same figure.
inline int pMultigridPcgIterations(HCurlProblem const& problem)
{
    auto record = problem.build();
    // The level operators are shared: the finest one serves the Krylov solve.
    auto const fine = record.levelOperators.back();
    Multigrid::PMultigridSolver pmg(
        *problem.hierarchy,
        [](mfem::HypreParMatrix& A) {
            auto solver = std::make_shared<Numerics::MumpsSolver>(A.GetComm(), Numerics::DirectMatrixType::Unsymmetric);
            solver->SetOperator(A);
            return std::shared_ptr<mfem::Solver>(solver);
        },
        2, 1);
    pmg.setHierarchy(std::move(record));
    mfem::Vector b(fine->Height());
    b = 1.0;
    for (int i : problem.essential(problem.hierarchy->p_max() - 1)) b(i) = 0.0;
    mfem::Vector x(b.Size());
    x = 0.0;
    mfem::CGSolver cg(MPI_COMM_WORLD);
    cg.SetOperator(*fine);
    cg.SetPreconditioner(pmg);
    cg.SetRelTol(1e-8);
    cg.SetMaxIter(200);
    cg.Mult(b, x);
    return cg.GetConverged() ? cg.GetNumIterations() : -1;
}

inline double globalDot(mfem::Vector const& a, mfem::Vector const& b)
{
    double local = a * b;
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return local;
}

} // namespace vornel::test
