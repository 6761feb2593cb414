/*
 * Checks how objects are rebuilt from records: the registry looks up a record's "ClassName",
 * constructs that class from the record, and restore hands the result to a pointer, a list or a
 * map of the type the caller wants. Square and Label are registered for this; both can be created,
 * but just Square is a ShapeTrait, which separates an unknown class from one of the wrong type.
 * The later tests cover the identities given to objects, the calls made once restoring is done,
 * the JSON that describes a properties panel, and the errors for records of the wrong shape.
 * Identities and the list of pending calls are shared by the whole process, so those tests depend
 * on what was constructed before them.
 */
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/PropertiesPanel.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "TestUtils.hpp"

#include <format>
#include <map>
#include <unordered_map>
#include <vector>

using namespace vornel;

namespace {

// The type that restore is asked for below. Tests tell restored squares apart by area, since a
// caller holding this interface cannot see the side.
class ShapeTrait : public NameTrait, public SerializationTrait
{
  public:
    virtual double area() const = 0;
};

// A polymorphic child with a nested Name, the pattern every named registered class uses.
class Square : public SerializableObject, public ShapeTrait
{
  public:
    // This text is what saveClassName writes under "ClassName" and what the registry looks up in
    // create, so changing it would leave existing records unreadable.
    VORNEL_CLASS_KEY("test.Square")

    Square(std::string name, double side) : name_(std::move(name)), side_(side) {}
    // The registry builds objects from a record, and load fills the members; a missing or mistyped
    // key therefore throws out of the constructor and no object results.
    explicit Square(Properties const& p) : SerializableObject(p) { load(p); }

    std::string_view getName() const override { return name_.getName(); }
    double area() const override { return side_ * side_; }
    void load(Properties const& p) override
    {
        // Name is a record of its own, so the stored form is nested: {"Name":{"Name":"Wall"}}.
        p.load(name_, "Name");
        p.load(side_, "Side");
    }
    void save(Properties& p) const override
    {
        // Without this key the record could not be restored as a child, as the "Nameless" case in
        // RestoreOneChild shows.
        saveClassName(p);
        p.save("Name", name_);
        p.save("Side", side_);
    }

  private:
    Name name_;
    double side_ = 0;
};

// Registered, but not a shape.
class Label : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("test.Label")

    explicit Label(Properties const& p) : SerializableObject(p) {}
    // Reads nothing, so a record holding just "ClassName" is enough to build a Label; restoring
    // one as a shape then fails over its type and not over a missing key.
    void load(Properties const&) override {}
    void save(Properties& p) const override { saveClassName(p); }
};

// Builds the record through Square's own save, so the tests follow its format instead of repeating
// it.
Properties squareRecord(std::string const& name, double side)
{
    auto p = Properties::empty();
    Square(name, side).save(p);
    return p;
}

struct Counted : ClientServerObject
{
};

// The first identity issued in this process; nothing in the library makes one at load.
std::uint64_t const firstIssuedId = Counted().getUniqueId();

} // namespace

// The tests create both classes by key without registering them first, so the registrations stand
// at namespace scope, outside the test bodies.
VORNEL_REGISTER_CLASS(Square)
VORNEL_REGISTER_CLASS(Label)

TEST(Serialization, DuplicateAndUnknownClasses)
{
    auto& registry = Serialization::getInstance();
    EXPECT_THROW_MSG(registry.registerClass<Label>("test.Square"), ApplicationException,
                     "Class \"test.Square\" has already been registered with the serialization factory.");
    // The refused registration has not displaced the first one: the key still yields a Square and
    // not a Label.
    EXPECT_NE(std::dynamic_pointer_cast<Square>(registry.create("test.Square", squareRecord("a", 1))), nullptr);
    EXPECT_THROW_MSG(registry.create("test.Circle", Properties::empty()), ApplicationException,
                     "Unknown class name encountered during deserialization: \"test.Circle\".");
}

