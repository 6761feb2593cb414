// Forms of one key are summed at their points into one group, in the order of each key's
// first form; forms of one key whose arrays differ in shape are refused, not summed past
// the end of an array.
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <string>
#include <vector>

using vornel::Core::WeakForms::FastIntegrators::internal::CoeffValues;
using vornel::Core::WeakForms::FastIntegrators::internal::sumByKey;

TEST(SumByKey, SumsFormsOfOneKeyInTheOrderOfTheirFirstForm)
{
    std::vector<int> const keys{7, 3, 7, 7};
    CoeffValues values{{{1.0, 2.0}, {3.0}}, {{10.0}}, {{0.5, 0.5}, {1.0}}, {{-1.0, 4.0}, {2.0}}};
    auto const groups = sumByKey(keys, values);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].key, 7);
    EXPECT_EQ(groups[0].coeff, (std::vector<std::vector<double>>{{0.5, 6.5}, {6.0}}));
    EXPECT_EQ(groups[1].key, 3);
    EXPECT_EQ(groups[1].coeff, (std::vector<std::vector<double>>{{10.0}}));
}

TEST(SumByKey, RefusesFormsOfOneKeyWhoseArraysDifferInShape)
{
    struct Case
    {
        char const* what;
        CoeffValues values;
        char const* message;
    };
    for (auto const& c : {Case{"another number of buckets", {{{1.0}, {2.0}}, {{1.0}}},
                               "sumByKey: coefficient bucket count mismatch."},
                          Case{"a longer array", {{{1.0}, {2.0}}, {{1.0}, {2.0, 3.0}}},
                               "sumByKey: coefficient array size mismatch."},
                          Case{"a shorter array", {{{1.0, 2.0}}, {{1.0}}}, "sumByKey: coefficient array size mismatch."}})
    {
        SCOPED_TRACE(c.what);
        try
        {
            sumByKey(std::vector<int>{1, 1}, c.values);
            ADD_FAILURE() << "no error";
        }
        catch (mfem::ErrorException const& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
