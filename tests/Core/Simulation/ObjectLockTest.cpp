#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "TestUtils.hpp"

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
