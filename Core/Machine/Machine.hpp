#pragma once
// The execution context of one process: MPI and HYPRE start-up, the compute device,
// signal handlers, rank and size, and the logger.
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Platform.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// Describes a compute device for the hardware report; empty (present false) without one.
struct DeviceInfo
{
    bool present = false;
    std::string backend;
    std::string name;
    int computeCapabilityMajor = 0;
    int computeCapabilityMinor = 0;
    double globalMemoryGiB = 0.0;
    int multiprocessors = 0;
    int warpSize = 0;
    double clockRateGHz = 0.0;

    // The device of this process; the empty record in a build without a GPU runtime.
    static DeviceInfo detect();
    // The process-wide host record, created empty on first use.
    static DeviceInfo& host();
    // Seven report lines, or an empty string when nothing is present.
    std::string format() const;
};

// Waits until the compute device has finished its queued work.
void synchronizeDevice();

namespace Core {

class Machine
{
  public:
    Machine(bool startMpi, Verbosity verbosity);
    // The arguments are not used.
    explicit Machine(std::vector<std::string> const& arguments);
    ~Machine();

    Machine(Machine const&) = delete;
    Machine& operator=(Machine const&) = delete;

    // Whether this is rank 0; fails until a machine has been constructed.
    static bool isMainProcess();
    // Whether output meant for the main process only is written here. Unlike isMainProcess it
    // works before any machine exists: then the MPI rank, or before MPI starts the launcher's.
    static bool printsHere();
    static bool isMpiBuild();

    int numberOfProcesses() const;
    static int getProcessId();

    // Banner and process counts on the main process, unless the threshold is above DEFAULT.
    void printInfo() const;
    // Human-readable hardware report.
    std::string getInfo() const;
    // The same report with /proc and /sys read below `root` instead of "/".
    std::string getInfo(std::filesystem::path const& root) const;

    // Whether this machine configured a device with a backend other than the plain CPU.
    bool useGPU() const;

    // A dense per-thread number handed out in the order in which threads first ask.
    static int thread_slot();

  private:
    int process_id_;
    int number_of_processes_;
    std::unique_ptr<mfem::Device> device_;
    Platform::CpuInfo cpu_;
    DeviceInfo device_info_;
};

} // namespace Core

using Core::Machine;

// The one process-wide lock that serialises building and preparing per-thread expression
// instances.
std::mutex& per_thread_prepare_mutex();

} // namespace vornel
