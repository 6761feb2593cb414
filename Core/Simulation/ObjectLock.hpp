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

    // How a layer that embeds the library in an interpreter with a lock of its own (a
    // script's) lets go of that lock. `release` lets go when the calling thread holds it and
    // returns what `restore` takes to hold it again; it returns null, and nothing is restored,
    // when the thread held nothing.
    struct InterpreterHooks
    {
        void* (*release)() = nullptr;
        void (*restore)(void*) = nullptr;
    };
    static void setInterpreterHooks(InterpreterHooks hooks);

    // Lets go of the interpreter's lock, where this thread holds it, for as long as it lives.
    // Every wait for another thread of the library is made in one: a handler may need the
    // interpreter to finish (to drop an object a script made), and the waiting thread would
    // otherwise wait for the very thread that waits for it. It is taken back once the wait is
    // over, after any mutex the wait used has been let go.
    class InterpreterReleased
    {
      public:
        InterpreterReleased();
        ~InterpreterReleased();
        InterpreterReleased(InterpreterReleased const&) = delete;
        InterpreterReleased& operator=(InterpreterReleased const&) = delete;

      private:
        void (*restore_)(void*) = nullptr;
        void* state_ = nullptr;
    };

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
