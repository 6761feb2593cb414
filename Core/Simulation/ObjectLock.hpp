#pragma once
// The one process-wide lock that separates the simulation thread from the control
// server's handlers: whoever touches the simulation, the object registry or a registered
// object holds it. The simulation thread takes it through `Scope` (reentrant on that
// thread) and hands it to waiting handlers at the points where it checks for requests.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vornel {

class ObjectLock
{
  public:
    static ObjectLock& instance();

    // Held by the simulation thread while it works on live objects. Nested scopes on one
    // thread share the hold; the simulation thread takes precedence over handlers that
    // are still waiting, so a flood of requests cannot stall a run.
    class Scope
    {
      public:
        Scope();
        ~Scope();
        Scope(Scope const&) = delete;
        Scope& operator=(Scope const&) = delete;
    };

    // When the calling thread holds the lock through a Scope, lets the handlers that are
    // waiting now run (one at a time) and takes the lock back after them. Elsewhere it
    // does nothing: handlers are not kept out then.
    void yieldToWaiting();

    // A handler's hold. Waits until the lock is free or `cancelled` is set; false when
    // cancelled, so a handler never blocks a shutdown.
    bool acquire(std::atomic<bool> const& cancelled);
    void release();
    // Makes waiting handlers look at their cancellation flag again.
    void wakeWaiting();

    // Handlers waiting for the lock right now.
    int waitingHandlers();

    // Whether the calling thread holds the lock, through a Scope or as a handler.
    static bool heldOnThisThread();
    // Whether the simulation side holds it, on whichever thread.
    bool heldBySimulation();

  private:
    enum class Owner
    {
        None,
        Simulation,
        Handler
    };

    void lockForSimulation();
    void unlockForSimulation();

    std::mutex mutex_;
    std::condition_variable changed_;
    Owner owner_ = Owner::None;
    int waiting_ = 0;
    bool simulation_waiting_ = false;
    bool yielding_ = false;
    // Handlers still admitted during the current yield.
    int turns_ = 0;
};

} // namespace vornel
