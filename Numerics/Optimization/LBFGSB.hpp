#pragma once
// Bound-constrained limited-memory quasi-Newton minimisation through the installed
// L-BFGS-B 3.0 routines, driven by its reverse-communication loop.
#include <functional>
#include <string>
#include <vector>

namespace vornel::Numerics::Optimization::LBFGSB {

struct Options
{
    int m = 10;                // stored correction pairs
    int max_iterations = 25;   // 0 or less: no limit
    int max_evaluations = 0;   // 0 or less: no limit
    double factr = 1e7;        // relative-reduction tolerance, in multiples of machine epsilon
    double pgtol = 1e-5;       // projected-gradient tolerance
    int iprint = -1;           // -1 prints nothing
};

struct IterateInfo
{
    int iteration = 0;
    int evaluations = 0;
    double f = 0.0;
    double projected_gradient_norm = 0.0; // infinity norm
};

// The last task of the routine, by its kind.
enum Task : int
{
    Start = 1,
    NewIterate = 2,
    Evaluate = 10,
    Converged = 20,
    Stop = 30,
    Warning = 100,
    Error = 200,
    Abnormal = 300,
};

struct Result
{
    std::vector<double> x;
    double f = 0.0;
    int iterations = 0;
    int evaluations = 0;
    int task = Start;
    std::string message;
};

// Fills g (sized like x) with the gradient and returns the objective.
using Objective = std::function<double(std::vector<double> const& x, std::vector<double>& g)>;
using IterateCallback = std::function<void(std::vector<double> const& x, IterateInfo const&)>;

// Infinite or NaN bounds leave that side unbounded.
Result minimize(Objective const& fun, std::vector<double> const& x0, std::vector<double> const& lower,
                std::vector<double> const& upper, Options const& options, IterateCallback const& on_iterate);
Result minimize(Objective const& fun, std::vector<double> const& x0, std::vector<double> const& lower,
                std::vector<double> const& upper);

} // namespace vornel::Numerics::Optimization::LBFGSB
