#pragma once
// Holding a scalar field at a user function's values on a condition's marker.
#include "Core/MFEM/Forward.hpp"

#include <string_view>

namespace vornel {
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

} // namespace vornel::Models
