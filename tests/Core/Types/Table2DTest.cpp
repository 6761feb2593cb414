/*
 * Checks a table over two axes whose values lie in one flat array, with real and with complex
 * vector elements. The tests write through the index operator and read the flat array back, then
 * send tables through a Properties record and compare the JSON text of two saves. The last test
 * starts from filled tables and checks that a load that throws leaves them as they were.
 */
#include "Core/Types/Table2D.hpp"
#include "TestUtils.hpp"

namespace vornel {
namespace {

using C = std::complex<double>;

TEST(Table2D, GridStorageIsRowByRowOverX)
{
    Table2D<double> t({0.0, 1.0}, {0.0, 10.0, 20.0});
    ASSERT_EQ(t.getValues(), std::vector<double>(6, 0.0));
    t(1, 2) = 5.0;
    t(0, 1) = 7.0;
    // With three y entries, (i, j) lies at position 3 * i + j: (1, 2) goes to 5 and (0, 1) to 1.
    EXPECT_EQ(t.getValues(), (std::vector<double>{0, 7, 0, 0, 0, 5}));
    Table2D<double> const& ct = t;
    EXPECT_EQ(ct(1, 2), 5.0);

    Table2D<ComplexFixedVector> c({1.0}, {2.0, 3.0});
    ASSERT_EQ(c.getValues().size(), 2u);
    EXPECT_EQ(c(0, 1)(2), C(0, 0));

    Table2D<double> empty({}, {1.0, 2.0});
    EXPECT_TRUE(empty.getValues().empty());
}

TEST(Table2D, RecordRoundTrip)
{
    Table2D<ComplexFixedVector> c({0.0, 90.0}, {0.5});
    c(1, 0) = ComplexFixedVector(C(1, -2), C(0, 0.25), C(3, 0));
    Properties record;
    record.save("Grid", c);
    auto const first = record.getJson().dump();
    EXPECT_EQ(record.getJson()["Grid"]["Values"][1]["X"], (nlohmann::json{{"Real", 1.0}, {"Imag", -2.0}}));

    Table2D<ComplexFixedVector> back;
    record.load(back, "Grid");
    Properties again;
    again.save("Grid", back);
    EXPECT_EQ(again.getJson().dump(), first);

    Table2D<double> d({1.0, 2.0}, {3.0});
    d(1, 0) = 0.1;
    Properties dr;
    d.save(dr);
    // The JSON library orders object keys by name, so Values comes ahead of X and Y whatever order
    // they were saved in.
    EXPECT_EQ(dr.getJson().dump(), R"({"Values":[0.0,0.1],"X":[1.0,2.0],"Y":[3.0]})");

    // An empty x axis holds no values; an empty "Values" array fits it.
    Table2D<double> e;
    e.load(Properties(nlohmann::json{{"X", nlohmann::json::array()}, {"Y", {1.0}}, {"Values", nlohmann::json::array()}}));
    EXPECT_TRUE(e.getValues().empty());
    EXPECT_EQ(e.getY().size(), 1u);
}

TEST(Table2D, FailedLoadKeepsTheTable)
{
    Table2D<double> t({0.0}, {0.0});
    t(0, 0) = 4.0;
    nlohmann::json const wrongCount{{"X", {0.0, 1.0}}, {"Y", {0.0, 1.0, 2.0}}, {"Values", {1.0, 2.0, 3.0, 4.0, 5.0}}};
    EXPECT_THROW_MSG(t.load(Properties(wrongCount)), std::runtime_error,
                     "Table2D::load: expected 6 values for a 2 by 3 grid, got 5");
    nlohmann::json const missing{{"X", {0.0, 1.0}}, {"Y", {0.0}}};
    EXPECT_THROW_MSG(t.load(Properties(missing)), std::runtime_error,
                     "Unknown key \"Values\" encountered during deserialization.");
    EXPECT_EQ(t.getX(), std::vector<double>{0.0});
    EXPECT_EQ(t.getY(), std::vector<double>{0.0});
    EXPECT_EQ(t(0, 0), 4.0);

    Table2D<ComplexFixedVector> c({0.0}, {0.0});
    // The axes and the count of one value agree, so it is the element, holding only X, that makes
    // the load fail.
    nlohmann::json const badElement{{"X", {0.0}}, {"Y", {0.0}}, {"Values", {{{"X", {{"Real", 1.0}, {"Imag", 0.0}}}}}}};
    EXPECT_THROW(c.load(Properties(badElement)), nlohmann::json::out_of_range);
    EXPECT_EQ(c.getValues().size(), 1u);
}

} // namespace
} // namespace vornel
