/*
 * Scoped trackers build a tree of timing nodes under one shared root, and these tests check how
 * that tree is charged and drawn. The first two open real trackers, then search the root for their
 * labels, since other tests add to the same tree. The last builds a tree by hand, so its printed
 * text can be compared exactly, without depending on a clock.
 */
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "TestUtils.hpp"

#include <chrono>
#include <optional>
#include <thread>

using namespace vornel;
using Data = PerformanceTracker::PerformanceData;

namespace {

Data const& child(Data const& node, std::string const& label)
{
    // A missing label throws here instead of adding an empty node to the tree under test.
    return node.children.at(label);
}

// Another test may have left a tracker open, so the labels here are searched for.
Data const* findNode(Data const& node, std::string const& label)
{
    // Direct children are tried before any subtree, and the starting node itself is not tested. A
    // label found under several parents yields only the first hit, so ptTreeInner is reached
    // through its parents instead.
    if (auto it = node.children.find(label); it != node.children.end()) return &it->second;
    for (auto const& [name, sub] : node.children)
        if (auto const* hit = findNode(sub, label)) return hit;
    return nullptr;
}

// The label is a plain pointer, so no temporary string at the call site can seem to be
// what the returned reference refers to.
Data const& find(Data const& node, char const* label)
{
    auto const* hit = findNode(node, label);
    if (hit == nullptr) throw std::runtime_error(std::string("no timing node ") + label);
    return *hit;
}

} // namespace

TEST(PerformanceTracker, RepeatedLabelsShareANodePerParent)
{
    {
        PerformanceTracker outer("ptTreeOuter");
        for (int i = 0; i < 2; ++i)
        {
            PerformanceTracker inner("ptTreeInner");
        }
        {
            PerformanceTracker other("ptTreeOther");
            // Opened while ptTreeOther is still running, so this call is counted under that node
            // and leaves the count of 2 beside it unchanged.
            PerformanceTracker inner("ptTreeInner");
        }
    }
    auto const& outer = find(detail::performanceRoot(), "ptTreeOuter");
    EXPECT_EQ(outer.calls, 1);
    EXPECT_EQ(child(outer, "ptTreeInner").calls, 2);
    EXPECT_EQ(child(child(outer, "ptTreeOther"), "ptTreeInner").calls, 1);
    EXPECT_EQ(outer.children.size(), 2u);
    // A parent's time covers its children's.
    EXPECT_GE(outer.total, child(outer, "ptTreeInner").total + child(outer, "ptTreeOther").total);
}

TEST(PerformanceTracker, OpenMeasurementIsChargedOnlyOnce)
{
    auto const& root = detail::performanceRoot();
    auto const before = PerformanceTracker::Clock::now();
    // The optional lets the measurement stay open across both prints and end at the reset below.
    std::optional<PerformanceTracker> open;
    open.emplace("ptOpen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    test::OutputCapture capture;
    PerformanceTracker::print();
    std::string const report = capture.text();
    auto const& node = find(root, "ptOpen");
    EXPECT_EQ(node.calls, 1);
    EXPECT_GT(node.total, 0);
    // Every process charges its own tree and writes it.
    EXPECT_NE(report.find(" 1 calls, "), std::string::npos);
    EXPECT_NE(report.find(" s : ptOpen\n"), std::string::npos);
    EXPECT_TRUE(report.starts_with("└─ 1 calls, ")) << report;
    EXPECT_NE(report.find(" s : vornel\n"), std::string::npos);

    // A second print leaves the provisional charge as it was.
    auto const provisional = node.total;
    capture.restart();
    PerformanceTracker::print();
    capture.text();
    EXPECT_EQ(node.total, provisional);

    open.reset();
    auto const after = PerformanceTracker::Clock::now();
    EXPECT_EQ(node.calls, 1);
    // The two clock readings enclose the whole measurement. Adding the full time on top of the
    // provisional charge would give at least 40 ms for a wait of about 20 ms and break this bound.
    EXPECT_LE(node.total, std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
    EXPECT_GE(node.total, provisional);
}

TEST(PerformanceTracker, NodeLinesAndTreeDrawing)
{
    Data root;
    root.calls = 1;
    root.total = 2'500'000'000;
    Data& a = root.children["a"];
    a.calls = 3;
    // Totals are in nanoseconds: 1.04 s is printed with one decimal, as 1.0.
    a.total = 1'040'000'000;
    a.children["x"].calls = 1;
    root.children["b"];

    test::OutputCapture capture;
    root.print("", true, "vornel");
    // Below a last node the prefix grows by three spaces, below any other by a bar and two spaces,
    // which is why x has a bar before it.
    EXPECT_EQ(capture.text(), "└─ 1 calls, 2.5 s : vornel\n"
                                   "   ├─ 3 calls, 1.0 s : a\n"
                                   "   │  └─ 1 calls, 0.0 s : x\n"
                                   "   └─ 0 calls, 0.0 s : b\n");

    capture.restart();
    Data{}.print(">", false, "empty");
    EXPECT_EQ(capture.text(), ">├─ 0 calls, 0.0 s : empty\n");
}
