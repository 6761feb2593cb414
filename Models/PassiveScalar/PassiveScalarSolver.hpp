#pragma once
// One time step of the passive scalar, M dc/dt = K c + b, from the assembled forms of the
// model's field: third-order strong-stability-preserving Runge-Kutta with the element-wise
// inverse of the unit mass (explicit), or backward Euler solved by GMRES with AIR (implicit).
#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Models::PassiveScalar {

class PassiveScalarSolver
{
  public:
    explicit PassiveScalarSolver(TimeIntegrationType type) : type_(type) {}

    // Advances x from time t by dt, with the forms' own operators when they are partially
    // assembled and with their parallel matrices otherwise. Fails when the explicit mass inverse cannot serve the
    // mesh's elements and when the implicit step's GMRES does not converge, on every
    // process alike.
    void solve(WeakFormManager const& manager, mfem::GridFunction& x, double t, double dt) const;

    // Refuses, on every process alike, a space the step cannot serve; before any assembly.
    void checkSpace(mfem::ParFiniteElementSpace& space) const;

    // The iterations of the last implicit step's GMRES.
    int lastIterations() const { return last_iterations_; }

  private:
    TimeIntegrationType type_;
    mutable int last_iterations_ = 0;
};

} // namespace vornel::Models::PassiveScalar
