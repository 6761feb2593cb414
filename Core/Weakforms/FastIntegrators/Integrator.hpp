#pragma once
// Geometry factors and the construction of libCEED operators from point-kernel descriptions.
#include <ceed.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

// Field evaluation modes, combined as bits; trial fields are named u, test fields v.
struct EvalMode
{
    static constexpr std::uint32_t Weight = 1;
    static constexpr std::uint32_t None = 2;
    static constexpr std::uint32_t Interp = 4;
    static constexpr std::uint32_t Grad = 8;
    static constexpr std::uint32_t Div = 16;
    static constexpr std::uint32_t Curl = 32;
};

struct CeedQFunctionInfo
{
    CeedQFunctionUser qfunction = nullptr;
    std::string source; // "qfunctions/<dir>/<file>_qf.h:<function>", relative to the kernel root
    std::uint32_t trial_ops = 0;
    std::uint32_t test_ops = 0;
    bool use_qdata = false;
    CeedVector coeff = nullptr;                     // per-point coefficient values, or none
    CeedElemRestriction coeff_restriction = nullptr; // element size = points, read without a basis
};

void assembleCeedGeometryData(Ceed ceed, CeedElemRestriction mesh_restr, CeedBasis mesh_basis, CeedVector mesh_nodes,
                              CeedElemRestriction attr_restr, CeedBasis attr_basis, CeedVector attr_values,
                              CeedVector geom_data, CeedElemRestriction geom_data_restr);

int ceedGeometryDataGetSpaceDimension(CeedElemRestriction geom_data_restr, CeedInt const dim, CeedInt* space_dim);

// The operator is ready on return and owned by the caller.
void assembleCeedOperator(CeedQFunctionInfo const& info, void* ctx, std::size_t const ctx_size, Ceed ceed,
                          CeedElemRestriction trial_restr, CeedElemRestriction test_restr, CeedBasis trial_basis,
                          CeedBasis test_basis, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                          CeedOperator* op);

void assembleCeedInterpolator(Ceed ceed, CeedElemRestriction restr_a, CeedElemRestriction restr_b, CeedBasis basis,
                              CeedOperator* op, CeedOperator* op_t);

// The active fields of an operation set, in declaration order: None, Interp, Grad, Div, Curl
// (Weight is not a field). Form kernels and the two-stage apply kernels rely on this order.
std::vector<CeedInt> activeFieldSizes(std::uint32_t ops, Ceed ceed, CeedBasis basis);
void addQFunctionActiveInputs(std::uint32_t ops, Ceed ceed, CeedBasis basis, CeedQFunction qf, char const* name);
void addQFunctionActiveOutputs(std::uint32_t ops, Ceed ceed, CeedBasis basis, CeedQFunction qf, char const* name);
void addOperatorActiveFields(std::uint32_t ops, Ceed ceed, CeedElemRestriction restr, CeedBasis basis, CeedOperator op,
                             char const* name, CeedVector v);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
