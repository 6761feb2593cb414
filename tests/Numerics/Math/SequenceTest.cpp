/*
 * Checks how Sequence turns start, stop and step into a list of values, and which inputs it
 * refuses. The plain arange reports std::invalid_argument, while the variant for user input puts a
 * caller's label before its message and throws ApplicationException.
 */
#include "Numerics/Math/Sequence.hpp"

#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <limits>

using vornel::ApplicationException;
using vornel::Numerics::Sequence;

TEST(Sequence, NearestWholeNumberOfSteps)
{
    // The step is kept and the count rounded: 10 / 4 = 2.5 gives three steps and ends at 12, past
    // the stop, while 10 / 3 gives three steps and ends at 9.
    EXPECT_EQ(Sequence::arange(0, 10, 4), (std::vector<double>{0, 4, 8, 12}));
    EXPECT_EQ(Sequence::arange(0, 10, 3), (std::vector<double>{0, 3, 6, 9}));
    EXPECT_EQ(Sequence::arange(2, 2, 0), (std::vector<double>{2}));
    EXPECT_EQ(Sequence::arange(0, 180, 90), (std::vector<double>{0, 90, 180}));
    EXPECT_THROW_MSG(Sequence::arange(3, 2, 1), std::invalid_argument, "Stop must be >= start.");
    EXPECT_THROW_MSG(Sequence::arange(0, 2, 3), std::invalid_argument, "Step must be <= stop - start.");
}

TEST(Sequence, UserRangesAreRefusedWithTheirLabel)
{
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        double start, stop, step;
        char const* message;
    };
    // The messages also fix the order of the checks: (0, -2, 1) breaks both the sign and the order
    // rule and is reported for its sign.
    for (Case const& c : std::vector<Case>{
             {-1, 2, 1, "f: 'start' must be >= 0."},
             {0, -2, 1, "f: 'stop' must be >= 0."},
             {0, 2, -1, "f: 'step' must be >= 0."},
             {3, 2, 0, "f: 'stop' must be >= 'start'."},
             {0, 2, 3, "f: 'step' must be <= 'stop' - 'start'."},
             // A zero step over a range would ask for endless values.
             {0, 2, 0, "f: 'step' must be > 0 when 'stop' > 'start'."},
             // An infinite stop would ask for endless values too.
             {0, inf, 1, "f: 'start', 'stop' and 'step' must be finite numbers."},
         })
        EXPECT_THROW_MSG(Sequence::arange_positive_with_message(c.start, c.stop, c.step, "f:"), ApplicationException,
                         c.message);
    EXPECT_THROW_MSG(Sequence::arange(0, 2, 0), std::invalid_argument, "Step must be > 0 when stop > start.");
    // A NaN fails the order checks.
    EXPECT_THROW_MSG(Sequence::arange(nan, 2, 1), std::invalid_argument, "Stop must be >= start.");
    EXPECT_THROW_MSG(Sequence::arange_positive_with_message(0, 2, nan, "f:"), std::invalid_argument,
                     "Step must be <= stop - start.");
    // A zero step is accepted when start equals stop, as there is nothing to step over.
    EXPECT_EQ(Sequence::arange_positive_with_message(1, 1, 0, "f:"), (std::vector<double>{1}));
}
