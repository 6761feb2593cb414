#pragma once
// Holding a scalar field at a user function's values on a condition's marker.
#include "Core/MFEM/Forward.hpp"

#include <string_view>

namespace vornel {
class ConditionTrait;
class GfVariable;
class Marker;
} // namespace vornel

namespace vornel::Models {

// The true dofs of `variable` that `marker` holds (those inside a volume marker, or on a
// boundary marker's faces), with `function` projected on them. The projection communicates
// with the neighbouring processes, so a failure of the function is kept until every process
// has completed it, then raised on all of them together; `elsewhere` is what the processes
// where it did not fail report.
mfem::Array<int> holdValues(GfVariable& variable, Marker const& marker, mfem::Coefficient const& function,
                            std::string_view elsewhere);

// On a nonconforming mesh, makes `variable` a member of its space again after values were
// written into its local dofs: every hanging dof follows its masters. A projection writes
// the hanging dofs it meets and leaves those whose masters it changed; the residual of a
// field outside the space would be solved for as if it were a load. Collective.
void conformToTrueDofs(GfVariable& variable);

// Whether `condition` fixes the field inside a volume: every dof of the volume's elements is
// essential, their interiors' included, which a statically condensed system would recompute
// from the element equations instead of holding (order 2 and above).
bool holdsVolume(ConditionTrait const& condition);

} // namespace vornel::Models
