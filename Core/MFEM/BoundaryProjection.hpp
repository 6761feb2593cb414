#pragma once
// Values held on boundary faces. The library projects a boundary function on the dofs of the
// boundary elements (and of hidden boundary edges). On a nonconforming mesh a boundary face
// inside the mesh whose one side was refined is held by its fine pieces, the slave faces; the
// master face's own dofs, from which the slaves' values are interpolated, belong to no
// boundary element and keep whatever they held, so at order 2 and above the held values are
// wrong all over such a face. These calls project there as well.

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// As mfem::GridFunction::ProjectBdrCoefficient, master faces included.
void projectBdrCoefficient(mfem::GridFunction& field, mfem::Coefficient& value, mfem::Array<int> const& attributes);

// As mfem::GridFunction::ProjectBdrCoefficientTangent, master faces included.
void projectBdrCoefficientTangent(mfem::GridFunction& field, mfem::VectorCoefficient& value,
                                  mfem::Array<int> const& attributes);

} // namespace vornel
