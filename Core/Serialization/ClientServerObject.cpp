/*
 * Hands out object identifiers, maps them to live objects, and runs the configuration that has to
 * wait until a restore is done. Constructing a ClientServerObject enters it in the registry and
 * destroying it takes it out. On a deferring thread, new objects wait in a second map, out of
 * getObject's reach, until that same thread calls publishDeferred. One mutex guards both maps,
 * while the deferring and identifying flags are per thread. Traits to configure queue separately
 * in the pending list, which configureAllAfterRestore works through and empties.
 */
#include "Core/Serialization/ClientServerObject.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <unordered_map>

namespace vornel {

std::atomic<std::uint64_t> UniqueObjectIdentifier::unique_counter{0};

namespace {

// The atomic increment gives concurrent callers different values. The first identifier is 1, and
// reaching the largest 64-bit value throws instead of returning it.
std::uint64_t nextIdentifier(std::atomic<std::uint64_t>& counter)
{
    auto id = ++counter;
    if (id == std::numeric_limits<std::uint64_t>::max())
        throw std::runtime_error("UniqueObjectIdentifier: unique_counter has reached its maximum value");
    return id;
}

// The registry outlives every object only if it is never destroyed: objects held in
// other static storage may unregister after ordinary statics are gone at exit.
struct ObjectRegistry
{
    std::mutex mutex;
    std::unordered_map<std::uint64_t, ClientServerObject*> objects;
    // Made by a deferring thread and not yet published, with that thread.
    std::unordered_map<std::uint64_t, std::pair<ClientServerObject*, std::thread::id>> deferred;
};

thread_local bool deferring = false;
thread_local bool identifying = false;

ObjectRegistry& objectRegistry()
{
    static auto* registry = new ObjectRegistry;
    return *registry;
}

struct PendingList
{
    std::vector<ConfigureAfterRestoreTrait*> entries;
    bool configuring = false;
};

PendingList& pending()
{
    static auto* list = new PendingList;
    return *list;
}

} // namespace

UniqueObjectIdentifier::UniqueObjectIdentifier() : id_(nextIdentifier(unique_counter)) {}

UniqueObjectIdentifier::UniqueObjectIdentifier(std::string const& text) : id_(std::stoull(text)) {}

ClientServerObject::ClientServerObject()
{
    ClientServerObjectRegistry::registerObject(*this);
}

// A copy is a new object with an identity of its own.
ClientServerObject::ClientServerObject(ClientServerObject const& other)
    : SerializationTrait(other), UserInterfacePropertiesPanelTrait(other), UniqueObjectIdentifier()
{
    ClientServerObjectRegistry::registerObject(*this);
}

ClientServerObject::~ClientServerObject()
{
    ClientServerObjectRegistry::unregisterObject(*this);
}

// outer_ reads the flag before the body sets it, so in nested scopes only the outermost one clears
// it again.
IdentifiedRecords::IdentifiedRecords() : outer_(!identifying)
{
    identifying = true;
}

IdentifiedRecords::~IdentifiedRecords()
{
    if (outer_) identifying = false;
}

bool IdentifiedRecords::active()
{
    return identifying;
}

void ClientServerObject::save(Properties& properties) const
{
    properties.save("ID", getUniqueId());
}

void ClientServerObjectRegistry::registerObject(ClientServerObject& object)
{
    auto& r = objectRegistry();
    std::lock_guard lock(r.mutex);
    if (deferring)
        r.deferred.emplace(object.getUniqueId(), std::pair(&object, std::this_thread::get_id()));
    else
        r.objects.emplace(object.getUniqueId(), &object);
}

// Both maps are searched because the thread's flag may have changed since the object registered.
// The pointer comparison keeps an object from removing an entry that another object holds under
// the same identifier.
void ClientServerObjectRegistry::unregisterObject(ClientServerObject& object)
{
    auto& r = objectRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(object.getUniqueId());
    if (it != r.objects.end() && it->second == &object) r.objects.erase(it);
    auto held = r.deferred.find(object.getUniqueId());
    if (held != r.deferred.end() && held->second.first == &object) r.deferred.erase(held);
}

// Turning deferral off publishes nothing; objects already held back stay so until publishDeferred
// runs on the thread that made them.
void ClientServerObjectRegistry::deferOnThisThread(bool defer)
{
    deferring = defer;
}

void ClientServerObjectRegistry::publishDeferred()
{
    auto& r = objectRegistry();
    std::lock_guard lock(r.mutex);
    auto const self = std::this_thread::get_id();
    for (auto it = r.deferred.begin(); it != r.deferred.end();)
    {
        if (it->second.second == self)
        {
            r.objects.emplace(it->first, it->second.first);
            it = r.deferred.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// An unknown or still deferred identifier makes at throw std::out_of_range. The lock ends with the
// call, so the returned pointer does not keep the object alive.
ClientServerObject* ClientServerObjectRegistry::getObject(UniqueObjectIdentifier const& id)
{
    auto& r = objectRegistry();
    std::lock_guard lock(r.mutex);
    return r.objects.at(id.getUniqueId());
}

ConfigureAfterRestoreTrait::ConfigureAfterRestoreTrait(ConfigureAfterRestoreTrait* self)
{
    pending().entries.push_back(self);
}

ConfigureAfterRestoreTrait::~ConfigureAfterRestoreTrait()
{
    auto& list = pending();
    // During the pass, entries are nulled to keep their positions. With A, B and C queued and B
    // being configured, erasing A would move C into B's place and the loop would skip it.
    if (list.configuring)
        std::replace(list.entries.begin(), list.entries.end(), this, static_cast<ConfigureAfterRestoreTrait*>(nullptr));
    else
        std::erase(list.entries, this);
}

void ConfigureAfterRestoreTrait::configureAllAfterRestore()
{
    auto& list = pending();
    list.configuring = true;
    try
    {
        // Indexing with the size read each round lets configureAfterRestore queue further entries:
        // they may reallocate the vector, and they are configured in this same pass.
        for (std::size_t i = 0; i < list.entries.size(); ++i)
            if (auto* entry = list.entries[i]) entry->configureAfterRestore();
    }
    catch (...)
    {
        list.configuring = false;
        list.entries.clear();
        throw;
    }
    list.configuring = false;
    list.entries.clear();
}

} // namespace vornel
