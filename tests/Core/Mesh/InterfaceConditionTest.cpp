/*
 * Exercises the two kinds of interface condition, one holding lists of marker names with a rigid
 * transform and one holding two markers. Both are built directly and also restored from a JSON
 * record through the serialization registry, then saved again and compared with that record.
 * Damaged records and transforms that are not finite have to fail with an exact message.
 */
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "TestUtils.hpp"

#include <cmath>
#include <limits>

using namespace vornel;

namespace {

// The transform goes through its own JSON conversion, so the record has the layout that saving is
// expected to reproduce.
nlohmann::json transformRecord()
{
    return nlohmann::json(Types::RigidTransform(FixedMatrix::Orthotropic(-1.0, -1.0, 1.0), FixedVector(0.5, 0.0, 2.0)));
}

template <typename T>
std::shared_ptr<T> restore(nlohmann::json const& record)
{
    // The registry picks the class from the record's ClassName, and the cast gives null if that is
    // not a T. Callers therefore assert on the pointer before using it.
    return std::dynamic_pointer_cast<T>(
        Serialization::getInstance().create(record["ClassName"].get<std::string>(), Properties(record)));
}

// A condition writes back the very record it was restored from.
nlohmann::json saved(SerializationTrait const& condition)
{
    Properties record;
    condition.save(record);
    return record.getJson();
}

} // namespace

TEST(MatchingInterfaceCondition, ConstructorsKeepTheNamesInOrder)
{
    Types::RigidTransform shift;
    shift.translation(0) = -1.0;
    MatchingInterfaceCondition single("periodic", "xmin", "xmax", shift);
    EXPECT_EQ(single.getName(), "periodic");
    EXPECT_EQ(single.getMarker0Names(), (std::vector<std::string>{"xmin"}));
    EXPECT_EQ(single.getMarker1Names(), (std::vector<std::string>{"xmax"}));
    EXPECT_EQ(single.getTransform().translation(0), -1.0);
    EXPECT_EQ(single.getClassName(), "Mesh.MatchingInterfaceCondition");

    // The two sides may differ in length, here three names against two.
    MatchingInterfaceCondition several("sector", {"a", "b", "c"}, {"d", "e"}, Types::RigidTransform());
    EXPECT_EQ(several.getMarker0Names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(several.getMarker1Names(), (std::vector<std::string>{"d", "e"}));
}

TEST(MatchingInterfaceCondition, RestoresThroughTheRegistry)
{
    nlohmann::json record = {{"ClassName", "Mesh.MatchingInterfaceCondition"},
                             {"Name", {{"Name", "sector"}}},
                             {"Marker0Names", {"s0a", "s0b"}},
                             {"Marker1Names", {"s1"}},
                             {"Transform", transformRecord()}};
    auto condition = restore<MatchingInterfaceCondition>(record);
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(condition->getName(), "sector");
    EXPECT_EQ(condition->getMarker0Names(), (std::vector<std::string>{"s0a", "s0b"}));
    EXPECT_EQ(condition->getMarker1Names(), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(condition->getTransform().rotation(0, 0), -1.0);
    EXPECT_EQ(condition->getTransform().translation(2), 2.0);
    EXPECT_EQ(saved(*condition), record);

    // Each pass starts from a fresh copy of the full record, so exactly one key is absent and the
    // message must name that one.
    for (char const* key : {"Name", "Marker1Names", "Transform"})
    {
        auto incomplete = record;
        incomplete.erase(key);
        EXPECT_THROW_MSG(restore<MatchingInterfaceCondition>(incomplete), std::runtime_error,
                         std::format("Unknown key \"{}\" encountered during deserialization.", key));
    }
    // The constructor accepts a bare string as a single name, but a record does not: the value
    // must be a list even for one name.
    auto notAList = record;
    notAList["Marker0Names"] = "s0a";
    EXPECT_THROW_MSG(restore<MatchingInterfaceCondition>(notAList), std::runtime_error,
                     "The record key \"Marker0Names\" holds a JSON string; it must be a list (a JSON array).");
}

// The domain saves its interfaces, and a record holds no number that is not finite: such a
// transform is refused where it enters rather than saved as null and lost on reload.
TEST(MatchingInterfaceCondition, ATransformThatARecordCannotHoldIsRefused)
{
    Types::RigidTransform broken;
    broken.translation(1) = std::nan("");
    EXPECT_THROW_MSG(MatchingInterfaceCondition("p", "a", "b", broken), std::invalid_argument,
                     "MatchingInterfaceCondition 'p': translation is (0, nan, 0); it must be a finite number.");
    // Starting again from a default transform removes the NaN, so only the rotation can be
    // refused. The entry (1, 1) of the 3x3 matrix is reported by its flat index, 1 * 3 + 1 = 4.
    broken = Types::RigidTransform();
    broken.rotation(1, 1) = std::numeric_limits<double>::infinity();
    EXPECT_THROW_MSG(MatchingInterfaceCondition("p", "a", "b", broken), std::invalid_argument,
                     "MatchingInterfaceCondition 'p': rotation[4] is inf; it must be a finite number.");
}

TEST(MergedInterfaceCondition, KeepsCopiesOfItsMarkers)
{
    Marker side0(Where::Boundary, {5});
    Marker side1(Where::Boundary, {3});
    MergedInterfaceCondition condition("periodic-x", side0, side1);
    // Both originals change after construction, one by assignment and one in place. A condition
    // that referred to them would now print 1 on the first side and 3 with 4 on the second.
    side0 = Marker(Where::Boundary, {1});
    side1 |= Marker(Where::Boundary, {4});
    EXPECT_EQ(to_string(condition.getMarker0()), "[5] @Bnd");
    EXPECT_EQ(to_string(condition.getMarker1()), "[3] @Bnd");
    EXPECT_EQ(condition.getName(), "periodic-x");
}

TEST(MergedInterfaceCondition, RestoresThroughTheRegistry)
{
    Properties m0, m1;
    Marker(Where::Boundary, {5, 6}).save(m0);
    Marker(Where::Boundary, {3}).save(m1);
    nlohmann::json record = {{"ClassName", "Mesh.MergedInterfaceCondition"},
                             {"Name", {{"Name", "merge"}}},
                             {"Marker0", m0.getJson()},
                             {"Marker1", m1.getJson()}};
    auto condition = restore<MergedInterfaceCondition>(record);
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(condition->getName(), "merge");
    EXPECT_EQ(to_string(condition->getMarker0()), "[5, 6] @Bnd");
    EXPECT_EQ(to_string(condition->getMarker1()), "[3] @Bnd");
    // Comparing whole records also catches a key that saving adds, drops or renames, which the
    // getters above would not show.
    EXPECT_EQ(saved(*condition), record);

    // The first marker is still present, so the failure has to come from reading the second.
    record.erase("Marker1");
    EXPECT_THROW_MSG(restore<MergedInterfaceCondition>(record), std::runtime_error,
                     "Unknown key \"Marker1\" encountered during deserialization.");
}
