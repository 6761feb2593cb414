/*
 * Issues stamps by relaxed atomic increments, which order no other memory between threads.
 */
#include "Core/Mesh/TimeStamp.hpp"

#include <atomic>

namespace vornel {

TimeStamp TimeStamp::next()
{
    static std::atomic<std::uint64_t> counter{0};
    return TimeStamp(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

} // namespace vornel
