#pragma once
// The penalty factor κ of the symmetric interior-penalty method for a mesh and an order.
#include "Core/MFEM/Forward.hpp"

namespace vornel {

// κ for the library's interior-penalty face terms, which weigh the jump on a face by
// κ ε |J_F| / |J_K| (averaged over the two sides inside): the pointwise ratio of face to
// element Jacobians is the face-area / volume ratio A_F / V_K up to the reference shapes.
// κ supplies the rest of the usual coercivity bound, the largest over the element shapes
// of any process:
//
//   κ = n_f / 2 · C_tr(p) · r · s,
//
// with C_tr the inverse trace constant of the shape, ||v||²_F ≤ C_tr A_F / V_K ||v||²_K:
// (p+1)(p+d)/d on simplices and (p+1)² on tensor-product shapes (the one-dimensional
// bound in the face-normal direction); n_f the number of faces of the shape, which
// share the element's stiffness in the bound; and r the ratio of reference volume to
// reference face measure that turns |J_F| / |J_K| into A_F / V_K (d on simplices, 1 on
// squares and cubes, 2 on the square faces of prisms); s the spread max |J| / min |J|
// inside the element, 1 on affine elements, since the pointwise ratio at the face holds
// against the element's mass only where |J| is as large as there. Collective.
double interiorPenalty(mfem::ParMesh const& mesh, int order);

} // namespace vornel
