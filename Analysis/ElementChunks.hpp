#pragma once
// Element loops of the reports and the field projection run over at most 1024 contiguous
// chunks of the local elements, each with its own partial result combined in chunk
// order, so the result does not depend on how chunks might be scheduled.
#include <algorithm>
#include <cstdint>
#include <exception>

namespace vornel::ElementChunks {

inline constexpr int maxChunks = 1024;

inline int count(int elements)
{
    return std::max(0, std::min(elements, maxChunks));
}

// Calls work(chunk, first, last) for chunk = 0 .. count(elements) - 1 in ascending order,
// chunk c covering the elements [c·NE/n, (c+1)·NE/n). The first exception stops the loop;
// the chunks not yet started are skipped and the exception is rethrown after the loop.
template <typename Work>
void run(int elements, Work&& work)
{
    int const chunks = count(elements);
    std::exception_ptr failure;
    for (int c = 0; c < chunks && !failure; ++c)
    {
        try
        {
            auto const first = static_cast<int>(static_cast<std::int64_t>(c) * elements / chunks);
            auto const last = static_cast<int>(static_cast<std::int64_t>(c + 1) * elements / chunks);
            work(c, first, last);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace vornel::ElementChunks