TEST(Serialization, RestoreOneChild)
{
    auto parent = Properties::empty();
    parent.save("Shape", squareRecord("s", 3).getJson());
    parent.save("Empty", nullptr);
    parent.save("Wrong", nlohmann::json{{"ClassName", "test.Label"}});
    parent.save("Nameless", nlohmann::json{{"Side", 1}});

    std::shared_ptr<ShapeTrait> shape;
    Serialization::restore(parent, shape, "Shape");
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->area(), 9);
    // The pointer still holds the square restored above, so this shows that null clears it rather
    // than leaving it alone.
    Serialization::restore(parent, shape, "Empty");
    EXPECT_EQ(shape, nullptr);
    // Label is registered and its record is complete, but it is no ShapeTrait; the message names
    // the class found in the record.
    EXPECT_THROW_MSG(Serialization::restore(parent, shape, "Wrong"), std::runtime_error,
                     "Could not restore object of type \"test.Label\".");
    // A record without "ClassName" fails before its other keys matter, although "Side" is present.
    EXPECT_THROW_MSG(Serialization::restore(parent, shape, "Nameless"), std::runtime_error,
                     "Unknown key \"ClassName\" encountered during deserialization.");
    // An unregistered class is the registry's own error, whatever the record holds.
    parent.save("Unknown", nlohmann::json{{"ClassName", "test.Circle"}, {"Side", -1}});
    EXPECT_THROW_MSG(Serialization::restore(parent, shape, "Unknown"), ApplicationException,
                     "Unknown class name encountered during deserialization: \"test.Circle\".");
    EXPECT_THROW_MSG(Serialization::restore(parent, shape, "Missing"), std::runtime_error,
                     "Unknown key \"Missing\" encountered during deserialization.");
}

TEST(Serialization, RestoreVectorAppendsAndMapKeysByName)
{
    auto parent = Properties::empty();
    std::vector<std::shared_ptr<Square>> three{std::make_shared<Square>("a", 1), std::make_shared<Square>("b", 2),
                                               std::make_shared<Square>("a", 3)};
    parent.save("List", three);

    // Two shapes are already in the list and three are restored, so five remain: restoring
    // appends, whereas Properties::load replaces a list.
    std::vector<std::shared_ptr<ShapeTrait>> list{three[0], three[1]};
    Serialization::restore(parent, list, "List");
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4]->area(), 9);

    // A later element of one name replaces an earlier one.
    std::map<std::string, std::shared_ptr<ShapeTrait>> byName{{"c", std::make_shared<Square>("c", 5)}};
    // The list holds "a" with side 1, "b", then "a" with side 3. Together with the existing "c"
    // that makes three entries, and "a" has area 9 from the later element.
    Serialization::restore(parent, byName, "List");
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName.at("a")->area(), 9);
    parent.save("List", std::vector<std::shared_ptr<Square>>{three[0], three[1]});
    // "c" is not in the record this time and must survive with area 25, so restoring merges into
    // the map and does not clear it.
    byName = {{"c", std::make_shared<Square>("c", 5)}};
    Serialization::restore(parent, byName, "List");
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName.at("a")->area(), 1);
    EXPECT_EQ(byName.at("b")->area(), 4);
    EXPECT_EQ(byName.at("c")->area(), 25);

    // A map saves as an array in name order and restores to the same content.
    auto again = Properties::empty();
    again.save("Map", byName);
    // The map's keys are not stored separately; each element carries its name, from which the
    // restored map gets its key.
    EXPECT_TRUE(again.getJson()["Map"].is_array());
    std::unordered_map<std::string, std::shared_ptr<ShapeTrait>> restored;
    Serialization::restore(again, restored, "Map");
    EXPECT_EQ(restored.size(), 3u);

    parent.save("WithNull", nlohmann::json::array({squareRecord("c", 1).getJson(), nullptr}));
    std::vector<std::shared_ptr<ShapeTrait>> partial;
    EXPECT_THROW(Serialization::restore(parent, partial, "WithNull"), std::runtime_error);
    // The square before the null had already been added when the error was raised, so a failed
    // restore can leave a list partly filled.
    EXPECT_EQ(partial.size(), 1u);
}

TEST(Serialization, SaveLoadSaveIsIdentical)
{
    auto first = squareRecord("Wall", 2.5);
    EXPECT_EQ(first.getJson().dump(), R"({"ClassName":"test.Square","Name":{"Name":"Wall"},"Side":2.5})");
    auto object = Serialization::getInstance().create("test.Square", first);
    auto second = Properties::empty();
    std::dynamic_pointer_cast<Square>(object)->save(second);
    // Comparing the text is enough because keys come out in a fixed order whatever the order of
    // saving.
    EXPECT_EQ(first.getJson().dump(), second.getJson().dump());
}

