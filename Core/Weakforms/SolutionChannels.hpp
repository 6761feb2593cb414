#pragma once
// The marked part of a main bilinear form applied to a solution, shared by the real and
// the complex managers' solution channels.
namespace mfem {
class ParBilinearForm;
class Vector;
} // namespace mfem

namespace vornel::WeakFormManager_detail {

// out += scale * A_marked solution, where A_marked holds the integrators of `main` that
// carry the Newton-residual mark (`newton`) or the auxiliary-source mark. `solution` and
// `out` are local vectors of the form's space. Collective when the form has interior-face
// integrators. False, with `out` untouched, when no integrator carries the mark.
bool addMarkedProduct(mfem::ParBilinearForm& main, bool newton, mfem::Vector const& solution, mfem::Vector& out,
                      double scale = 1.0);

} // namespace vornel::WeakFormManager_detail
