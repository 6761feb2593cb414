/*
 * Stores each residual norm it is given, in call order, and prints those not marked final once
 * setMainProcess has switched printing on; it starts switched off.
 */
#include "Numerics/Solvers/IterativeResidualMonitor.hpp"

#include <iostream>

namespace vornel {

IterativeResidualMonitor::IterativeResidualMonitor() : main_process_(false)
{
    residual_history_.reserve(250);
}

IterativeResidualMonitor::~IterativeResidualMonitor() = default;

void IterativeResidualMonitor::MonitorResidual(int iteration, double norm, mfem::Vector const&, bool final)
{
    if (!final && main_process_) std::cout << "Iteration: " << iteration << " ||r||: " << norm << '\n';
    // The final norm is stored too, though it is not printed.
    residual_history_.push_back(norm);
}

void IterativeResidualMonitor::clear()
{
    residual_history_.clear();
}

} // namespace vornel