TEST(Serialization, MalformedJsonIsAnErrorNotACrash)
{
    // The parser throws, so no Properties object is ever constructed from the broken text.
    EXPECT_THROW(Properties(nlohmann::json::parse("{\"ClassName\": ")), nlohmann::json::parse_error);
    // The outer "Name" is a proper record; the wrong type sits one level down, and the error still
    // reaches the caller of the outer constructor.
    Properties wrongType(nlohmann::json::parse(R"({"ClassName":"test.Square","Name":{"Name":3},"Side":1})"));
    // The braces matter: Square(wrongType) as a statement of its own would declare a variable
    // called wrongType instead of constructing from the record.
    EXPECT_THROW_MSG(Square{wrongType}, nlohmann::json::type_error,
                     "[json.exception.type_error.302] type must be string, but is number");
    auto parent = Properties::empty();
    parent.save("Shape", nlohmann::json{{"ClassName", 5}});
    std::shared_ptr<ShapeTrait> shape;
    // A child's failure passes through as it was raised.
    EXPECT_THROW_MSG(Serialization::restore(parent, shape, "Shape"), nlohmann::json::type_error,
                     "[json.exception.type_error.302] type must be string, but is number");
}

TEST(ClientServerObject, IdentifiersAreUniqueAndLeaveTheRegistry)
{
    // Identities start at 1. The value was taken during static initialization, before the tests
    // ran, so an object with an identity constructed earlier than that would break this check.
    EXPECT_EQ(firstIssuedId, 1u);
    auto a = std::make_unique<Counted>();
    Counted b;
    EXPECT_EQ(b.getUniqueId(), a->getUniqueId() + 1);
    EXPECT_EQ(ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(b.getUniqueId())), &b);
    // Copied out first, because the object is gone after the reset and just its number is left to
    // look up.
    auto id = a->getUniqueId();
    a.reset();
    // The text comes from the standard library and not from the registry, so another library
    // implementation may word it differently; the same holds for "stoull" below.
    EXPECT_THROW_MSG(ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(id)), std::out_of_range,
                     "unordered_map::at");

    // A restored object is new: the saved "ID" is not read back.
    auto record = Properties::empty();
    b.save(record);
    // The identity is written to the record even though load takes no notice of it.
    EXPECT_EQ(record.getJson()["ID"], b.getUniqueId());
    Counted restored;
    restored.load(record);
    EXPECT_NE(restored.getUniqueId(), b.getUniqueId());

    // Text is read as std::stoull reads it: leading spaces are skipped and reading stops at the
    // first character that is no digit, so "  42abc" gives 42.
    EXPECT_EQ(UniqueObjectIdentifier(std::string("  42abc")).getUniqueId(), 42u);
    EXPECT_THROW_MSG(UniqueObjectIdentifier(std::string("x1")), std::invalid_argument, "stoull");
    // Longer than 18446744073709551615, the largest 64-bit unsigned value, so it is out of range
    // rather than cut down.
    EXPECT_THROW_MSG(UniqueObjectIdentifier(std::string("99999999999999999999999")), std::out_of_range, "stoull");
}

namespace {

// Counts its calls and can run an action during one, which lets a test destroy or create other
// objects while the pass is under way.
struct Late : ConfigureAfterRestoreTrait
{
    std::function<void()> action;
    int calls = 0;
    void configureAfterRestore() override
    {
        ++calls;
        // Most instances set no action, and calling an empty std::function would throw
        // std::bad_function_call.
        if (action) action();
    }
};

} // namespace

