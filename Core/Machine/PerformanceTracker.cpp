/*
 * Times nested scopes and prints them as a tree of call counts and seconds. Constructing a tracker
 * moves the process-wide current node down to the child with its label; destroying it adds the
 * elapsed time there and steps back to the parent. Trackers must therefore be destroyed in reverse
 * order of construction. Scopes still open during a print may get a provisional charge, which
 * their destructors take back.
 */
#include "Core/Machine/PerformanceTracker.hpp"

#include "Core/Machine/Machine.hpp"

#include <algorithm>
#include <format>
#include <iostream>
#include <vector>

namespace vornel {

namespace {

using Data = PerformanceTracker::PerformanceData;

struct Tree
{
    Data root;
    Data* current = &root;
    PerformanceTracker::Clock::time_point firstStart{};
    bool hasFirstStart = false;
};

Tree& tree()
{
    static Tree instance;
    return instance;
}

std::int64_t nanoseconds(PerformanceTracker::Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

} // namespace

namespace detail {
PerformanceTracker::PerformanceData const& performanceRoot()
{
    return tree().root;
}
} // namespace detail

PerformanceTracker::PerformanceTracker(std::string const& label) : start_(Clock::now()), label_(label)
{
    auto& t = tree();
    if (!t.hasFirstStart)
    {
        t.firstStart = start_;
        t.hasFirstStart = true;
    }
    // A label reuses its node under the same parent, so repeated calls add up, but gets a separate
    // node under another parent. The tree keeps this address, so inserting siblings must not move
    // it.
    Data& node = t.current->children[label_];
    node.parent = t.current;
    node.start = start_;
    t.current = &node;
}

PerformanceTracker::~PerformanceTracker()
{
    auto& t = tree();
    Data& node = *t.current;
    // If print ran 3 s into a first call that ends at 5 s, the total becomes 3 - 3 + 5 = 5 s and
    // the count 1 - 1 + 1 = 1.
    if (node.hasProvisional)
    {
        // The real duration supersedes what print charged while the measurement was open.
        node.total -= node.provisional;
        node.calls -= 1;
        node.provisional = 0;
        node.hasProvisional = false;
    }
    node.total += nanoseconds(Clock::now() - start_);
    node.calls += 1;
    if (node.parent != nullptr) t.current = node.parent;
}

void PerformanceTracker::print()
{
    auto& t = tree();
    auto const now = Clock::now();
    for (Data* node = t.current; node != nullptr && node != &t.root; node = node->parent)
    {
        // An open node with calls already counted is printed with those totals, without its
        // running time.
        if (node->calls != 0) continue;
        node->provisional = nanoseconds(now - node->start);
        node->hasProvisional = true;
        node->total = node->provisional;
        node->calls = 1;
    }
    if (t.hasFirstStart)
    {
        // Assigned rather than added, so repeated prints do not count the same time twice.
        t.root.total = nanoseconds(now - t.firstStart);
        t.root.calls = 1;
    }
    // Every process keeps its own tree and writes it: each process's timings are its own.
    t.root.print("", true, "vornel");
}

void PerformanceTracker::PerformanceData::print(std::string const& prefix, bool last, std::string const& name) const
{
    std::cout << prefix << (last ? "└─ " : "├─ ") << calls << " calls, "
              << std::format("{:.1f}", static_cast<double>(total) * 1e-9) << " s : " << name << '\n';

    // Children by label, so that the report reads the same on every run.
    std::vector<std::string const*> labels;
    labels.reserve(children.size());
    for (auto const& [label, child] : children)
        labels.push_back(&label);
    std::sort(labels.begin(), labels.end(), [](auto a, auto b) { return *a < *b; });

    std::string const childPrefix = prefix + (last ? "   " : "│  ");
    for (std::size_t i = 0; i < labels.size(); ++i)
        children.at(*labels[i]).print(childPrefix, i + 1 == labels.size(), *labels[i]);
    std::cout.flush();
}

} // namespace vornel
