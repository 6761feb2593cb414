// The list of block-system contributions a model does not own: a contribution destroyed on
// any process leaves the list on every process, with one warning naming it; what the list
// keeps by address stays, and what a solve took stays alive while the solve holds it.
#include "Core/Machine/Logger.hpp"
#include "Core/Serialization/Name.hpp"
#include "Numerics/Solvers/LinearSystemContribution.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace vornel;
using vornel::test::worldRank;
using vornel::test::worldSize;

namespace {

class NamedBlocks : public LinearSystemContributionTrait, public NameTrait
{
  public:
    explicit NamedBlocks(std::string name) : name_(std::move(name)) {}
    std::string_view getName() const override { return name_; }
    std::vector<BlockInfo> getBlockInfos() const override { return {}; }
    std::vector<std::shared_ptr<BlockSubMatrix>> setSubMatrices(BlockSystemView const&,
                                                                std::vector<int> const&) const override
    {
        return {};
    }
    std::pair<double, double> recover(mfem::BlockVector const&, std::vector<int> const&, double) const override
    {
        return {0.0, 0.0};
    }

  private:
    std::string name_;
};

} // namespace

TEST(LinearSystemContributions, WhatIsGoneOnAnyProcessLeavesOnAll)
{
    Logger::createInstance(worldRank() == 0, Verbosity::DEFAULT);
    bool const last = worldRank() == worldSize() - 1;
    NamedBlocks own("own");
    auto kept = std::make_shared<NamedBlocks>("kept");
    auto gone = std::make_shared<NamedBlocks>("gone");
    auto unnamed = std::make_shared<NamedBlocks>("");
    // Freed on the last process only, as a script's garbage collector may do.
    auto here = std::make_shared<NamedBlocks>("here");
    LinearSystemContributions list("Owner");
    for (LinearSystemContributionTrait const* c :
         std::initializer_list<LinearSystemContributionTrait const*>{&own, kept.get(), gone.get(), unnamed.get(),
                                                                     here.get()})
        list.add(*c);
    gone.reset();
    unnamed.reset();
    if (last) here.reset();
    EXPECT_EQ(list.current().size(), last ? 2u : 3u);

    test::OutputCapture capture;
    auto live = list.collect();
    std::string const printed = capture.text();
    std::vector<LinearSystemContributionTrait const*> const expected{&own, kept.get()};
    EXPECT_EQ(live.pointers, expected);
    if (worldRank() == 0)
    {
        EXPECT_EQ(printed, "[WARNING] Owner: the block-system contribution 'gone' no longer exists; the solve goes on "
                           "without its blocks.\n"
                           "[WARNING] Owner: an unnamed block-system contribution no longer exists; the solve goes on "
                           "without its blocks.\n"
                           "[WARNING] Owner: the block-system contribution 'here' no longer exists; the solve goes on "
                           "without its blocks.\n");
    }
    // Nothing more leaves, and nothing more is said.
    capture.restart();
    auto again = list.collect();
    EXPECT_EQ(again.pointers, expected);
    EXPECT_EQ(capture.text(), "");

    // A snapshot keeps what it took alive through the solve.
    std::weak_ptr<NamedBlocks const> watched = kept;
    kept.reset();
    EXPECT_FALSE(watched.expired());
    live = {};
    again = {};
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(list.current(), std::vector<LinearSystemContributionTrait const*>{&own});

    if (worldSize() > 1)
    {
        LinearSystemContributions uneven("Owner");
        if (worldRank() == 0) uneven.add(own);
        EXPECT_THROW_MSG(uneven.collect(), std::runtime_error,
                         "Owner: the processes hold between 0 and 1 block-system contributions; each must add the "
                         "same ones.");
    }
}
