#include "Core/Simulation/ObjectLock.hpp"

#include "Core/Serialization/ClientServerObject.hpp"

namespace vornel {

namespace {

// Depth of the simulation thread's nested scopes.
thread_local int scopeDepth = 0;
// Set on a handler's thread while it holds the lock: a scope opened by code that the
// handler calls is already covered, and waiting for the lock there would never end.
thread_local bool heldByHandler = false;

std::atomic<ObjectLock::InterpreterHooks const*> interpreterHooks{nullptr};

} // namespace

void ObjectLock::setInterpreterHooks(InterpreterHooks hooks)
{
    // Kept for the life of the process: a waiting thread may still restore through the
    // previous ones.
    interpreterHooks = new InterpreterHooks(hooks);
}

ObjectLock::InterpreterReleased::InterpreterReleased()
{
    auto const* hooks = interpreterHooks.load();
    if (hooks == nullptr || hooks->release == nullptr || hooks->restore == nullptr) return;
    state_ = hooks->release();
    if (state_ != nullptr) restore_ = hooks->restore;
}

ObjectLock::InterpreterReleased::~InterpreterReleased()
{
    if (restore_ != nullptr) restore_(state_);
}

ObjectLock& ObjectLock::instance()
{
    // Never destroyed: a server thread may still release it while statics are torn down.
    static auto* lock = new ObjectLock;
    return *lock;
}

ObjectLock::Scope::Scope()
{
    if (scopeDepth++ == 0 && !heldByHandler)
    {
        instance().lockForSimulation();
        ClientServerObjectRegistry::deferOnThisThread(true);
    }
}

// Objects made under the scope are complete once it ends; handlers see them from then on.
ObjectLock::Scope::~Scope()
{
    if (--scopeDepth == 0 && !heldByHandler)
    {
        ClientServerObjectRegistry::deferOnThisThread(false);
        ClientServerObjectRegistry::publishDeferred();
        instance().unlockForSimulation();
    }
}

bool ObjectLock::heldOnThisThread()
{
    return scopeDepth > 0 || heldByHandler;
}

bool ObjectLock::heldBySimulation()
{
    std::lock_guard lock(mutex_);
    return owner_ == Owner::Simulation;
}

void ObjectLock::lockForSimulation()
{
    {
        std::lock_guard lock(mutex_);
        if (owner_ == Owner::None)
        {
            owner_ = Owner::Simulation;
            return;
        }
    }
    // The holder is a handler, which may need the interpreter before it lets go.
    InterpreterReleased outside;
    std::unique_lock lock(mutex_);
    simulation_waiting_ = true;
    changed_.wait(lock, [this] { return owner_ == Owner::None; });
    simulation_waiting_ = false;
    owner_ = Owner::Simulation;
}

void ObjectLock::unlockForSimulation()
{
    {
        std::lock_guard lock(mutex_);
        owner_ = Owner::None;
    }
    changed_.notify_all();
}

void ObjectLock::yieldToWaiting()
{
    if (scopeDepth == 0 || heldByHandler) return;
    // The simulation thread is between steps here: what it made so far is complete.
    ClientServerObjectRegistry::publishDeferred();
    {
        std::lock_guard lock(mutex_);
        if (waiting_ == 0) return;
    }
    // The handlers let in may need the interpreter: loading an update can drop an object the
    // script made.
    InterpreterReleased outside;
    std::unique_lock lock(mutex_);
    if (waiting_ == 0) return;
    // Only the handlers waiting now get a turn; later arrivals wait for the next yield.
    turns_ = waiting_;
    yielding_ = true;
    owner_ = Owner::None;
    changed_.notify_all();
    // A handler counted in the turns may give up (cancelled) instead of running, so an
    // empty waiting list also ends the yield.
    changed_.wait(lock, [this] { return owner_ == Owner::None && (turns_ == 0 || waiting_ == 0); });
    yielding_ = false;
    turns_ = 0;
    owner_ = Owner::Simulation;
}

bool ObjectLock::acquire(std::atomic<bool> const& cancelled)
{
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] {
        if (cancelled) return true;
        if (owner_ != Owner::None) return false;
        return yielding_ ? turns_ > 0 : !simulation_waiting_;
    });
    --waiting_;
    if (cancelled)
    {
        changed_.notify_all();
        return false;
    }
    if (yielding_) --turns_;
    owner_ = Owner::Handler;
    heldByHandler = true;
    return true;
}

void ObjectLock::release()
{
    heldByHandler = false;
    {
        std::lock_guard lock(mutex_);
        owner_ = Owner::None;
    }
    changed_.notify_all();
}

void ObjectLock::wakeWaiting()
{
    {
        std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
}

int ObjectLock::waitingHandlers()
{
    std::lock_guard lock(mutex_);
    return waiting_;
}

} // namespace vornel
