#pragma once
// The choice of a point kernel for a domain form: by operator kind and coefficient rank, and
// the refusal of what no kernel serves, made before any coefficient is sampled.
#include "Core/Weakforms/FastIntegrators/Integrator.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::internal {

// The kernel of a form of this kind whose coefficient has ncomp components (1 scalar, 3
// vector, 9 matrix).
ceed::CeedQFunctionInfo qfunctionFor(CeedOperatorKind kind, int ncomp);

// Each kernel reads a fixed number of components, so a space of another kind would be read
// out of shape; such spaces are refused by name before any operator exists.
void checkSpaceServed(mfem::FiniteElementSpace const& fes, CeedOperatorKind kind, ceed::CeedQFunctionInfo const& info);

// The curl-curl, mass and diffusion kernels read a scalar or a full tensor: a vector
// coefficient (a diagonal tensor) would be cut to its first component, so it is refused,
// naming the form and the assembler.
void checkCoefficientServed(CeedFormSpec const& form, char const* assembler);

} // namespace vornel::Core::WeakForms::FastIntegrators::internal
