#pragma once
// Domain forms through libCEED: bilinear forms fully assembled into a sparse matrix of the
// space's local dofs, and value and gradient loads.
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class TimeStamp;
namespace Core::WeakForms {
struct CeedFormSpec;
struct CeedLinearFormSpec;
}
} // namespace vornel

namespace vornel::Core::WeakForms::FastIntegrators {

// The sum of the forms' matrices over the space's local dofs; y1 receives the Newton-residual
// forms times x1 and y2 the auxiliary-source forms times x2.
std::unique_ptr<mfem::SparseMatrix> assembleCeedForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedFormSpec> const& forms, mfem::Vector const& x1,
                                                      mfem::Vector& y1, mfem::Vector const& x2, mfem::Vector& y2);

// The local load vector (size fes.GetVSize()) of the sum of the value and gradient loads.
// The kernels fill one scalar field, so the space must be a scalar H1 space.
std::unique_ptr<mfem::Vector> assembleCeedLinearForms(mfem::FiniteElementSpace& fes, TimeStamp const& stamp,
                                                      std::vector<CeedLinearFormSpec> const& forms);

} // namespace vornel::Core::WeakForms::FastIntegrators
