#pragma once
// A stand-in for a model's solution field, moved by the mesh-change machinery.
#include "Core/Mesh/MeshChange.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <memory>

namespace vornel::test {

inline double linear(mfem::Vector const& x)
{
    return 1.0 + x(0) + 2.0 * x(1) + 3.0 * x(2);
}

// Largest absolute entry over all processes.
inline double maxAbs(mfem::Vector const& v)
{
    double local = v.Normlinf();
    double global = 0.0;
    MPI_Allreduce(&local, &global, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global;
}

// A real (or, with `complex`, a field without a real grid function) solution field.
class TestField : public MeshManagedField
{
  public:
    explicit TestField(mfem::ParFiniteElementSpace* space) : space_(space), gf(std::make_unique<mfem::ParGridFunction>(space))
    {
        *gf = 0.0;
    }
    mfem::ParFiniteElementSpace* meshManagedSpace() override { return space_; }
    void meshManagedUpdate() override { gf->Update(); }
    void meshManagedZero() override { *gf = 0.0; }
    mfem::ParGridFunction* meshManagedRealGridFunction() override { return complex ? nullptr : gf.get(); }
    MeshChangeFieldPolicy& meshChangePolicy() override { return policy; }
    void Update() { gf->Update(); }

    void project(double (*f)(mfem::Vector const&))
    {
        mfem::FunctionCoefficient c(f);
        gf->ProjectCoefficient(c);
    }

    mfem::ParFiniteElementSpace* space_;
    std::unique_ptr<mfem::ParGridFunction> gf;
    MeshChangeFieldPolicy policy;
    bool complex = false;
};

} // namespace vornel::test
