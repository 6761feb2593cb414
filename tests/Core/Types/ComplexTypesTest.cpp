/*
 * Checks complex vectors and matrices through their arithmetic, their text and their JSON form.
 * Vectors are compared entry by entry or as text, while matrices are built from two real matrices
 * made by filled, so that each expected entry can be worked out by hand. The failure tests also
 * look at the target afterwards, because an operation that throws must leave it as it was.
 */
#include "Core/Types/ComplexFixedVector.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Core/Types/Value.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <limits>
#include <sstream>

namespace vornel {
namespace {

using test::printed;

using C = std::complex<double>;

TEST(ComplexFixedVector, Printing)
{
    EXPECT_EQ(printed(ComplexFixedVector(C(1, 2), C(3, -4), C(0, 0))), "[1 + 2 j, 3 - 4 j, 0 + 0 j]");
    // Here a negative zero prints as "+ 0 j", so the sign is chosen by comparing with zero and the
    // magnitude is printed without its own sign.
    EXPECT_EQ(printed(ComplexFixedVector(C(0.5, -0.0), C(-1, -0.0), C(0.1, -0.0))), "[0.5 + 0 j, -1 + 0 j, 0.1 + 0 j]");
    double const nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(printed(ComplexFixedVector(C(1, nan), C(1, -1e-300), C(1, 1.0 / 3.0))),
              "[1 + nan j, 1 - 1e-300 j, 1 + 0.3333333333333333 j]");
}

TEST(ComplexFixedVector, ComplexScalarProduct)
{
    // Multiplying by j turns a + bj into -b + aj, so 1 + 2j becomes -2 + 1j and 3 - 4j becomes 4 +
    // 3j.
    auto v = C(0, 1) * ComplexFixedVector(C(1, 2), C(3, -4), C(-1, 0));
    EXPECT_EQ(v(0), C(-2, 1));
    EXPECT_EQ(v(1), C(4, 3));
    EXPECT_EQ(v(2), C(0, -1));

    // The plain formula gives NaN in both parts here; the result is recovered as infinite.
    double const inf = std::numeric_limits<double>::infinity();
    auto w = C(inf, inf) * ComplexFixedVector(C(1, 0), C(0, 0), C(2, 1));
    EXPECT_TRUE(std::isinf(w(0).real()) || std::isinf(w(0).imag()));
    EXPECT_TRUE(std::isinf(w(2).real()) || std::isinf(w(2).imag()));
}

TEST(ComplexFixedVector, JsonRoundTripAndMissingMembers)
{
    ComplexFixedVector v(C(1, 2), C(3, -4), C(0.5, 0));
    nlohmann::json json = v;
    EXPECT_EQ(json.dump(),
              R"({"X":{"Imag":2.0,"Real":1.0},"Y":{"Imag":-4.0,"Real":3.0},"Z":{"Imag":0.0,"Real":0.5}})");
    auto back = json.get<ComplexFixedVector>();
    EXPECT_EQ(nlohmann::json(back), json);
    EXPECT_EQ(nlohmann::json(C(1, -1)).dump(), R"({"Imag":-1.0,"Real":1.0})");

    // The paths remove a whole component, then one part of the last component, then one part of
    // the first.
    for (auto const* path : {"/Y", "/Z/Imag", "/X/Real"})
    {
        auto broken = json;
        nlohmann::json::json_pointer pointer(path);
        // The parent of "/Y" is the root object, while the parent of "/Z/Imag" is the object under
        // Z, so one statement handles both depths.
        broken[pointer.parent_pointer()].erase(pointer.back());
        ComplexFixedVector target(C(9, 9), C(9, 9), C(9, 9));
        try
        {
            from_json(broken, target);
            ADD_FAILURE() << "no error for " << path;
        }
        catch (nlohmann::json::out_of_range const& e)
        {
            // 403 is the JSON library's number for a key that was not found, which tells this
            // error from its other range errors.
            EXPECT_EQ(e.id, 403);
            EXPECT_NE(std::string(e.what()).find("key '" + pointer.back() + "' not found"), std::string::npos);
        }
        // X is complete when Y or Z/Imag is missing, so an unchanged first component shows that it
        // is not written before the rest has been read.
        EXPECT_EQ(target(0), C(9, 9));
    }
}

// Entry (i, j) is offset + 10 * i + j, so its digits show its position: with offset 0, entry (1,
// 2) is 12, and with offset -4 it is 8. No two entries are equal in the small shapes used here, so
// a swapped index shows up.
mfem::DenseMatrix filled(int rows, int cols, double offset)
{
    mfem::DenseMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = offset + 10 * i + j;
    return m;
}

TEST(ComplexMatrix, Arithmetic)
{
    ComplexMatrix m(filled(2, 3, 0), filled(2, 3, -4));
    EXPECT_EQ(m.NumRows(), 2);
    EXPECT_EQ(m.NumCols(), 3);

    ComplexMatrix quarter = m;
    // Four is a power of two, so dividing by it equals multiplying by 0.25 exactly and no
    // tolerance is needed.
    quarter /= 4.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
        {
            EXPECT_EQ(quarter.real()(i, j), m.real()(i, j) * 0.25);
            EXPECT_EQ(quarter.imag()(i, j), m.imag()(i, j) * 0.25);
        }

    ComplexMatrix kept = m;
    // The divisor must be checked before any entry changes: the next two lines still find 12 and 8
    // in the last entry.
    EXPECT_THROW_MSG(kept /= 0.0, std::invalid_argument, "Division by zero is not allowed.");
    EXPECT_EQ(kept.real()(1, 2), 12.0);
    EXPECT_EQ(kept.imag()(1, 2), 8.0);
    // NaN is not equal to zero, so it passes the division check and spreads into the entries
    // instead of throwing.
    kept /= std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(kept.real()(0, 0)));

