#pragma once
// Process-unique identities through which the control server reaches live objects, and
// the late configuration of objects that refer to others by name after a restore.
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/PropertiesPanel.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vornel {

class UniqueObjectIdentifier
{
  public:
    UniqueObjectIdentifier();
    explicit UniqueObjectIdentifier(std::string const& text);
    explicit UniqueObjectIdentifier(std::uint64_t id) : id_(id) {}

    std::uint64_t getUniqueId() const { return id_; }

  private:
    static std::atomic<std::uint64_t> unique_counter;
    std::uint64_t id_;
};

// The serialization interface is a virtual base, so that objects whose own interfaces
// already carry it (the conditions of some models) can be client-server objects too.
class ClientServerObject : public virtual SerializationTrait,
                           public UserInterfacePropertiesPanelTrait,
                           public UniqueObjectIdentifier
{
  public:
    ClientServerObject();
    ClientServerObject(ClientServerObject const&);
    ClientServerObject& operator=(ClientServerObject const&) { return *this; }
    ~ClientServerObject() override;

    // A restored object keeps the identifier it got at construction.
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
};

class ClientServerObjectRegistry
{
  public:
    static void registerObject(ClientServerObject& object);
    static void unregisterObject(ClientServerObject& object);
    // Only published objects; throws std::out_of_range for any other identifier.
    static ClientServerObject* getObject(UniqueObjectIdentifier const& id);

    // An object registers from its base constructor, before the rest of it exists. While
    // the calling thread defers, the objects it makes are held back from lookups until it
    // publishes them, at a point where each of them is complete; elsewhere they are
    // published at once.
    static void deferOnThisThread(bool defer);
    static void publishDeferred();
};

// While one lives on a thread, the records of client-server objects that thread writes as
// elements of a list carry each object's "ID", also where the object's class saves none: the
// control server's configuration names every object an outside program can query or update.
// A saved file holds none, as a loaded object gets an identifier of its own.
class IdentifiedRecords
{
  public:
    IdentifiedRecords();
    ~IdentifiedRecords();
    IdentifiedRecords(IdentifiedRecords const&) = delete;
    IdentifiedRecords& operator=(IdentifiedRecords const&) = delete;

    static bool active();

  private:
    bool outer_;
};

class ConfigureAfterRestoreTrait
{
  public:
    explicit ConfigureAfterRestoreTrait(ConfigureAfterRestoreTrait* self);
    ConfigureAfterRestoreTrait() : ConfigureAfterRestoreTrait(this) {}
    ConfigureAfterRestoreTrait(ConfigureAfterRestoreTrait const&) : ConfigureAfterRestoreTrait(this) {}
    ConfigureAfterRestoreTrait& operator=(ConfigureAfterRestoreTrait const&) { return *this; }
    virtual ~ConfigureAfterRestoreTrait();

    virtual void configureAfterRestore() = 0;

    // Runs every enlisted object once, including those enlisted during the run.
    static void configureAllAfterRestore();
};

} // namespace vornel
