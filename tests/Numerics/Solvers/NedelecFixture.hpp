#pragma once
// curl curl E + E = f on the unit cube with E = (sin πy, sin πz, sin πx), whose
// divergence is zero, so f = (π² + 1) E; tangential E is prescribed on the boundary.
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>

namespace vornel::test {

inline void exactField(mfem::Vector const& p, mfem::Vector& e)
{
    e.SetSize(3);
    e(0) = std::sin(M_PI * p(1));
    e(1) = std::sin(M_PI * p(2));
    e(2) = std::sin(M_PI * p(0));
}

inline void sourceField(mfem::Vector const& p, mfem::Vector& f)
{
    exactField(p, f);
    f *= M_PI * M_PI + 1.0;
}

struct NedelecProblem
{
    NedelecProblem(int elementsPerSide, int order, double massCoefficient = 1.0)
        : mass(massCoefficient)
    {
        mfem::Mesh serial =
            mfem::Mesh::MakeCartesian3D(elementsPerSide, elementsPerSide, elementsPerSide, mfem::Element::HEXAHEDRON);
        mesh = std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
        collection = std::make_unique<mfem::ND_FECollection>(order, 3);
        space = std::make_unique<mfem::ParFiniteElementSpace>(mesh.get(), collection.get());
        variable = std::make_unique<GfVariable>(*space);

        mfem::Array<int> boundary(mesh->bdr_attributes.Max());
        boundary = 1;
        space->GetEssentialTrueDofs(boundary, essentialTrueDofs);

        a = std::make_unique<mfem::ParBilinearForm>(space.get());
        a->AddDomainIntegrator(new mfem::CurlCurlIntegrator);
        a->AddDomainIntegrator(new mfem::VectorFEMassIntegrator(mass));
        a->Assemble();
        a->Finalize();
        mfem::VectorFunctionCoefficient source(3, sourceField);
        b = std::make_unique<mfem::ParLinearForm>(space.get());
        b->AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(source));
        b->Assemble();

        mfem::VectorFunctionCoefficient exact(3, exactField);
        variable->getGridFunction() = 0.0;
        variable->getGridFunction().ProjectBdrCoefficientTangent(exact, boundary);
    }

    // The eliminated system, for solves driven by the test itself.
    void form(mfem::HypreParMatrix& A, mfem::Vector& X, mfem::Vector& B)
    {
        a->FormLinearSystem(essentialTrueDofs, variable->getGridFunction(), *b, A, X, B);
    }

    double l2Error() const
    {
        mfem::VectorFunctionCoefficient exact(3, exactField);
        return variable->getGridFunction().ComputeL2Error(exact);
    }

    mfem::ConstantCoefficient mass;
    std::unique_ptr<mfem::ParMesh> mesh;
    std::unique_ptr<mfem::FiniteElementCollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<GfVariable> variable;
    mfem::Array<int> essentialTrueDofs;
    std::unique_ptr<mfem::ParBilinearForm> a;
    std::unique_ptr<mfem::ParLinearForm> b;
};

// PCG iterations to a 1e-10 relative residual with `ams` as preconditioner, from a zero
// initial guess.
inline int pcgIterations(mfem::HypreParMatrix& A, mfem::Vector& X, mfem::Vector const& B, mfem::HypreSolver& ams)
{
    mfem::HyprePCG pcg(A);
    pcg.SetTol(1e-10);
    pcg.SetMaxIter(200);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(ams);
    X = 0.0;
    pcg.Mult(B, X);
    int iterations = 0;
    pcg.GetNumIterations(iterations);
    return iterations;
}

} // namespace vornel::test
