/*
 * Checks a point's text form and its JSON record, including what happens when a record is
 * incomplete or holds the wrong type.
 */
#include "Analysis/Point.hpp"

#include "TestUtils.hpp"

#include <iomanip>
#include <sstream>
#include <vector>

using namespace vornel;

TEST(Point, TextFormFollowsTheStreamFormat)
{
    std::ostringstream text;
    text << Point(1, 2.5, 0);
    EXPECT_EQ(text.str(), "(1, 2.5, 0)");

    std::ostringstream fixed;
    // The stream's own precision applies to each coordinate, so 1e-3 prints as 0.00.
    fixed << std::fixed << std::setprecision(2) << Point(1.0 / 3.0, -2, 1e-3);
    EXPECT_EQ(fixed.str(), "(0.33, -2.00, 0.00)");
}

TEST(Point, SavedRecordRestoresAlsoInsideLists)
{
    Properties record;
    Point(0.1, -2, 3e10).save(record);
    EXPECT_EQ(record.getJson(), nlohmann::json::parse(R"({"X": 0.1, "Y": -2.0, "Z": 3e10})"));

    Point restored(record);
    EXPECT_EQ(restored.x, 0.1);
    EXPECT_EQ(restored.y, -2.0);
    EXPECT_EQ(restored.z, 3e10);

    // Whole numbers in the record are accepted and read as doubles.
    Properties owner(nlohmann::json::parse(R"({"Points": [{"X": 1, "Y": 2, "Z": 3}, {"X": 4, "Y": 5, "Z": 6}]})"));
    std::vector<Point> points;
    owner.load(points, "Points");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].x, 4.0);
    EXPECT_EQ(points[1].z, 6.0);
}

TEST(Point, IncompleteRecordFailsAndKeepsThePoint)
{
    Point point(1, 2, 3);
    // X is present and valid, yet x must stay 1: load() may change the point only after all three
    // coordinates have been read.
    EXPECT_THROW_MSG(point.load(Properties(nlohmann::json::parse(R"({"X": 5, "Z": 6})"))), std::runtime_error,
                     "Unknown key \"Y\" encountered during deserialization.");
    EXPECT_EQ(point.x, 1.0);
    EXPECT_EQ(point.y, 2.0);
    EXPECT_EQ(point.z, 3.0);

    EXPECT_THROW(Point(Properties(nlohmann::json::parse(R"({"X": "one", "Y": 0, "Z": 0})"))),
                 nlohmann::json::type_error);
}
