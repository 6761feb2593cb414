#pragma once
// A boundary element's point seen from a volume element beside it. Material properties
// belong to volume elements: on a boundary face they are read from the adjacent volume
// element that lies inside the model, never through the boundary attribute.
#include <functional>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// When `boundary` is a boundary-element transformation at its current point, calls
// `evaluate` with the transformation of the adjacent volume element whose attribute
// satisfies `inside` (the face's first element when both or neither do) and the same
// physical point in that element's reference coordinates, set on it, and returns true.
// Returns false, calling nothing, for any other transformation. Thread-safe: it works on
// its own transformation and only the mesh's const queries.
bool onAdjacentVolume(mfem::ElementTransformation& boundary, std::function<bool(int)> const& inside,
                      std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& evaluate);

} // namespace vornel
