#pragma once
// The outer loop of adjoint shape optimisation: L-BFGS-B over the control values of a
// B-spline design surface, each evaluation limiting its step so that the mesh stays
// valid, morphing the mesh, running the caller's forward solve and turning the adjoint
// shape stress into a smoothed control-net gradient. A tangled mesh becomes a penalty
// that pulls back toward the reference shape instead of ending the run.
#include "Core/Serialization/Admitted.hpp"
#include "Numerics/Optimization/LBFGSB.hpp"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace vornel::Numerics::Optimization {

class BSplineSurface;
class DesignSurface;
class MeshMorpher;
class ShapeSensitivity;

// dF/dc from the per-vertex shape stress w (minus dF/dx): projected on the design
// direction, taken back through the morph adjoint to the design vertices, and then
// through the design Jacobian.
std::vector<double> assemble_design_gradient(std::vector<double> const& w, std::array<double, 3> const& design_dir,
                                             MeshMorpher const& morpher, DesignSurface const& design);

class ShapeOptimizationDriver
{
  public:
    struct Options
    {
        // The optimiser's iteration count, which it holds as a 32-bit integer.
        static constexpr auto Admits = admits(Range::whole("max_iterations", {}, -2147483648.0, 2147483647.0));

        double displacement_bound = 0.006; // every control value lies in [-bound, +bound]
        int max_iterations = 25;           // replaces the optimiser's own iteration limit
        double sobolev_length = 1.0;
        double feasible_margin = 0.98;     // safety factor on a limited step
        double penalty_value = 1.0;        // penalty base before any objective value is known
        bool verbose = false;
        LBFGSB::Options lbfgsb;
    };

    struct Result
    {
        std::vector<double> x;           // the optimiser's iterate
        double f = 0.0;
        int iterations = 0;
        int evaluations = 0;
        std::string message;
    };

    using ForwardSolve = std::function<double()>;
    using IterateCallback = std::function<void(std::vector<double> const& x, double f)>;

    // The four objects are held by reference and must outlive the driver.
    ShapeOptimizationDriver(MeshMorpher& morpher, DesignSurface& design, BSplineSurface& spline,
                            ShapeSensitivity& sensitivity, std::array<double, 3> design_dir, Options options);

    // x unchanged when its full displacement keeps the minimum Jacobian at or above 0.1 of
    // the reference, else scaled by the bisected fraction times the margin. The mesh is at
    // its reference afterwards.
    std::vector<double> feasibleControlPoints(std::vector<double> const& x) const;

    // One objective-and-gradient evaluation at x (value and gradient of its limited step).
    double evaluate(std::vector<double> const& x, std::vector<double>& gradient, ForwardSolve const& forward_solve);

    Result optimize(std::vector<double> const& x0, ForwardSolve forward_solve, IterateCallback on_iterate);

    Options const& getOptions() const { return options_; }

  private:
    MeshMorpher& morpher_;
    DesignSurface& design_;
    BSplineSurface& spline_;
    ShapeSensitivity& sensitivity_;
    std::array<double, 3> design_dir_;
    Options options_;
    // The first objective value of the current optimize call.
    bool has_f0_ = false;
    double f0_ = 0.0;
};

} // namespace vornel::Numerics::Optimization
