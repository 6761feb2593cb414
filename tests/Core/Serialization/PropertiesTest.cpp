/*
 * Checks how values pass between C++ variables and the JSON document that a Properties record
 * wraps. Most tests build a record by saving into an empty one or by parsing JSON text, then load
 * keys into destinations of different types and compare either the value or the exact error text.
 * The destination's type decides which conversion applies and which range is allowed. Several
 * tests look at the destination after a load, because a refused scalar has to stay as it was while
 * a list may already have changed. Two small enumerations and a nested record type serve as the
 * values.
 */
#include "Core/Serialization/Properties.hpp"
#include "TestUtils.hpp"

#include <cstdint>
#include <sstream>

using namespace vornel;

namespace {

enum class Formulation
{
    Potential,
    TOmega
};

// The values leave gaps, so a cast such as 3 (A and B together) is a valid Flags value that
// matches no enumerator.
enum class Flags : std::uint8_t
{
    None = 0,
    A = 1,
    B = 2,
    C = 32
};

// A record that can be nested in another one, alone, in an optional or in a list.
struct Point3 : SerializationTrait
{
    double x = 0, y = 0;
    Point3() = default;
    explicit Point3(Properties const& p) { load(p); }
    // "X" is read before "Y", so a record holding neither key is reported by "X"; the null record
    // in NestedOptionalAndVectors relies on that order.
    void load(Properties const& p) override
    {
        p.load(x, "X");
        p.load(y, "Y");
    }
    void save(Properties& p) const override
    {
        p.save("X", x);
        p.save("Y", y);
    }
};

} // namespace

TEST(EnumNames, NamesValuesAndTypeName)
{
    EXPECT_EQ(enums::name(Formulation::TOmega), "TOmega");
    EXPECT_EQ(enums::name(Flags::C), "C");
    // 3 is 1 + 2 and has no enumerator of its own, so its name is empty text rather than an error.
    EXPECT_EQ(enums::name(static_cast<Flags>(3)), "");
    EXPECT_EQ(enums::fromName<Flags>("B"), Flags::B);
    // Names are matched with their case: "B" is found, "b" is not.
    EXPECT_FALSE(enums::fromName<Flags>("b").has_value());
    EXPECT_EQ(enums::typeName<Formulation>(), "Formulation");
    // Counts the enumerators, not the span from 0 to 32.
    EXPECT_EQ(enums::values<Flags>().size(), 4u);
}

TEST(Properties, EmptyRecordHasNoKeysAndFirstSaveMakesObject)
{
    auto p = Properties::empty();
    EXPECT_FALSE(p.hasKey("Name"));
    double d = 0;
    // A missing key throws; it does not leave the caller silently with its default.
    EXPECT_THROW_MSG(p.load(d, "Name"), std::runtime_error,
                     "Unknown key \"Name\" encountered during deserialization.");
    p.save("Name", 1.5);
    // Saving under a key already present replaces the value, so one entry remains.
    p.save("Name", 2.5);
    EXPECT_EQ(p.getJson().dump(), R"({"Name":2.5})");
    EXPECT_THROW_MSG(p.load(d, "name"), std::runtime_error,
                     "Unknown key \"name\" encountered during deserialization.");
    // The array does have an element at index 0, but hasKey answers for the names in a JSON object
    // and not for positions.
    EXPECT_FALSE(Properties(nlohmann::json::array({1})).hasKey("0"));
}

TEST(Properties, ScalarConversionsAndTypeErrors)
{
    Properties p(nlohmann::json::parse(R"({"f":2.9,"b":true,"s":"x","n":null,"i":-3,"u":7,"w":4.0})"));
    double d = 0;
    p.load(d, "b");
    EXPECT_EQ(d, 1.0);
    std::int64_t s = 0;
    p.load(s, "i");
    EXPECT_EQ(s, -3);
    std::uint64_t u = 0;
    p.load(u, "u");
    EXPECT_EQ(u, 7u);
    int i = 0;
    // 4.0 is stored as a floating-point number and still loads into an int.
    p.load(i, "w");
    EXPECT_EQ(i, 4);

    // The destination is taken by value, so the type of the argument alone selects the load under
    // test: 0.0 asks for a double, false for a bool.
    auto expectTypeError = [&](auto dest, std::string const& key, std::string const& text) {
        try
        {
            p.load(dest, key);
            ADD_FAILURE() << "no error for " << key;
        }
        catch (nlohmann::json::type_error const& e)
        {
            EXPECT_EQ(e.id, 302);
            EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.302] " + text);
        }
    };
    expectTypeError(0.0, "n", "type must be number, but is null");
    // The conversion runs one way: a double accepts true as 1.0, but a bool does not accept 2.9.
    expectTypeError(false, "f", "type must be boolean, but is number");
    expectTypeError(std::string(), "f", "type must be string, but is number");
}

