#include "Numerics/Solvers/BestIterate.hpp"

#include <cmath>

namespace vornel {

void BestIterateKeeper::MonitorSolution(int iteration, double norm, mfem::Vector const& x, bool final)
{
    // The library's conjugate gradients report (B r, r) at each iteration and its square root,
    // the final norm, when they end.
    if (!final)
    {
        if (iteration == 0)
        {
            best_squared_ = -1.0;
            restored_ = false;
            kept_norm_ = -1.0;
        }
        if (norm >= 0.0 && (best_squared_ < 0.0 || norm < best_squared_))
        {
            best_squared_ = norm;
            best_ = x;
        }
        return;
    }
    kept_norm_ = norm;
    bool const converged = iter_solver != nullptr && iter_solver->GetConverged();
    if (converged || best_squared_ < 0.0 || !(std::sqrt(best_squared_) < norm) || best_.Size() != x.Size()) return;
    // The solver hands its own solution vector to the monitor and returns right after this
    // call, so the remembered iterate takes its place.
    const_cast<mfem::Vector&>(x) = best_;
    kept_norm_ = std::sqrt(best_squared_);
    restored_ = true;
}

} // namespace vornel