TEST(ConfigureAfterRestore, RunsOnceSkipsDestroyedAndTakesLateComers)
{
    ConfigureAfterRestoreTrait::configureAllAfterRestore(); // start from an empty list
    auto first = std::make_unique<Late>();
    auto victim = std::make_unique<Late>();
    // Destroyed before the pass begins, while victim is destroyed in the middle of it; a pass that
    // kept pointers to either would call a dead object.
    auto gone = std::make_unique<Late>();
    gone.reset();
    std::unique_ptr<Late> latecomer;
    Late* victimRaw = victim.get();
    // The captures are references, so victim and latecomer have to be declared earlier and outlive
    // the pass that runs this.
    first->action = [&] {
        victim.reset();
        latecomer = std::make_unique<Late>();
    };
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(victim, nullptr);
    (void)victimRaw;
    ASSERT_NE(latecomer, nullptr);
    // Constructed while the pass was running and still called by that same pass.
    EXPECT_EQ(latecomer->calls, 1);
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    // A second pass does not call an object again: each one is due once after its construction.
    EXPECT_EQ(first->calls, 1);

    Late failing;
    Late after;
    // failing is constructed before after and is called first, so its exception ends the pass
    // before after has its turn.
    failing.action = [] { throw std::runtime_error("bad report"); };
    EXPECT_THROW(ConfigureAfterRestoreTrait::configureAllAfterRestore(), std::runtime_error);
    EXPECT_EQ(after.calls, 0);
    ConfigureAfterRestoreTrait::configureAllAfterRestore();
    // The pass that threw also dropped what was still waiting. The next one neither throws again
    // nor calls after, so an object behind a failure is never configured.
    EXPECT_EQ(after.calls, 0);
}

TEST(PropertiesPanel, WidgetDescriptions)
{
    // A panel without widgets is an empty array and not null.
    EXPECT_EQ(Counted().getPropertiesPanel().getProperties().getJson().dump(), "[]");

    PropertiesPanel panel("Time-Domain Magnetic Model");
    // The arguments have the opposite meaning for a text widget: the first becomes "Field" and the
    // second "Label", as the expected JSON shows. For the toggle and number widgets the label
    // comes first.
    panel.addWidget(TextWidgetElement().setLabel("Name", "Time-Domain Magnetic"));
    panel.addWidget(ToggleWidgetElement().setLabel("Magnetostatic Initialization", "DoMagnetostaticInitialization"));
    NumberWidgetElement order;
    // A second setLabel overwrites both texts of the first, so "x" and "y" do not appear in the
    // output.
    order.setLabel("x", "y").setLabel("Element Order", "Order");
    panel.addWidget(order);
    // Adding the same element twice gives two entries; the panel does not remove duplicates.
    panel.addWidget(order);
    EXPECT_EQ(panel.getProperties().getJson().dump(),
              R"([{"ClassName":"ux.common.TextWidgetElement","Field":"Name","IsReadOnly":false,)"
              R"("Label":"Time-Domain Magnetic"},)"
              R"({"ClassName":"ux.common.ToggleWidgetElement","Field":"DoMagnetostaticInitialization",)"
              R"("Label":"Magnetostatic Initialization"},)"
              R"({"ClassName":"ux.common.NumberWidgetElement","Field":"Order","Label":"Element Order"},)"
              R"({"ClassName":"ux.common.NumberWidgetElement","Field":"Order","Label":"Element Order"}])");
}