// An integer takes any JSON number or boolean: a fraction is truncated toward zero, a
// boolean reads as 0 or 1. A value outside the integer's range is refused rather than
// wrapped into another (-1 into 4294967295), and leaves the destination as it was; an
// element of a list so refused ends the list's load there.
TEST(Properties, IntegerKeysTruncateAndRefuseWhatTheirRangeCannotHold)
{
    // 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits; 1e10 also exceeds 32 bits but fits
    // in 64.
    Properties p(nlohmann::json::parse(
        R"({"minus":-1,"big":4294967297,"e10":1e10,"frac":2.9,"negfrac":-2.9,"true":true,"text":"3",)"
        R"("list":[1,4294967297],"fracs":[1.5,-0.5,true],"nan":null})"));
    int i = 0;
    p.load(i, "frac");
    EXPECT_EQ(i, 2);
    // Truncation goes toward zero, so -2.9 gives -2 and not -3.
    p.load(i, "negfrac");
    EXPECT_EQ(i, -2);
    std::uint32_t u32 = 5;
    p.load(u32, "true");
    EXPECT_EQ(u32, 1u);
    std::vector<int> fracs;
    p.load(fracs, "fracs");
    EXPECT_EQ(fracs, (std::vector<int>{1, 0, 1}));

    // Works on a copy of the destination, whose type sets the range quoted in the message. The
    // caller's variable can't show whether a refused load changed it, so that is checked further
    // down with direct calls.
    auto refuses = [&](auto destination, std::string const& key, std::string const& message) {
        EXPECT_THROW_MSG(p.load(destination, key), std::runtime_error, "Properties::load: key '" + key + "' " + message);
    };
    u32 = 5;
    refuses(u32, "minus", "must be an integer between 0 and 4294967295, not -1.");
    refuses(u32, "big", "must be an integer between 0 and 4294967295, not 4294967297.");
    // The message prints the value as the record holds it, here as a floating-point number with
    // its ".0".
    refuses(std::int32_t{}, "e10", "must be an integer between -2147483648 and 2147483647, not 10000000000.0.");
    // Truncating first doesn't help here: -2.9 becomes -2, still below zero.
    refuses(std::uint32_t{}, "negfrac", "must be an integer between 0 and 4294967295, not -2.9.");
    refuses(std::vector<int>{}, "list", "must be an integer between -2147483648 and 2147483647, not 4294967297.");
    // Not a number at all: the JSON library's type error, as for any other number.
    EXPECT_THROW_MSG(p.load(u32, "text"), nlohmann::json::type_error,
                     "[json.exception.type_error.302] type must be number, but is string");
    // The key is called "nan" but its value is JSON null.
    EXPECT_THROW_MSG(p.load(u32, "nan"), nlohmann::json::type_error,
                     "[json.exception.type_error.302] type must be number, but is null");
    std::int64_t wide = 0;
    p.load(wide, "e10");
    EXPECT_EQ(wide, 10000000000);
    p.load(wide, "big");
    EXPECT_EQ(wide, 4294967297);
    EXPECT_THROW(p.load(u32, "big"), std::runtime_error);
    // Still the 5 assigned before the refusals; neither 1, the wrapped value, nor 0.
    EXPECT_EQ(u32, 5u);
    std::vector<int> list{7};
    EXPECT_THROW(p.load(list, "list"), std::runtime_error);
    // The old 7 is gone and the 1 ahead of the refused element has been stored, so a caller that
    // catches the error holds a partial list.
    EXPECT_EQ(list, std::vector<int>{1});
}

TEST(Properties, EnumerationsSaveByName)
{
    auto p = Properties::empty();
    p.save("Formulation", Formulation::TOmega);
    p.save("Where", Flags::C);
    EXPECT_EQ(p.getJson().dump(), R"({"Formulation":"TOmega","Where":"C"})");
    Formulation f = Formulation::Potential;
    p.load(f, "Formulation");
    EXPECT_EQ(f, Formulation::TOmega);

    // An unnamed value (here two flags together) saves as "", which the load refuses naming
    // the empty text.
    p.save("Where", static_cast<Flags>(3));
    EXPECT_EQ(p.getJson()["Where"], "");
    Flags flags = Flags::A;
    EXPECT_THROW_MSG(p.load(flags, "Where"), std::runtime_error,
                     "Properties::load: unknown Flags value '' for key 'Where'.");

    p.save("Formulation", std::string("Vector"));
    EXPECT_THROW_MSG(p.load(f, "Formulation"), std::runtime_error,
                     "Properties::load: unknown Formulation value 'Vector' for key 'Formulation'.");
    // 1 is the underlying value of TOmega, yet the load accepts the name and not the number.
    p.save("Formulation", 1);
    EXPECT_THROW_MSG(p.load(f, "Formulation"), nlohmann::json::type_error,
                     "[json.exception.type_error.302] type must be string, but is number");
}

