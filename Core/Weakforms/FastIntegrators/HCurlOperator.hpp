#pragma once
// The matrix-free 3D H(curl) operator (curl-curl plus mass) on the local dofs of a space,
// its assembly into local and parallel matrices, and its exact true-dof diagonal.
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class TimeStamp;
namespace Core::WeakForms {
struct CeedFormSpec;
}
} // namespace vornel

namespace vornel::Core::WeakForms::FastIntegrators {

struct MaterialCoefficient;

// curl-curl(curlCoefficient) + mass(massCoefficient) on a 3D H(curl) space, of height and
// width fes.GetVSize(). A null curl coefficient is the unit tensor; a null mass coefficient
// leaves the mass term out; includeCurlCurl false leaves the curl-curl term out. A
// coefficient must give a material to every element attribute of the mesh.
std::unique_ptr<mfem::Operator> buildHcurlOperator(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                   MaterialCoefficient const* curlCoefficient,
                                                   MaterialCoefficient const* massCoefficient, bool includeCurlCurl);

// The sum of CurlCurl, Mass (H(curl) space) and Diffusion (H1 space) forms. The libCEED
// operators are kept with the space's set-up, so a rebuild with forms of the same kinds only
// refreshes the coefficient values once the previous operator from them is gone. With
// `keep` false they belong to the returned operator alone and die with it: for an operator
// built only to take its diagonal, whose assembly data would otherwise stay in the set-up.
std::unique_ptr<mfem::Operator> buildHcurlOperatorFromForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                            std::vector<CeedFormSpec> const& forms,
                                                            bool keep = true);

// output = mass(coefficient) input on local vectors.
void hcurlMassApplyLocal(mfem::FiniteElementSpace& fes, TimeStamp const& stamp, MaterialCoefficient const& coefficient,
                         mfem::Vector const& input, mfem::Vector& output);

std::unique_ptr<mfem::SparseMatrix> hcurlFullAssembleLocal(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                           MaterialCoefficient const* curlCoefficient,
                                                           MaterialCoefficient const* massCoefficient,
                                                           bool includeCurlCurl);

// P^T A P of a CeedOp or ParallelCeedOp on a parallel space.
std::unique_ptr<mfem::HypreParMatrix> assembleHcurlOperator(mfem::Operator const& op, mfem::FiniteElementSpace& fes);

// diag = the diagonal of P^T A P on the true dofs this rank owns, without forming the
// product. Collective over the prolongation's communicator.
void assembleHcurlTrueDiagonal(mfem::Operator const& op, mfem::HypreParMatrix const& prolongation,
                               mfem::Vector& diag);

} // namespace vornel::Core::WeakForms::FastIntegrators
