#pragma once
// A stand-in for the lock of an interpreter that embeds the library: held by one thread at a
// time (the script's), reentrant on it, and let go through the hooks the library calls
// around its waits. While one lives its hooks are installed; a thread that cannot take it in
// time says so instead of waiting for ever, so a wait that keeps it fails a test rather than
// hanging it.
#include "Core/Simulation/ObjectLock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vornel::test {

class InterpreterStandIn
{
  public:
    InterpreterStandIn()
    {
        current() = this;
        ObjectLock::setInterpreterHooks({&release, &restore});
    }
    ~InterpreterStandIn()
    {
        ObjectLock::setInterpreterHooks({});
        current() = nullptr;
    }
    InterpreterStandIn(InterpreterStandIn const&) = delete;
    InterpreterStandIn& operator=(InterpreterStandIn const&) = delete;

    bool take(std::chrono::seconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        if (depth_ > 0 && holder_ == std::this_thread::get_id())
        {
            ++depth_;
            return true;
        }
        if (!free_.wait_for(lock, limit, [this] { return depth_ == 0; })) return false;
        holder_ = std::this_thread::get_id();
        depth_ = 1;
        return true;
    }
    void give()
    {
        {
            std::lock_guard lock(mutex_);
            if (--depth_ > 0) return;
            holder_ = {};
        }
        free_.notify_all();
    }
    bool heldHere()
    {
        std::lock_guard lock(mutex_);
        return depth_ > 0 && holder_ == std::this_thread::get_id();
    }

  private:
    static InterpreterStandIn*& current()
    {
        static InterpreterStandIn* standIn = nullptr;
        return standIn;
    }

    // The depth held, for `restore`; null where this thread held nothing.
    static void* release()
    {
        auto& self = *current();
        int* depth = nullptr;
        {
            std::lock_guard lock(self.mutex_);
            if (self.depth_ == 0 || self.holder_ != std::this_thread::get_id()) return nullptr;
            depth = new int(self.depth_);
            self.depth_ = 0;
            self.holder_ = {};
        }
        self.free_.notify_all();
        return depth;
    }
    static void restore(void* state)
    {
        auto& self = *current();
        auto* depth = static_cast<int*>(state);
        std::unique_lock lock(self.mutex_);
        self.free_.wait(lock, [&] { return self.depth_ == 0; });
        self.holder_ = std::this_thread::get_id();
        self.depth_ = *depth;
        delete depth;
    }

    std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id holder_;
    int depth_ = 0;
};

} // namespace vornel::test