// A key no object of the class reads (a misspelling, a key of another class) is ignored
// without a word; a key that holds another JSON type than its list or record is named with
// the type it holds, and a null record holds none of the keys asked of it.
TEST(Serialization, KeysNoClassReadsAreIgnoredAndValuesOfAnotherShapeAreNamed)
{
    // Puts the child under test behind a valid square, so a failure comes from the second element
    // of a list whose first one restores normally.
    auto restoreFrom = [](nlohmann::json const& child) {
        auto parent = Properties::empty();
        parent.save("Shapes", nlohmann::json::array({squareRecord("s", 1).getJson(), child}));
        std::vector<std::shared_ptr<ShapeTrait>> shapes;
        Serialization::restore(parent, shapes, "Shapes");
        return shapes;
    };
    auto record = squareRecord("t", 2).getJson();
    // The misspelled keys are added beside the correct ones, at the top level and inside the
    // nested name, so the square still loads with side 2 and area 4.
    record["Sied"] = 3;
    record["Name"]["Nmae"] = "x";
    auto const shapes = restoreFrom(record);
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(shapes[1]->area(), 4);

    struct Case
    {
        nlohmann::json child;
        std::string message;
    };
    // Applies one change to a fresh, valid record, so each case differs from a working one in a
    // single point.
    auto with = [&](auto change) {
        auto changed = squareRecord("t", 2).getJson();
        change(changed);
        return changed;
    };
    for (auto const& [child, message] : std::vector<Case>{
             {with([](auto& r) { r["Name"] = "t"; }),
              "The record key \"Name\" holds a JSON string; it must be a record (a JSON object)."},
             {with([](auto& r) { r.erase("Side"); }), "Unknown key \"Side\" encountered during deserialization."},
             {"square", "The record key \"Shapes\" holds a JSON string in its list; each element must be a record (a "
                        "JSON object)."},
             {7, "The record key \"Shapes\" holds a JSON number in its list; each element must be a record (a "
                 "JSON object)."},
             {nullptr, "Unknown key \"ClassName\" encountered during deserialization."},
         })
        EXPECT_THROW_MSG(restoreFrom(child), RecordError, message);

    // An object or a text where a list of children belongs is refused naming the key: taken
    // value by value, an object ran with children that were not those of the record.
    for (auto const& [stored, kind] : std::vector<std::pair<nlohmann::json, std::string>>{
             {squareRecord("s", 1).getJson(), "object"}, {nlohmann::json("s"), "string"},
             {nlohmann::json::object(), "object"}})
    {
        auto parent = Properties::empty();
        parent.save("Shapes", stored);
        std::vector<std::shared_ptr<ShapeTrait>> shapes;
        std::map<std::string, std::shared_ptr<ShapeTrait>> byName;
        std::string const message =
            "The record key \"Shapes\" holds a JSON " + kind + "; it must be a list of records (a JSON array).";
        // Lists, maps and loadEach expect records and share one message; a plain list of numbers
        // and loadArray get the shorter one without "of records".
        EXPECT_THROW_MSG(Serialization::restore(parent, shapes, "Shapes"), RecordError, message);
        EXPECT_THROW_MSG(Serialization::restore(parent, byName, "Shapes"), RecordError, message);
        std::vector<int> numbers;
        EXPECT_THROW_MSG(parent.load(numbers, "Shapes"), RecordError,
                         "The record key \"Shapes\" holds a JSON " + kind + "; it must be a list (a JSON array).");
        EXPECT_THROW_MSG(parent.loadArray("Shapes"), RecordError,
                         "The record key \"Shapes\" holds a JSON " + kind + "; it must be a list (a JSON array).");
        // The callback does nothing, so the error has to come from loadEach itself.
        EXPECT_THROW_MSG(parent.loadEach("Shapes", [](Properties const&) {}), RecordError, message);
        std::shared_ptr<ShapeTrait> one;
        // An object is the right shape for a single child, so this message applies just to the
        // string.
        if (kind != "object")
            EXPECT_THROW_MSG(Serialization::restore(parent, one, "Shapes"), RecordError,
                             "The record key \"Shapes\" holds a JSON " + kind +
                                 "; it must be a record (a JSON object).");
    }
    // JSON null holds no child.
    auto parent = Properties::empty();
    parent.save("Shapes", nlohmann::json(nullptr));
    std::vector<std::shared_ptr<ShapeTrait>> none;
    Serialization::restore(parent, none, "Shapes");
    EXPECT_TRUE(none.empty());

    // A list of records read one by one.
    Properties samples(nlohmann::json{{"Values", {{{"Time", 0.0}, {"Value", 1.0}}, {{"Time", 1.0}}}}});
    std::vector<double> read;
    auto readEach = [&] {
        // Each element arrives as a record of its own, and an exception thrown in the callback,
        // such as the one for the missing "Value", passes out through loadEach.
        samples.loadEach("Values", [&](Properties const& entry) {
            double value = 0.0;
            entry.load(value, "Value");
            read.push_back(value);
        });
    };
    EXPECT_THROW_MSG(readEach(), RecordError, "Unknown key \"Value\" encountered during deserialization.");
    samples.getJson()["Values"][1] = 2.0;
    // The failed run had already pushed the first entry's value before it threw, so the list is
    // emptied ahead of each new attempt.
    read.clear();
    EXPECT_THROW_MSG(readEach(), RecordError,
                     "The record key \"Values\" holds a JSON number in its list; each element must be a record (a "
                     "JSON object).");
    // "Valeu" is a key nobody reads and is ignored, while "Value" is now present, so both entries
    // load.
    samples.getJson()["Values"][1] = {{"Time", 1.0}, {"Value", 2.0}, {"Valeu", 3.0}};
    read.clear();
    readEach();
    EXPECT_EQ(read, (std::vector<double>{1.0, 2.0}));
}
