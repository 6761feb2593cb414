#pragma once
// What the shape-optimisation driver asks of the physics: an adjoint state for the current
// (morphed) mesh and forward solution, and the shape stress per mesh vertex.
#include "Core/MFEM/Forward.hpp"

namespace vornel::Numerics::Optimization {

class ShapeSensitivity
{
  public:
    virtual ~ShapeSensitivity() = default;
    virtual void solveAdjoint() = 0;
    // Three values per mesh vertex (x, y, z interleaved, local vertex order): minus the
    // derivative of the objective with respect to the vertex coordinates.
    virtual void assembleShapeStress(mfem::Vector& w) const = 0;
};

} // namespace vornel::Numerics::Optimization
