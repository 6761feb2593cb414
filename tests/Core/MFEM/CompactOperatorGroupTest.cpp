/*
 * Checks that CompactOperatorGroup adds to y what its members would add one by one: each matrix
 * times x, plus each source times its scale. Matrices and sources are added in any order,
 * finalize() is called once, and apply() then takes one scale for each source, in the order the
 * sources were added. Wrong scale counts and changes after finalize() must throw.
 */
#include "Core/MFEM/CompactOperatorGroup.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <vector>

using vornel::CompactOperatorGroup;
using vornel::CompactSparseMatrix;
using vornel::CompactVector;

namespace {

constexpr int size = 200;

mfem::SparseMatrix matrixWith(std::vector<std::tuple<int, int, double>> const& entries)
{
    mfem::SparseMatrix a(size, size);
    for (auto const& [r, c, v] : entries) a.Add(r, c, v);
    a.Finalize();
    return a;
}

// A source with value `value` at each of `indices`.
CompactVector sourceAt(std::vector<int> const& indices, double value)
{
    mfem::Vector v(size);
    // A new mfem::Vector holds unset values, so it is cleared first. Indices may repeat, since the
    // value is assigned and not summed: {0, 0, 199} gives a single entry in row 0.
    v = 0.0;
    for (int i : indices) v(i) = value;
    return CompactVector(v);
}

TEST(CompactOperatorGroup, SumsMatricesAndScaledSourcesLikeAPerObjectLoop)
{
    mfem::Vector x(size);
    for (int i = 0; i < size; ++i) x(i) = 0.5 + i;

    // Two matrices touching (3, 7): both entries contribute.
    mfem::SparseMatrix const a = matrixWith({{3, 7, 2.0}, {7, 3, -1.0}, {50, 50, 4.0}});
    mfem::SparseMatrix const b = matrixWith({{3, 7, 10.0}, {120, 3, 0.25}});
    CompactSparseMatrix const ma(a), mb(b);

    // 65 sources: the last one is the only member of the second group.
    std::vector<CompactVector> sources;
    std::vector<double> scales;
    for (int s = 0; s < 65; ++s)
    {
        // Copied: the library's array move leaves the moved-from size unset.
        CompactVector const source = sourceAt({s, (3 * s) % size, 199}, 1.0 + s);
        sources.push_back(source);
        scales.push_back(s % 7 == 3 ? 0.0 : 0.1 * (s + 1));
    }

    CompactOperatorGroup group;
    group.addMatrix(ma);
    for (int s = 0; s < 65; ++s)
    {
        EXPECT_EQ(group.addSource(sources[s]), s);
        // A matrix added between sources must not shift the source numbers, which index the
        // scales.
        if (s == 10) group.addMatrix(mb);
    }
    group.finalize();

    mfem::Vector expected(size), y(size);
    expected = 1.0;
    y = 1.0;
    ma.AddMult(x, expected);
    mb.AddMult(x, expected);
    for (int s = 0; s < 65; ++s) sources[s].AddTo(expected, scales[s]);
    group.apply(x, y, scales);
    for (int i = 0; i < size; ++i) EXPECT_NEAR(y(i), expected(i), 1e-12 * std::abs(expected(i))) << i;
    // Row 3 by hand: x(7) = 7.5 and the entries 2 + 10 give 90, source 1 adds 0.2 * 2, and source
    // 3 has scale 0, so y(3) = 91.4.
    EXPECT_DOUBLE_EQ(y(3), 1.0 + 12.0 * x(7) + scales[1] * 2.0 + scales[3] * 4.0);

    // Only the 65th source scaled: the second group's table has scales[64] in slot 0.
    std::vector<double> last(65, 0.0);
    last[64] = 2.0;
    y = 0.0;
    mfem::Vector zero(size);
    zero = 0.0;
    group.apply(zero, y, last);
    // Source 64 has value 65 in rows 64, 192 and 199. All 65 sources share row 199, but the others
    // have scale 0 here.
    EXPECT_EQ(y(64), 2.0 * 65.0);
    EXPECT_EQ(y(199), 2.0 * 65.0);
    EXPECT_EQ(y(0), 0.0);
}

TEST(CompactOperatorGroup, EmptyGroupAndNaNSources)
{
    CompactOperatorGroup empty;
    empty.finalize();
    mfem::Vector x(size), y(size);
    // Without matrices x must not reach y, which the NaN would reveal.
    x = std::numeric_limits<double>::quiet_NaN();
    y = 3.0;
    empty.apply(x, y, {});
    EXPECT_EQ(y.Normlinf(), 3.0);

    // A NaN value poisons its row whatever its scale.
    CompactOperatorGroup group;
    group.addSource(sourceAt({5}, std::numeric_limits<double>::quiet_NaN()));
    group.addSource(sourceAt({6}, 1.0));
    group.finalize();
    y = 0.0;
    std::vector<double> const scales{0.0, 0.0};
    group.apply(x, y, scales);
    EXPECT_TRUE(std::isnan(y(5)));
    EXPECT_EQ(y(6), 0.0);
}

TEST(CompactOperatorGroup, RefusesWrongScalesAndAnyChangeAfterFinalize)
{
    // MFEM aborts on an error by default, so EXPECT_THROW on apply() needs this process-wide
    // setting.
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    CompactOperatorGroup group;
    group.addSource(sourceAt({1}, 1.0));
    mfem::Vector x(size), y(size);
    x = 0.0;
    y = 0.0;
    std::vector<double> const two{1.0, 1.0};
    EXPECT_THROW(group.apply(x, y, two), mfem::ErrorException);
    group.finalize();
    EXPECT_THROW(group.apply(x, y, two), mfem::ErrorException);
    EXPECT_EQ(y.Normlinf(), 0.0);

    // A second pass would append the entries again and double every application.
    EXPECT_THROW(group.finalize(), std::logic_error);
    EXPECT_THROW(group.addSource(sourceAt({2}, 1.0)), std::logic_error);
    mfem::SparseMatrix const a = matrixWith({{1, 1, 1.0}});
    EXPECT_THROW(group.addMatrix(CompactSparseMatrix(a)), std::logic_error);
    std::vector<double> const one{1.0};
    // The refused calls must leave the group usable with its one source: value 1 at scale 1 gives
    // 1.
    group.apply(x, y, one);
    EXPECT_EQ(y(1), 1.0);
}

} // namespace
