/*
 * Brings a process up for a run and describes the hardware it runs on. The constructor sets up
 * error handling, starts MPI if asked, configures a device when VORNEL_DEVICE is set, and only
 * then records the rank and creates the logger. The rank's answer is kept in process-wide atomics,
 * so static queries need no Machine object at hand. The hardware report is read mostly from
 * Linux's proc and sys trees below a root that the caller can replace, and a file that cannot be
 * opened gives a fallback value, not an error.
 */
#include "Core/Machine/Machine.hpp"

#include "Core/Machine/FailureReport.hpp"
#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <atomic>
#include <cfenv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string_view>
#include <stdexcept>
#include <thread>

#if defined(MFEM_USE_CUDA)
#include <cuda_runtime.h>
#elif defined(MFEM_USE_HIP)
#include <hip/hip_runtime.h>
#endif

namespace vornel {

namespace {

std::atomic<bool> g_mainProcess{false};
std::atomic<bool> g_machineCreated{false};

namespace fs = std::filesystem;

// The first line of a file, or an empty string when it cannot be opened.
std::string firstLine(fs::path const& path)
{
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

// Only blanks and tabs are cut, and text made of nothing else becomes empty.
std::string trimRight(std::string_view text)
{
    auto end = text.find_last_not_of(" \t");
    return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

// The value of the first line whose text before ':' (trailing blanks removed) is `key`.
std::string cpuinfoValue(fs::path const& cpuinfo, std::string_view key)
{
    std::ifstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line))
    {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The file pads its keys with tabs: "model name\t: X" is cut at the colon to "model
        // name\t", which matches only once trimmed.
        if (trimRight(std::string_view(line).substr(0, colon)) != key) continue;
        auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// std::stoi skips the blanks after the colon, so "core id\t\t: 3" gives 3. A line without a colon
// is parsed from its start, since npos + 1 wraps to 0; one without a number throws.
int integerAfterColon(std::string const& line)
{
    return std::stoi(line.substr(line.find(':') + 1));
}

// Counts distinct pairs of socket and core, so hardware threads that share a core count once: 2
// sockets of 4 cores with 2 threads each give 16 blocks but 8 pairs. The result is 0 when the file
// is missing or carries no such ids.
int physicalCores(fs::path const& cpuinfo)
{
    std::ifstream in(cpuinfo);
    std::set<std::pair<int, int>> cores;
    std::string line;
    int physical = 0, core = 0;
    bool havePhysical = false, haveCore = false;
    while (std::getline(in, line))
    {
        if (line.starts_with("physical id"))
        {
            physical = integerAfterColon(line);
            havePhysical = true;
        }
        else if (line.starts_with("core id"))
        {
            core = integerAfterColon(line);
            haveCore = true;
        }
        else if (line.empty())
        {
            // A blank line ends the block of one logical processor. Both flags are then cleared,
            // so that an id from this block cannot pair with one from the next.
            if (havePhysical && haveCore) cores.emplace(physical, core);
            havePhysical = haveCore = false;
        }
    }
    return static_cast<int>(cores.size());
}

// The frequency driver's limit is preferred and given in kHz: 3600000 becomes "3.60 GHz (max)".
// Without it the "cpu MHz" entry is used, where 2400.000 becomes "2.40 GHz", unmarked because it
// is not a stated maximum.
std::string maxClock(fs::path const& root)
{
    std::string khz = firstLine(root / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (!khz.empty()) return std::format("{:.2f} GHz (max)", std::stod(khz) / 1e6);
    std::string mhz = cpuinfoValue(root / "proc/cpuinfo", "cpu MHz");
    if (!mhz.empty()) return std::format("{:.2f} GHz", std::stod(mhz) / 1000.0);
    return "unknown";
}

// Builds a list such as "L1d 32K, L1i 32K, L2 1024K" from the caches of the first processor. Level
// 1 alone gets a letter for its type.
std::string cacheList(fs::path const& root)
{
    std::string list;
    for (int i = 0; i < 8; ++i)
    {
        fs::path dir = root / std::format("sys/devices/system/cpu/cpu0/cache/index{}", i);
        std::error_code ec;
        // The directories are numbered without gaps from 0, so the first absent one ends the list.
        // The error_code form keeps an unreadable path from throwing.
        if (!fs::exists(dir, ec)) break;
        std::string level = firstLine(dir / "level");
        std::string type = firstLine(dir / "type");
        std::string size = firstLine(dir / "size");
        if (level.empty() || size.empty()) continue;
        std::string entry = "L" + level;
        if (level == "1")
        {
            if (type == "Instruction") entry += "i";
            else if (type == "Data") entry += "d";
        }
        entry += " " + size;
        if (!list.empty()) list += ", ";
        list += entry;
    }
    return list;
}

// The first line of meminfo is the total in kB, and std::stod stops before the unit. Dividing by
// 2^20 gives GiB: 16777216 kB is 16.0.
double totalMemoryGiB(fs::path const& root)
{
    std::string line = firstLine(root / "proc/meminfo");
    if (line.empty()) return 0.0;
    auto colon = line.find(':');
    double kb = std::stod(colon == std::string::npos ? line : line.substr(colon + 1));
    return kb / static_cast<double>(1 << 20);
}

int numaNodes(fs::path const& root)
{
    int count = 0;
    std::error_code ec;
    // With the error_code forms a missing directory ends the loop instead of throwing, and the
    // count of 0 is then reported as one node.
    for (auto it = fs::directory_iterator(root / "sys/devices/system/node", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
    {
        std::string name = it->path().filename().string();
        // The directory also holds entries such as "online" and "possible"; only "node" followed
        // by a digit counts. The length is tested first so that name[4] exists.
        if (name.size() >= 5 && name.starts_with("node") && name[4] >= '0' && name[4] <= '9') ++count;
    }
    return count == 0 ? 1 : count;
}

// Whether the configured device enables anything beyond the plain CPU backend.
bool nonCpuBackendEnabled()
{
    // Allows is true when at least one backend of the mask is configured, so the complement of the
    // CPU bit asks about all the others.
    return mfem::Device::Allows(~static_cast<unsigned long>(mfem::Backend::CPU));
}

// Centres the title in 80 columns, with the odd character on the right: "Device Info" takes 13
// with its blanks, leaving 67, so 33 go left and 34 right. A title too wide to fit gets no fill.
std::string titleLine(std::string_view title, char fill)
{
    std::string text = std::format(" {} ", title);
    constexpr std::size_t width = 80;
    if (text.size() >= width) return text + "\n";
    std::size_t left = (width - text.size()) / 2;
    std::size_t right = width - text.size() - left;
    return std::string(left, fill) + text + std::string(right, fill) + "\n";
}

} // namespace

namespace detail {

// Throws until a Machine has been constructed, and so does print, which asks here first.
bool isMainProcessForPrint()
{
    return Machine::isMainProcess();
}

} // namespace detail

// The record keeps its default state when the build has neither CUDA nor HIP, or when the runtime
// cannot name a device or its properties.
DeviceInfo DeviceInfo::detect()
{
    DeviceInfo info;
#if defined(MFEM_USE_CUDA)
    int device = 0;
    cudaDeviceProp props{};
    if (cudaGetDevice(&device) == cudaSuccess && cudaGetDeviceProperties(&props, device) == cudaSuccess)
    {
        info.present = true;
        info.backend = "CUDA";
        info.name = props.name;
        info.computeCapabilityMajor = props.major;
        info.computeCapabilityMinor = props.minor;
        info.globalMemoryGiB = static_cast<double>(props.totalGlobalMem) / (1024.0 * 1024.0 * 1024.0);
        info.multiprocessors = props.multiProcessorCount;
        info.warpSize = props.warpSize;
        // The clock rate left the properties record in newer runtimes; the attribute stays.
        int clockKHz = 0;
        // The attribute is in kHz, so 1500000 becomes 1.5 GHz. A failed query leaves the field
        // alone and the rest of the record valid.
        if (cudaDeviceGetAttribute(&clockKHz, cudaDevAttrClockRate, device) == cudaSuccess)
            info.clockRateGHz = clockKHz * 1e-6;
    }
#elif defined(MFEM_USE_HIP)
    int device = 0;
    hipDeviceProp_t props{};
    if (hipGetDevice(&device) == hipSuccess && hipGetDeviceProperties(&props, device) == hipSuccess)
    {
        info.present = true;
        info.backend = "HIP";
        info.name = props.name;
        info.computeCapabilityMajor = props.major;
        info.computeCapabilityMinor = props.minor;
        info.globalMemoryGiB = static_cast<double>(props.totalGlobalMem) / (1024.0 * 1024.0 * 1024.0);
        info.multiprocessors = props.multiProcessorCount;
        info.warpSize = props.warpSize;
        info.clockRateGHz = props.clockRate * 1e-6;
    }
#endif
    return info;
}

// One record per process, built at the first call and handed out by reference, so a change made
// through it is seen by later callers.
DeviceInfo& DeviceInfo::host()
{
    static DeviceInfo info;
    return info;
}

// Empty text for an absent device is the sign by which getInfo leaves out the whole device
// section.
std::string DeviceInfo::format() const
{
    if (!present) return {};
    return std::format("  Backend            : {}\n"
                       "  Name               : {}\n"
                       "  Compute capability : {}.{}\n"
                       "  Global memory      : {:.2f} GiB\n"
                       "  Multiprocessors    : {}\n"
                       "  Warp size          : {}\n"
                       "  Clock rate         : {:.2f} GHz\n",
                       backend, name, computeCapabilityMajor, computeCapabilityMinor, globalMemoryGiB,
                       multiprocessors, warpSize, clockRateGHz);
}

// Blocks until the device has finished the work queued so far; a build without CUDA or HIP has
// nothing to wait for.
void synchronizeDevice()
{
#if defined(MFEM_USE_CUDA)
    cudaDeviceSynchronize();
#elif defined(MFEM_USE_HIP)
    (void)hipDeviceSynchronize();
#endif
}

std::mutex& per_thread_prepare_mutex()
{
    // Never destroyed, so threads still running at exit cannot meet a dead mutex.
    static auto* mutex = new std::mutex;
    return *mutex;
}

namespace Core {

Machine::Machine(bool startMpi, Verbosity verbosity)
    : process_id_(-1), number_of_processes_(-1), device_(), cpu_(Platform::cpuInfo()),
      device_info_(DeviceInfo::host())
{
    Platform::installSignalHandlers();
    // Floating-point exception flags stay set until cleared, so one raised before this point would
    // otherwise be taken for a later one.
    std::feclearexcept(FE_ALL_EXCEPT);
    // Errors of the finite-element library become exceptions, so that they reach the
    // caller (and Python) instead of ending the process.
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);

    char const* deviceText = std::getenv("VORNEL_DEVICE");

    int initialized = 0;
    MPI_Initialized(&initialized);
    if (initialized && Parallel::GetRank() == 0)
    {
        std::cout << "MPI is already initialized." << std::endl;
    }
    // MPI can be initialised only once in a process, so one that the caller has already started is
    // used as it is.
    if (startMpi && !initialized)
    {
        mfem::Mpi::Init();
        mfem::Hypre::Init();
    }

    // Without the variable no device object is made, and device_ stays null, which useGPU relies
    // on.
    if (deviceText != nullptr)
    {
        device_.reset();
        device_ = std::make_unique<mfem::Device>();
        // The memory types must be chosen before Configure, which settles them for the run.
        mfem::Device::SetMemoryTypes(mfem::MemoryType::HOST, mfem::MemoryType::DEVICE);
        mfem::Device::SetGPUAwareMPI(true);
        device_->Configure(deviceText, 0);
#if defined(HYPRE_USING_GPU)
        // HYPRE may only follow a real GPU backend: the debug device keeps its data in
        // host memory, where device-side HYPRE would not find it.
        if (mfem::Device::Allows(mfem::Backend::CUDA_MASK | mfem::Backend::HIP_MASK))
        {
            HYPRE_SetMemoryLocation(HYPRE_MEMORY_DEVICE);
            HYPRE_SetExecutionPolicy(HYPRE_EXEC_DEVICE);
        }
#endif
        device_->Print(std::cout);
        std::cout << "============ Device Info ============" << std::endl;
        std::cout << "IsAvailable : " << (mfem::Device::IsAvailable() ? 1 : 0) << std::endl;
        std::cout << "Enabled : " << (nonCpuBackendEnabled() ? 1 : 0) << std::endl;
        // This version of the finite-element library does not report these; a CPU has none.
        std::cout << "NumMultiprocessors : " << 0 << std::endl;
        std::cout << "WarpSize : " << 0 << std::endl;
        std::cout << "====================================" << std::endl;
    }

    number_of_processes_ = Parallel::GetNumProcesses();
    process_id_ = Parallel::GetRank();
    // Duplicating the world communicator is collective, so a process that never constructs a
    // Machine can leave the others waiting here.
    Parallel::openFailureChannel();

    // Stored before g_machineCreated: a thread that sees the machine as created then also sees the
    // right answer here, not the initial false.
    g_mainProcess.store(process_id_ == 0);
    g_machineCreated.store(true);

    // The logger is enabled on rank 0 only. Constructing another Machine replaces it, threshold
    // included.
    Logger::createInstance(process_id_ == 0, verbosity);
}

Machine::Machine(std::vector<std::string> const&) : Machine(true, Verbosity::DEFAULT) {}

// The process-wide flags stay set, so isMainProcess, and print with it, still answers after the
// object is gone.
Machine::~Machine() = default;

bool Machine::isMainProcess()
{
    // The flag's initial false would read as "not the main process" on every rank, so an early
    // call is refused instead.
    if (!g_machineCreated.load()) throw std::runtime_error("isMainProcess() called before Machine object was created");
    return g_mainProcess.load();
}

// Unlike isMainProcess this never refuses for being early: it takes the best source there is,
// first the recorded rank, then MPI, then the launcher's variables, of which the first one set
// decides.
bool Machine::printsHere()
{
    if (g_machineCreated.load()) return g_mainProcess.load();
    if (Parallel::isRunning()) return Parallel::GetRank() == 0;
    // Before MPI starts, the launcher's own numbering is all a process knows of its place.
    for (char const* variable : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
        if (char const* rank = std::getenv(variable)) return std::string_view(rank) == "0";
    // With no launcher variable the process is taken to run alone, and so it prints.
    return true;
}

bool Machine::isMpiBuild()
{
    return true;
}

// Asks again at each call, whereas printInfo and getInfo show the count kept at construction.
int Machine::numberOfProcesses() const
{
    return Parallel::GetNumProcesses();
}

int Machine::getProcessId()
{
    return Parallel::GetRank();
}

void Machine::printInfo() const
{
    // A threshold of WARNING or ERROR silences the start-up text; DEBUG, INFO and DEFAULT let it
    // through.
    if (Logger::getLogLevel() > Verbosity::DEFAULT) return;
    Banner::print();
    if (isMainProcess())
    {
        std::cout << "Total processes: " << number_of_processes_ << std::endl;
        std::cout << "Threads per process: " << 1 << std::endl;
    }
}

std::string Machine::getInfo() const
{
    return getInfo("/");
}

// The root redirects only what is read from files. The architecture, SIMD summary, logical core
// count, process count and device text describe the running process whatever the root is.
std::string Machine::getInfo(std::filesystem::path const& root) const
{
    fs::path const cpuinfo = root / "proc/cpuinfo";
    std::string model = cpuinfoValue(cpuinfo, "model name");
    std::string caches = cacheList(root);

    std::string out = titleLine("Machine Info", '=');
    out += std::format("  CPU                : {}\n", model.empty() ? "unknown" : model);
    out += std::format("  Architecture       : {}\n", cpu_.archName());
    out += std::format("  Cores              : {} physical / {} logical\n", physicalCores(cpuinfo),
                       std::thread::hardware_concurrency());
    out += std::format("  Max clock          : {}\n", maxClock(root));
    out += std::format("  SIMD               : {}\n", cpu_.simdSummary());
    if (!caches.empty()) out += std::format("  Cache              : {}\n", caches);
    out += std::format("  Memory             : {:.1f} GiB\n", totalMemoryGiB(root));
    out += std::format("  NUMA nodes         : {}\n", numaNodes(root));
    out += std::format("  MPI processes      : {}\n", number_of_processes_);
    std::string device = device_info_.format();
    if (!device.empty())
    {
        out += titleLine("Device Info", '-');
        out += device;
    }
    // Closes the report with a rule as wide as the lines of titleLine.
    out.append(80, '=');
    out += '\n';
    return out;
}

bool Machine::useGPU() const
{
    return device_ != nullptr && nonCpuBackendEnabled();
}

// A thread takes the next number, from 0 up, at its first call and keeps it for life. Numbers of
// ended threads are not reused, so a slot can exceed the number of threads now running.
int Machine::thread_slot()
{
    static std::atomic<int> next{0};
    thread_local int const slot = next.fetch_add(1);
    return slot;
}

} // namespace Core

} // namespace vornel
