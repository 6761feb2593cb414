/*
 * Drives a Fortran minimiser that never calls back: it returns whenever it needs something and
 * says what in a text. The loop answers requests for f and the gradient, reports each accepted
 * iterate and translates the final text into a result code. All solver state lives in local arrays
 * that have to survive unchanged from one call to the next, so separate minimisations share
 * nothing here.
 */
#include "Numerics/Optimization/LBFGSB.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

// L-BFGS-B 3.0 as the Fortran library exports it: every argument by reference, LOGICAL as
// a 4-byte integer, and the lengths of the two character arguments appended.
extern "C" void setulb_(int* n, int* m, double* x, double const* l, double const* u, int const* nbd, double* f,
                        double* g, double const* factr, double const* pgtol, double* wa, int* iwa, char* task,
                        int const* iprint, char* csave, int* lsave, int* isave, double* dsave, std::size_t task_len,
                        std::size_t csave_len);

namespace vornel::Numerics::Optimization::LBFGSB {

namespace {

constexpr std::size_t TextLength = 60;

// Fortran text has a fixed length, is padded with blanks and carries no terminating null; longer
// input is cut at 60 characters.
void setText(char (&text)[TextLength], std::string_view value)
{
    std::memset(text, ' ', TextLength);
    std::memcpy(text, value.data(), std::min(value.size(), TextLength));
}

// Only the start is compared, because the routine appends details to the keyword, as in FG_START
// and FG_LNSRCH.
bool startsWith(char const (&text)[TextLength], std::string_view prefix)
{
    return std::string_view(text, TextLength).starts_with(prefix);
}

} // namespace

Result minimize(Objective const& fun, std::vector<double> const& x0, std::vector<double> const& lower,
                std::vector<double> const& upper, Options const& options, IterateCallback const& on_iterate)
{
    int n = static_cast<int>(x0.size());
    if (lower.size() != x0.size() || upper.size() != x0.size())
        throw std::invalid_argument("LBFGSB::minimize: lower and upper bounds must have the length of x0");
    int m = options.m;
    std::vector<double> x = x0;
    std::vector<double> l(x0.size(), 0.0);
    std::vector<double> u(x0.size(), 0.0);
    std::vector<int> nbd(x0.size(), 0);
    for (std::size_t i = 0; i < x0.size(); ++i)
    {
        bool const hasLower = std::isfinite(lower[i]);
        bool const hasUpper = std::isfinite(upper[i]);
        // The routine's bound codes: 0 none, 1 lower only, 2 both, 3 upper only. A lower bound of
        // 0 with an infinite upper one gives 1. An absent side keeps 0 in l or u, so no infinity
        // or NaN reaches the routine.
        nbd[i] = hasLower && hasUpper ? 2 : hasLower ? 1 : hasUpper ? 3 : 0;
        if (hasLower) l[i] = lower[i];
        if (hasUpper) u[i] = upper[i];
    }
    std::vector<double> g(x0.size(), 0.0);
    // Sized for n and m as given: the routine refuses non-positive values before using them.
    std::size_t const nn = static_cast<std::size_t>(std::max(n, 1));
    std::size_t const mm = static_cast<std::size_t>(std::max(m, 1));
    // Workspace length the routine demands; for n = 3 and m = 10 it is 3 * 25 + 10 * 118 = 1255.
    // Too short an array would be overrun, as no length is passed.
    std::vector<double> wa(nn * (2 * mm + 5) + mm * (11 * mm + 8), 0.0);
    std::vector<int> iwa(3 * nn, 0);
    char task[TextLength];
    char csave[TextLength];
    setText(task, "START");
    setText(csave, "");
    int lsave[4] = {};
    int isave[44] = {};
    double dsave[29] = {};
    double f = 0.0;
    double const factr = options.factr;
    double const pgtol = options.pgtol;
    int const iprint = options.iprint;
    // The routine reads x and g from their first element even when n is 0.
    if (x.empty()) x.push_back(0.0), g.push_back(0.0), l.push_back(0.0), u.push_back(0.0), nbd.push_back(0);

    Result result;
    auto finish = [&](int code, std::string message) {
        result.task = code;
        result.message = std::move(message);
    };
    while (true)
    {
        setulb_(&n, &m, x.data(), l.data(), u.data(), nbd.data(), &f, g.data(), &factr, &pgtol, wa.data(), iwa.data(),
                task, &iprint, csave, lsave, isave, dsave, TextLength, TextLength);
        if (startsWith(task, "FG"))
        {
            // The objective gets a copy, so it cannot disturb the solver's x. Gradient entries it
            // leaves unset count as 0.
            std::vector<double> const point(x.begin(), x.begin() + n);
            std::vector<double> gradient(point.size(), 0.0);
            f = fun(point, gradient);
            std::copy(gradient.begin(), gradient.end(), g.begin());
            // The task text goes back untouched, which tells the routine to resume with the new f
            // and g.
            continue;
        }
        if (startsWith(task, "NEW_X"))
        {
            // Fortran counts from 1, so these are its isave(30), isave(34) and dsave(13):
            // iterations, total evaluations and projected-gradient norm.
            IterateInfo const info{isave[29], isave[33], f, dsave[12]};
            if (on_iterate) on_iterate(std::vector<double>(x.begin(), x.begin() + n), info);
            // Limits are tested only at accepted iterates, after the callback, so x and f belong
            // together on exit. The evaluation count may overshoot: with a limit of 10 and
            // iterates completed at 9 and 12 evaluations, the run ends at 12.
            if (options.max_iterations > 0 && info.iteration >= options.max_iterations)
            {
                finish(NewIterate, "maximum iterations reached");
                break;
            }
            if (options.max_evaluations > 0 && info.evaluations >= options.max_evaluations)
            {
                finish(NewIterate, "maximum evaluations reached");
                break;
            }
            continue;
        }
        // These texts end the run. An unknown one, such as a failed line search reported as
        // ABNORMAL, falls through to Abnormal.
        if (startsWith(task, "CONV"))
            finish(Converged, "converged");
        else if (startsWith(task, "STOP"))
            finish(Stop, "stopped");
        else if (startsWith(task, "WARNING"))
            finish(Warning, "warning: line search could not make further progress");
        else if (startsWith(task, "ERROR"))
            finish(Error, "error: invalid input to L-BFGS-B");
        else
            finish(Abnormal, "terminated");
        break;
    }
    // Filled on every ending, errors included, so callers need to look at task before using x; f
    // is 0 if the objective was never called.
    result.x.assign(x.begin(), x.begin() + n);
    result.f = f;
    result.iterations = isave[29];
    result.evaluations = isave[33];
    return result;
}

// Passes an empty callback, which the loop tests before use, and the default options, hence at
// most 25 iterations.
Result minimize(Objective const& fun, std::vector<double> const& x0, std::vector<double> const& lower,
                std::vector<double> const& upper)
{
    return minimize(fun, x0, lower, upper, Options{}, {});
}

} // namespace vornel::Numerics::Optimization::LBFGSB