    auto doubled = 2.0 * m;
    auto doubledRight = m * 2.0;
    // Twice m plus m gives the factor of three checked below, while m itself must stay unchanged
    // by all of this.
    doubled += m;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
        {
            EXPECT_EQ(doubled.real()(i, j), 3 * m.real()(i, j));
            EXPECT_EQ(doubled.imag()(i, j), 3 * m.imag()(i, j));
            EXPECT_EQ(doubledRight.imag()(i, j), 2 * m.imag()(i, j));
        }
    EXPECT_EQ(m.real()(1, 1), 11.0);

    // A 3 by 2 matrix has as many entries as a 2 by 3 one, so comparing the entry counts alone
    // would not refuse this sum.
    ComplexMatrix other(filled(3, 2, 0), filled(3, 2, 0));
    EXPECT_THROW(m += other, std::invalid_argument);
    EXPECT_EQ(m.real()(1, 1), 11.0);
}

// Everything that reads a matrix walks both parts over the real part's shape: parts of
// different shapes would print and save past the end of the smaller one, into a record that
// no load reads back. They never make a matrix.
TEST(ComplexMatrix, PartsOfDifferentShapesAreRefused)
{
    struct Case
    {
        int realRows, realColumns, imagRows, imagColumns;
    };
    // The shapes differ in the columns, in both directions and in the rows, so a check of one
    // direction would miss a case.
    for (auto const& c : {Case{2, 2, 2, 3}, Case{3, 3, 2, 2}, Case{1, 2, 2, 2}})
    {
        try
        {
            Value const value(ComplexMatrix(filled(c.realRows, c.realColumns, 1), filled(c.imagRows, c.imagColumns, 2)));
            // This line is reached only if the constructor accepted the parts; a round trip that
            // fails to reproduce the value is then reported along with the failure below.
            EXPECT_EQ(valueToJson(valueFromJson(valueToJson(value))), valueToJson(value));
            ADD_FAILURE() << "made from parts of different shapes";
        }
        catch (std::invalid_argument const& e)
        {
            EXPECT_EQ(std::string(e.what()),
                      std::format("ComplexMatrix: the real part is {} by {} but the imaginary part is {} by {}.",
                                  c.realRows, c.realColumns, c.imagRows, c.imagColumns));
        }
    }
}

TEST(ComplexMatrix, Printing)
{
    ComplexMatrix m(filled(2, 2, 1), filled(2, 2, -2));
    // The plus is fixed and the imaginary part keeps its own sign, unlike the vector's "3 - 4 j".
    // Rows are separated by a newline, with none after the last.
    EXPECT_EQ(printed(m), "1 + -2j 2 + -1j\n11 + 8j 12 + 9j");
    EXPECT_EQ(printed(ComplexMatrix()), "");
}

} // namespace
} // namespace vornel
