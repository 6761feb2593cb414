#pragma once
// A 3D Poisson problem on the unit cube whose exact solution is linear, so that order-1
// elements reproduce it up to the solver's tolerance: -Δu = 0 with u = 1 + x + 2y + 3z
// prescribed on the whole boundary.
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

#include <memory>

namespace vornel::test {

inline double exactPotential(mfem::Vector const& p)
{
    return 1.0 + p(0) + 2.0 * p(1) + 3.0 * p(2);
}

struct PoissonProblem
{
    // `hangingNodes` refines the first element non-conformingly.
    explicit PoissonProblem(int elementsPerSide, int order = 1, bool condensed = false, bool hangingNodes = false)
    {
        mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(elementsPerSide, elementsPerSide, elementsPerSide,
                                                        mfem::Element::HEXAHEDRON);
        if (hangingNodes)
        {
            serial.EnsureNCMesh();
            mfem::Array<int> first({0});
            serial.GeneralRefinement(first);
        }
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        collection = std::make_unique<mfem::H1_FECollection>(order, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), collection.get());
        variable = std::make_unique<GfVariable>(*space);

        mfem::Array<int> boundary(mesh->bdr_attributes.Max());
        boundary = 1;
        space->GetEssentialTrueDofs(boundary, essentialTrueDofs);

        a = std::make_unique<mfem::ParBilinearForm>(space.get());
        a->AddDomainIntegrator(new mfem::DiffusionIntegrator);
        if (condensed) a->EnableStaticCondensation();
        a->Assemble();
        a->Finalize();
        b = std::make_unique<mfem::ParLinearForm>(space.get());
        *b = 0.0;
        prescribeBoundary();
    }

    // Writes the exact values into the variable; the solve keeps them on the boundary.
    void prescribeBoundary()
    {
        mfem::FunctionCoefficient exact(exactPotential);
        variable->getGridFunction().ProjectCoefficient(exact);
        // Interior values must come from the solve, not from the projection.
        mfem::Vector trueValues(space->GetTrueVSize());
        variable->getGridFunction().GetTrueDofs(trueValues);
        mfem::Vector kept(trueValues);
        trueValues = 0.0;
        for (int d : essentialTrueDofs) trueValues(d) = kept(d);
        variable->getGridFunction().SetFromTrueDofs(trueValues);
    }

    // Largest deviation from the exact solution at the nodes, over all processes.
    double maxError() const
    {
        mfem::FunctionCoefficient exact(exactPotential);
        mfem::ParGridFunction reference(space.get());
        reference.ProjectCoefficient(exact);
        double local = 0.0;
        for (int i = 0; i < reference.Size(); ++i)
        {
            local = std::max(local, std::abs(reference(i) - variable->getGridFunction()(i)));
        }
        double global = 0.0;
        MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        return global;
    }

    // The local true-dof values of the solution.
    mfem::Vector trueSolution() const
    {
        mfem::Vector values(space->GetTrueVSize());
        variable->getGridFunction().GetTrueDofs(values);
        return values;
    }

    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::H1_FECollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<GfVariable> variable;
    mfem::Array<int> essentialTrueDofs;
    std::unique_ptr<mfem::ParBilinearForm> a;
    std::unique_ptr<mfem::ParLinearForm> b;
};

// Block-diagonal parallel matrix from each process's local square block.
inline std::unique_ptr<mfem::HypreParMatrix> blockDiagonal(mfem::SparseMatrix& local)
{
    HYPRE_BigInt rows = local.Height();
    HYPRE_BigInt offset = 0;
    MPI_Exscan(&rows, &offset, 1, HYPRE_MPI_BIG_INT, MPI_SUM, MPI_COMM_WORLD);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) offset = 0;
    HYPRE_BigInt global = 0;
    MPI_Allreduce(&rows, &global, 1, HYPRE_MPI_BIG_INT, MPI_SUM, MPI_COMM_WORLD);
    HYPRE_BigInt starts[2] = {offset, offset + rows};
    auto matrix = std::make_unique<mfem::HypreParMatrix>(MPI_COMM_WORLD, global, starts, &local);
    // The wrapper does not own the local block; a deep copy lets the caller drop it.
    return std::make_unique<mfem::HypreParMatrix>(*matrix);
}

} // namespace vornel::test
