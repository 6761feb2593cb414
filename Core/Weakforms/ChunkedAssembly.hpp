#pragma once
// Chunked assembly over per-thread state: element ranges are split into contiguous
// blocks, each worked on with a private state (integrator copies, transformations) made
// once, so that the work can later be handed to threads, one state each, without the
// result depending on the chunking. Everything runs in the calling thread today.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

namespace vornel::Threads {

// The half-open index range [begin, end).
struct Range
{
    int begin = 0;
    int end = 0;
};

inline constexpr int default_max_blocks = 1024;

// `make_state()` returns a std::unique_ptr to the state; `chunk_body(state, c)` runs for
// c = 0 .. chunks - 1. The first exception stops the loop and is rethrown after the
// state is gone; later chunks do not run.
template <typename MakeState, typename ChunkBody>
void for_each_chunk(int chunks, MakeState&& make_state, ChunkBody&& chunk_body)
{
    if (chunks <= 0) return;
    // One per instantiation: state construction may touch shared library caches.
    static std::mutex mutex;
    std::exception_ptr failure;
    decltype(make_state()) state;
    {
        std::lock_guard lock(mutex);
        try
        {
            state = make_state();
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    for (int c = 0; c < chunks && state && !failure; ++c)
    {
        try
        {
            chunk_body(*state, c);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    state.reset();
    if (failure) std::rethrow_exception(failure);
}

// Splits [0, n) into min(n, max_blocks) contiguous blocks; block c is
// [floor(c n / b), floor((c + 1) n / b)).
template <typename MakeState, typename BlockBody>
void for_each_block(int n, MakeState&& make_state, BlockBody&& block_body, int max_blocks = default_max_blocks)
{
    int const blocks = std::min(n, std::max(max_blocks, 1));
    for_each_chunk(blocks, make_state, [&](auto& state, int c) {
        Range const range{static_cast<int>(static_cast<long long>(c) * n / blocks),
                          static_cast<int>(static_cast<long long>(c + 1) * n / blocks)};
        if (range.begin < range.end) block_body(state, range, c);
    });
}

template <typename MakeState, typename Body>
void blocked_for(int n, MakeState&& make_state, Body&& body, int max_blocks = default_max_blocks)
{
    for_each_block(
        n, make_state,
        [&](auto& state, Range range, int) {
            for (int i = range.begin; i < range.end; ++i) body(state, i);
        },
        max_blocks);
}

} // namespace vornel::Threads
