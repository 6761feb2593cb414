#pragma once
// Solution fields moved by the mesh-change machinery, and checks on their values.
#include "Core/Weakforms/GfVariable.hpp"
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

// A solution field with short handles on its values and policy.
class TestField : public GfVariable
{
  public:
    explicit TestField(mfem::ParFiniteElementSpace* space) : GfVariable(*space) {}

    void project(double (*f)(mfem::Vector const&))
    {
        mfem::FunctionCoefficient c(f);
        gf->ProjectCoefficient(c);
    }

    mfem::ParGridFunction* const gf = &getGridFunction();
    MeshChangeFieldPolicy& policy = meshChangePolicy();
};

} // namespace vornel::test
