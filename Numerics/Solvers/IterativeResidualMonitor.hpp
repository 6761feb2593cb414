#pragma once
// Records the residual norms of an MFEM Krylov method and, on the main process, prints
// them as they come.
#include <linalg/solvers.hpp>

#include <vector>

namespace vornel {

class IterativeResidualMonitor : public mfem::IterativeSolverMonitor
{
  public:
    IterativeResidualMonitor();
    ~IterativeResidualMonitor() override;

    void MonitorResidual(int iteration, double norm, mfem::Vector const& residual, bool final) override;

    // Empties the history and keeps its storage.
    void clear();
    std::vector<double> const& getResidualHistory() const { return residual_history_; }
    void setMainProcess(bool mainProcess) { main_process_ = mainProcess; }

  private:
    std::vector<double> residual_history_;
    // Only the process that prints for the run writes the per-iteration lines.
    bool main_process_;
};

} // namespace vornel
