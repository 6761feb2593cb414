#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "Core/Simulation/InterpreterStandIn.hpp"
#include "TestUtils.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>

using namespace vornel;

namespace {

struct Plain : ClientServerObject
{
};

// Whether a lookup from another thread, as a server handler makes it, finds the object.
bool visibleToHandlers(ClientServerObject const& object)
{
    return std::async(std::launch::async, [id = object.getUniqueId()] {
               try
               {
                   return ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(id)) != nullptr;
               }
               catch (std::out_of_range const&)
               {
                   return false;
               }
           })
        .get();
}

} // namespace

// An object registers from its base constructor; under the lock a handler must not reach
// it before the code that makes it has finished, which it has once the hold ends or the
// simulation yields.
TEST(ObjectLock, ObjectsMadeUnderTheLockReachHandlersOnceComplete)
{
    std::unique_ptr<Plain> first, second, dropped;
    std::uint64_t droppedId = 0;
    {
        ObjectLock::Scope outer;
        first = std::make_unique<Plain>();
        {
            ObjectLock::Scope inner;
            second = std::make_unique<Plain>();
        }
        dropped = std::make_unique<Plain>();
        droppedId = dropped->getUniqueId();
        dropped.reset();
        EXPECT_FALSE(visibleToHandlers(*first));
        EXPECT_FALSE(visibleToHandlers(*second));
        // A yield is a point between steps: what was made so far is complete.
        ObjectLock::instance().yieldToWaiting();
        EXPECT_TRUE(visibleToHandlers(*first));
    }
    EXPECT_TRUE(visibleToHandlers(*second));
    EXPECT_THROW(ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(droppedId)), std::out_of_range);
    // Outside any hold, nothing is deferred.
    Plain outside;
    EXPECT_TRUE(visibleToHandlers(outside));
}

namespace {

// A handler as the server runs one: it takes the lock, then needs the interpreter (as loading
// an update that drops an object the script made does), once `ready` allows. Whether it got
// the interpreter in time.
std::future<bool> handlerNeedingTheInterpreter(test::InterpreterStandIn& interpreter, std::promise<void>* holding,
                                               std::atomic<bool> const* ready)
{
    return std::async(std::launch::async, [&interpreter, holding, ready] {
        std::atomic<bool> const cancelled{false};
        if (!ObjectLock::instance().acquire(cancelled)) return false;
        if (holding) holding->set_value();
        while (ready && !*ready) std::this_thread::yield();
        bool const took = interpreter.take();
        if (took) interpreter.give();
        ObjectLock::instance().release();
        return took;
    });
}

} // namespace

// The script's thread holds its interpreter's lock when it comes to wait for a handler, at a
// point between steps or at the start of a call while a handler holds the objects: it lets go
// of the interpreter for the wait and holds it again after.
TEST(ObjectLock, TheScriptsThreadWaitsForAHandlerWithoutHoldingTheInterpreter)
{
    test::InterpreterStandIn interpreter;
    ASSERT_TRUE(interpreter.take());
    {
        ObjectLock::Scope running;
        auto handler = handlerNeedingTheInterpreter(interpreter, nullptr, nullptr);
        while (ObjectLock::instance().waitingHandlers() == 0) std::this_thread::yield();
        ObjectLock::instance().yieldToWaiting();
        EXPECT_TRUE(handler.get()) << "between steps";
        EXPECT_TRUE(interpreter.heldHere());
    }
    std::promise<void> holding;
    std::atomic<bool> entering{false};
    auto handler = handlerNeedingTheInterpreter(interpreter, &holding, &entering);
    holding.get_future().wait();
    entering = true;
    {
        ObjectLock::Scope call;
        EXPECT_TRUE(handler.get()) << "at a call";
        EXPECT_TRUE(interpreter.heldHere());
    }
    interpreter.give();
}
