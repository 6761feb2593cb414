/*
 * Runs a bounded minimisation in which each trial of control values is turned into a mesh shape,
 * solved and differentiated. optimize wraps evaluate as the function handed to the optimiser.
 * evaluate first shortens the step through feasibleControlPoints, then morphs, solves forward,
 * solves the adjoint and passes the stress through assemble_design_gradient and the spline
 * smoothing. The morpher, the design surface and the physics share one mesh, so the order of
 * reset, displacement, morph and solve matters. The first objective value of a run is remembered
 * to scale the penalty for tangled steps.
 */
#include "Numerics/Optimization/ShapeOptimizationDriver.hpp"

#include "Numerics/Optimization/BSplineSurface.hpp"
#include "Numerics/Optimization/DesignSurface.hpp"
#include "Numerics/Optimization/MeshMorpher.hpp"
#include "Numerics/Optimization/ShapeSensitivity.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <format>
#include <iostream>
#include <stdexcept>

namespace vornel::Numerics::Optimization {

namespace {

bool mentionsTangle(std::exception const& error)
{
    std::string text = error.what();
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can produce for non-ASCII bytes such as the dash in the morpher's message.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("tangl") != std::string::npos;
}

} // namespace

std::vector<double> assemble_design_gradient(std::vector<double> const& w, std::array<double, 3> const& d,
                                             MeshMorpher const& morpher, DesignSurface const& design)
{
    std::size_t const vertices = w.size() / 3;
    std::vector<double> projected(vertices);
    // Reduces three stress values per vertex to one along the design direction; d = (0, 0, 1)
    // simply picks z.
    for (std::size_t v = 0; v < vertices; ++v)
        projected[v] = d[0] * w[3 * v] + d[1] * w[3 * v + 1] + d[2] * w[3 * v + 2];
    auto const reactions = morpher.morphAdjoint(projected);
    auto const& J = design.jacobian();
    std::vector<double> g(static_cast<std::size_t>(design.numberOfDesignVariables()), 0.0);
    // The subtraction turns the stress, which carries a minus sign, back into the gradient.
    // Reactions 2 and 3 with Jacobian entries 0.5 and 1 for one control value give -(1 + 3) = -4.
    // The loop stops at the shorter of the two lists.
    for (std::size_t k = 0; k < reactions.size() && k < J.size(); ++k)
        for (std::size_t m = 0; m < g.size(); ++m) g[m] -= reactions[k] * J[k][m];
    return g;
}

ShapeOptimizationDriver::ShapeOptimizationDriver(MeshMorpher& morpher, DesignSurface& design, BSplineSurface& spline,
                                                 ShapeSensitivity& sensitivity, std::array<double, 3> design_dir,
                                                 Options options)
    : morpher_(morpher), design_(design), spline_(spline), sensitivity_(sensitivity), design_dir_(design_dir),
      options_(options)
{
    Admission(Options::Admits, "ShapeOptimizationOptions").whole("max_iterations", options.max_iterations);
}

std::vector<double> ShapeOptimizationDriver::feasibleControlPoints(std::vector<double> const& x) const
{
    auto const d = design_.applyControlDisplacements(x);
    // 24 halvings narrow the fraction to 2^-24, about 6e-8, at the price of one morph each; a step
    // that passes in full costs a single trial.
    double const s = morpher_.maxFeasibleScale(d, 0.1, 24);
    if (s >= 1.0) return x;
    std::vector<double> limited(x);
    // The control values are scaled rather than the displacements, so the result is again a point
    // the design surface can take. A fraction of 0.5 with a margin of 0.98 gives a factor of 0.49.
    for (double& value : limited) value *= s * options_.feasible_margin;
    return limited;
}

double ShapeOptimizationDriver::evaluate(std::vector<double> const& x, std::vector<double>& gradient,
                                         ForwardSolve const& forward_solve)
{
    // Stands outside the try block, so a failure here reaches the caller and is not turned into a
    // penalty.
    auto const limited = feasibleControlPoints(x);
    try
    {
        morpher_.reset();
        // The design surface last saw the unlimited x inside the limiter, so the displacements are
        // computed again for the shortened values.
        auto d = design_.applyControlDisplacements(limited);
        morpher_.morph(d);
        double const F = forward_solve();
        if (!has_f0_)
        {
            has_f0_ = true;
            f0_ = F;
        }
        // The adjoint sees the forward state of a second solve on the same shape.
        morpher_.reset();
        d = design_.applyControlDisplacements(limited);
        morpher_.morph(d);
        forward_solve();
        // The adjoint has to be solved before the stress is assembled, and both need the mesh
        // still morphed.
        sensitivity_.solveAdjoint();
        mfem::Vector w;
        sensitivity_.assembleShapeStress(w);
        std::vector<double> const stress(w.GetData(), w.GetData() + w.Size());
        auto const g = spline_.sobolevSmooth(assemble_design_gradient(stress, design_dir_, morpher_, design_),
                                             options_.sobolev_length);
        gradient.assign(g.begin(), g.end());
        // Only the design vertices are left at the step; the next evaluation's limiter starts
        // from the refreshed reference anyway.
        morpher_.reset();
        design_.applyControlDisplacements(limited);
        return F;
    }
    catch (std::exception const& error)
    {
        // Other errors pass on unchanged, with the mesh left as it was when they arose.
        if (!mentionsTangle(error)) throw;
        morpher_.reset();
        double const base = has_f0_ ? f0_ : options_.penalty_value;
        // With a first objective of 0.5 the penalty is 6 and the gradient 12 x. That gradient
        // points away from zero, so descending along it shrinks the control values. The added 1
        // keeps the penalty positive when the base is zero.
        double const P = 10.0 * std::abs(base) + 1.0;
        gradient.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) gradient[i] = 2.0 * P * x[i];
        return P;
    }
}

ShapeOptimizationDriver::Result ShapeOptimizationDriver::optimize(std::vector<double> const& x0,
                                                                  ForwardSolve forward_solve,
                                                                  IterateCallback on_iterate)
{
    // A driver can be used for several runs, and the penalty must not be scaled by an earlier
    // run's objective.
    has_f0_ = false;
    f0_ = 0.0;
    std::vector<double> const lower(x0.size(), -options_.displacement_bound);
    std::vector<double> const upper(x0.size(), options_.displacement_bound);
    LBFGSB::Options settings = options_.lbfgsb;
    settings.max_iterations = options_.max_iterations;
    // The lambdas capture locals by reference, which is fine because they are only needed while
    // minimize runs.
    auto fun = [&](std::vector<double> const& x, std::vector<double>& g) { return evaluate(x, g, forward_solve); };
    auto callback = [&](std::vector<double> const& x, LBFGSB::IterateInfo const& info) {
        if (options_.verbose)
        {
            std::cout << std::format("[shape-opt] iter {:2}:  F={:.6e}  |proj grad|={:.3e}  (evals {})\n",
                                     info.iteration, info.f, info.projected_gradient_norm, info.evaluations);
            std::cout.flush();
        }
        if (on_iterate) on_iterate(x, info.f);
    };
    auto const outcome = LBFGSB::minimize(fun, x0, lower, upper, settings, callback);

    Result result;
    // This is the point the optimiser chose, while f belongs to its limited step. Pass x through
    // feasibleControlPoints to get the shape that was evaluated.
    result.x = outcome.x;
    result.f = outcome.f;
    result.iterations = outcome.iterations;
    result.evaluations = outcome.evaluations;
    result.message = outcome.message;
    return result;
}

} // namespace vornel::Numerics::Optimization
