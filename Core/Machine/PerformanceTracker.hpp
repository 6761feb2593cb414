#pragma once
// Scoped wall-clock timer feeding one process-wide call tree. Trackers end in the reverse
// order of their creation, on the main thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vornel {

class PerformanceTracker
{
  public:
    using Clock = std::chrono::steady_clock;

    struct PerformanceData
    {
        int calls = 0;
        // Accumulated duration in nanoseconds.
        std::int64_t total = 0;
        Clock::time_point start{};
        PerformanceData* parent = nullptr;
        std::unordered_map<std::string, PerformanceData> children;
        // Part of `total` (one call) that print charged to a measurement still open; the
        // close replaces it by the real duration.
        std::int64_t provisional = 0;
        bool hasProvisional = false;

        // Writes this node as one line of the tree and then its children.
        void print(std::string const& prefix, bool last, std::string const& name) const;
    };

    explicit PerformanceTracker(std::string const& label);
    ~PerformanceTracker();

    PerformanceTracker(PerformanceTracker const&) = delete;
    PerformanceTracker& operator=(PerformanceTracker const&) = delete;

    // Charges the open measurements provisionally and writes the whole tree.
    static void print();

  private:
    Clock::time_point start_;
    std::string label_;
};

namespace detail {
// The root of the call tree, for tests and benchmarks that read single timers.
PerformanceTracker::PerformanceData const& performanceRoot();
} // namespace detail

} // namespace vornel
