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
#include <thread>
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
        if (slot.prepared) return *slot.instance;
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
        // The slot-0 thread is recognised by its id, which is cheaper per point than the
        // machine's thread-local slot number; the id is only set by that thread itself.
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return use(acquire(slots_[0]));
        auto const s = Core::Machine::thread_slot();
        if (s == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        if (s >= 0 && static_cast<std::size_t>(s) < slots_.size()) return use(acquire(slots_[static_cast<std::size_t>(s)]));
        std::lock_guard lock(mutex_);
        return use(acquire(fallback_));
    }

  private:
    std::function<std::unique_ptr<Instance>()> build_;
    std::function<void(Instance&)> prepare_;
    std::vector<InstanceSlot> slots_;
    InstanceSlot fallback_;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

} // namespace vornel
