#pragma once
// Compiled expression instances per thread: the first thread that evaluates (thread slot 0,
// the main thread in a run without helpers) owns a private instance and evaluates it
// without a lock; every other thread shares one fallback instance under the owner's lock.
// Building and preparing instances lazily is serialised process-wide, because it reads the
// registry and asks functions for engines.
#include "Core/Machine/Machine.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vornel {

template <typename Instance>
class PerThreadInstances
{
  public:
    struct InstanceSlot
    {
        std::unique_ptr<Instance> instance;
        bool prepared = false;
    };

    PerThreadInstances(std::function<std::unique_ptr<Instance>()> build, std::function<void(Instance&)> prepare)
        : build_(std::move(build)), prepare_(std::move(prepare)), slots_(1)
    {
        if (!build_ || !prepare_) throw std::logic_error("PerThreadInstances: build and prepare must be set.");
    }

    // Builds slot 0's instance now, without the process-wide lock: the caller is making
    // the engine and nothing else can see it yet.
    void buildFirst() { slots_[0].instance = build_(); }

    Instance& acquire(InstanceSlot& slot)
    {
        if (slot.prepared) [[likely]]
            return *slot.instance;
        return prepare(slot);
    }

    // Kept out of line, so that the check above stays inline at every point.
    [[gnu::noinline]] Instance& prepare(InstanceSlot& slot)
    {
        std::lock_guard lock(per_thread_prepare_mutex());
        if (!slot.instance) slot.instance = build_();
        prepare_(*slot.instance);
        slot.prepared = true;
        return *slot.instance;
    }

    // Runs `use` on the calling thread's instance: its own slot without a lock, or the
    // shared fallback with the lock held for the whole use.
    template <typename F>
    decltype(auto) with(F&& use)
    {
        // The slot-0 thread is recognised by its identity, which is cheaper per point than
        // the machine's thread-local slot number; it is only set by that thread itself.
        if (owner_.load(std::memory_order_relaxed) == threadIdentity()) [[likely]]
            return use(acquire(slots_[0]));
        return withOtherThread(std::forward<F>(use));
    }

  private:
    // The calling thread's identity: its thread pointer, one register read where the
    // compiler offers it, which like a thread id is unique among running threads.
    static void const* threadIdentity()
    {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
        return __builtin_thread_pointer();
#else
        static thread_local char marker;
        return &marker;
#endif
    }

    // Out of line, so that `use` is inlined once, into the path every point takes.
    template <typename F>
    [[gnu::noinline]] decltype(auto) withOtherThread(F&& use)
    {
        auto const s = Core::Machine::thread_slot();
        if (s == 0) owner_.store(threadIdentity(), std::memory_order_relaxed);
        if (s >= 0 && static_cast<std::size_t>(s) < slots_.size()) return use(acquire(slots_[static_cast<std::size_t>(s)]));
        std::lock_guard lock(mutex_);
        return use(acquire(fallback_));
    }

    std::function<std::unique_ptr<Instance>()> build_;
    std::function<void(Instance&)> prepare_;
    std::vector<InstanceSlot> slots_;
    InstanceSlot fallback_;
    std::mutex mutex_;
    std::atomic<void const*> owner_{nullptr};
};

} // namespace vornel
