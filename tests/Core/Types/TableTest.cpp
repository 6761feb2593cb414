/*
 * Checks a two-column table: its constructor refuses unequal lengths while load accepts them, a
 * save, a load and a second save give the same JSON text, and a load that throws changes neither
 * column.
 */
#include "Core/Types/Table.hpp"
#include "TestUtils.hpp"

namespace vornel {
namespace {

TEST(Table, ConstructsOnlyFromMatchingColumns)
{
    Table t({0.0, 1.0, 2.0}, {5.0, 6.0, 7.0});
    EXPECT_EQ(t.getX(), (std::vector<double>{0.0, 1.0, 2.0}));
    EXPECT_EQ(t.getY(), (std::vector<double>{5.0, 6.0, 7.0}));
    EXPECT_THROW_MSG(Table({0.0, 1.0}, {5.0}), std::runtime_error, "Table::Table: x and y must have the same size");
}

TEST(Table, RecordRoundTrip)
{
    Table t({0.0, 0.1, 2.0}, {-1.0, 3.0, 1e10});
    Properties record;
    record.save("Table", t);
    auto const first = record.getJson().dump();
    EXPECT_EQ(first, R"({"Table":{"X":[0.0,0.1,2.0],"Y":[-1.0,3.0,10000000000.0]}})");

    Table back;
    record.load(back, "Table");
    Properties again;
    again.save("Table", back);
    EXPECT_EQ(again.getJson().dump(), first);

    // Lengths are the interpolating users' concern, not the loader's.
    Table uneven;
    uneven.load(Properties(nlohmann::json{{"X", {1.0, 2.0, 3.0}}, {"Y", {4.0, 5.0}}}));
    EXPECT_EQ(uneven.getX().size(), 3u);
    EXPECT_EQ(uneven.getY().size(), 2u);

    // X is valid here and one entry long, so a load that stored each column as soon as it was read
    // would already have replaced the three entries of X when Y fails.
    EXPECT_THROW_MSG(back.load(Properties(nlohmann::json{{"X", {1.0}}, {"Y", 2.0}})), std::runtime_error,
                     "The record key \"Y\" holds a JSON number; it must be a list (a JSON array).");
    // The failed load kept both columns.
    Properties kept;
    kept.save("Table", back);
    EXPECT_EQ(kept.getJson().dump(), first);
}

} // namespace
} // namespace vornel