TEST(Properties, NestedOptionalAndVectors)
{
    auto p = Properties::empty();
    Point3 pt;
    pt.x = 1;
    pt.y = 2;
    p.save("P", pt);
    p.save("Null", nullptr);
    p.save("Numbers", std::vector<double>{1, 2, 3});
    std::vector<std::shared_ptr<Point3>> children{std::make_shared<Point3>(pt)};
    p.save("Children", children);
    p.save("None", std::vector<std::shared_ptr<Point3>>{});

    Point3 back;
    p.load(back, "P");
    EXPECT_EQ(back.y, 2);

    std::optional<Point3> opt = pt;
    // Null empties an optional that held a value, and loading a record fills it again.
    p.load(opt, "Null");
    EXPECT_FALSE(opt.has_value());
    p.load(opt, "P");
    ASSERT_TRUE(opt.has_value());
    EXPECT_EQ(opt->x, 1);

    // Starts with an element so that the comparison shows a load replaces the list instead of
    // appending to it.
    std::vector<double> numbers{9};
    p.load(numbers, "Numbers");
    EXPECT_EQ(numbers, (std::vector<double>{1, 2, 3}));

    // Two elements go in, none remain after the empty list and one after "Children": the list
    // takes its length from the record.
    std::vector<std::shared_ptr<Point3>> loaded{std::make_shared<Point3>(), std::make_shared<Point3>()};
    p.load(loaded, "None");
    EXPECT_TRUE(loaded.empty());
    p.load(loaded, "Children");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->y, 2);

    // The list was saved from shared pointers and loads equally into plain values, since the
    // record keeps just the objects' keys.
    std::vector<Point3> values;
    p.load(values, "Children");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].x, 1);

    // A member of another JSON type than its list or record is named with the type it holds,
    // not taken for a missing key.
    EXPECT_THROW_MSG(p.load(numbers, "Null"), RecordError,
                     "The record key \"Null\" holds a JSON null; it must be a list (a JSON array).");
    EXPECT_THROW_MSG(p.load(loaded, "P"), RecordError,
                     "The record key \"P\" holds a JSON object; it must be a list of records (a JSON array).");
    EXPECT_THROW_MSG(p.load(values, "Numbers"), RecordError,
                     "The record key \"Numbers\" holds a JSON number in its list; each element must be a record (a "
                     "JSON object).");
    EXPECT_THROW_MSG(p.load(back, "Numbers"), RecordError,
                     "The record key \"Numbers\" holds a JSON array; it must be a record (a JSON object).");
    std::optional<Point3> maybe;
    EXPECT_THROW_MSG(p.load(maybe, "Numbers"), RecordError,
                     "The record key \"Numbers\" holds a JSON array; it must be a record (a JSON object).");
    // A null record holds none of its keys.
    EXPECT_THROW_MSG(p.load(back, "Null"), RecordError, "Unknown key \"X\" encountered during deserialization.");
    double d = 0;
    // A double has no empty state, so null is a type error here, unlike for the optional above.
    EXPECT_THROW(p.load(d, "Null"), nlohmann::json::type_error);
}

TEST(Properties, KeysComeOutInByteOrder)
{
    auto p = Properties::empty();
    p.save("Imag", 1);
    p.save("ID", 2);
    p.save("Data", 3);
    p.save("Cols", 4);
    // Keys are ordered by byte and not by when they were saved. "ID" precedes "Imag" because 'D'
    // (0x44) is below 'm' (0x6D); an order that ignored case would swap them.
    EXPECT_EQ(p.getJson().dump(), R"({"Cols":4,"Data":3,"ID":2,"Imag":1})");
    std::ostringstream os;
    os << p;
    EXPECT_EQ(os.str(), "Properties:\nCols : 4\nData : 3\nID : 2\nImag : 1\n");
    // Printing leaves left alignment set on the caller's stream, which a new stream does not have.
    EXPECT_TRUE(os.flags() & std::ios::left);

    // An array prints its indexes as keys, a single value prints an empty key, and a null record
    // prints the heading alone.
    std::ostringstream arr, scalar, null;
    arr << Properties(nlohmann::json::array({"a", 2}));
    scalar << Properties(nlohmann::json(5));
    null << Properties::empty();
    EXPECT_EQ(arr.str(), "Properties:\n0 : \"a\"\n1 : 2\n");
    EXPECT_EQ(scalar.str(), "Properties:\n : 5\n");
    EXPECT_EQ(null.str(), "Properties:\n");
}
