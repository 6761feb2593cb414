#include "Core/Machine/Agreement.hpp"
#include "Core/Machine/Parallel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace vornel;
using Json = nlohmann::json;

TEST(Agreement, FirstDifferingKeyFollowsKeyOrderAndSkipsIdentities)
{
    struct Case
    {
        char const* one;
        char const* other;
        char const* expected;
    };
    Case const cases[] = {
        {R"({"a": 1, "b": {"c": [1, 2]}})", R"({"a": 1, "b": {"c": [1, 2]}})", ""},
        // Identities name objects to a client only.
        {R"({"ID": 3, "M": [{"ID": 4, "Order": 1}]})", R"({"ID": 9, "M": [{"ID": 7, "Order": 1}]})", ""},
        {R"({"M": [{"ID": 4, "Order": 1}]})", R"({"M": [{"ID": 4, "Order": 2}]})", "M/0/Order"},
        // The first in key order, not in the order written.
        {R"({"z": 1, "a": {"y": 1, "b": 1}})", R"({"z": 2, "a": {"y": 1, "b": 2}})", "a/b"},
        {R"({"a": 1})", R"({"a": 1, "b": 1})", "b"},
        {R"({"a": 1, "c": 1})", R"({"b": 1, "c": 1})", "a"},
        {R"({"a": [1, 2, 3]})", R"({"a": [1, 2]})", "a/2"},
        {R"({"a": [1]})", R"({"a": {"0": 1}})", "a"},
        {R"({"r": "SteadyRunner"})", R"({"r": "UnsteadyRunner"})", "r"},
        {R"({"v": 1.0})", R"({"v": 1.0000000000000002})", "v"},
        {R"({"v": null})", R"({"v": {}})", "v"},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(firstDifferingKey(Json::parse(c.one), Json::parse(c.other)), c.expected) << c.one << " / " << c.other;
        EXPECT_EQ(firstDifferingKey(Json::parse(c.other), Json::parse(c.one)), c.expected) << c.other << " / " << c.one;
    }
}

namespace {

// The error this process raised, empty when none.
std::string refusalOf(Json const& record, std::exception_ptr failure = nullptr)
{
    try
    {
        requireSameOnEveryProcess(record, failure);
    }
    catch (std::exception const& error)
    {
        return error.what();
    }
    return {};
}

// Whether every process holds the same text.
bool sameEverywhere(std::string text)
{
    std::string onMain = text;
    Parallel::Broadcast(onMain, 0);
    int differs = onMain == text ? 0 : 1;
    Parallel::GlobalMax(differs);
    return differs == 0;
}

} // namespace

TEST(Agreement, EveryProcessRaisesTheSameErrorForADifferenceOnTheLastProcess)
{
    int const last = Parallel::GetNumProcesses() - 1;
    bool const here = Parallel::GetRank() == last;
    Json const record = {{"ModelManager", {{"Models", {{{"ID", Parallel::GetRank()}, {"Order", here ? 2 : 1}}}}}},
                         {"Runner", {{"TotalIterations", 1}}}};
    std::string const refused = refusalOf(record);
    EXPECT_TRUE(sameEverywhere(refused));
    if (last == 0)
        EXPECT_EQ(refused, "");
    else
        EXPECT_EQ(refused, std::format("The set-up differs between processes at \"ModelManager/Models/0/Order\" "
                                       "(1 on the main process, 2 on process {}): every process must run the "
                                       "same script.",
                                       last));

    // The same record everywhere, identities aside, passes.
    Json const same = {{"ModelManager", {{"Models", {{{"ID", Parallel::GetRank()}, {"Order", 1}}}}}}};
    EXPECT_EQ(refusalOf(same), "");
}

TEST(Agreement, ARecordThatCouldNotBeMadeOnOneProcessFailsEveryProcess)
{
    int const last = Parallel::GetNumProcesses() - 1;
    std::exception_ptr failure;
    if (Parallel::GetRank() == last) failure = std::make_exception_ptr(std::runtime_error("no record here"));
    std::string const refused = refusalOf(Json{{"a", 1}}, failure);
    EXPECT_EQ(refused, "no record here");
    EXPECT_TRUE(sameEverywhere(refused));
}

namespace {

// The error this process raised for `call` with `arguments`, or for the set-up where `call` is empty.
std::string refusalOfCall(std::string const& call, Json const& arguments)
{
    try
    {
        if (call.empty())
            requireSameOnEveryProcess(arguments, nullptr);
        else
            requireSameCall(call, arguments);
    }
    catch (std::exception const& error)
    {
        return error.what();
    }
    return {};
}

} // namespace

TEST(Agreement, ACallOrItsArgumentsOfTheLastProcessesOwnAreRefusedOnEveryProcess)
{
    int const last = Parallel::GetNumProcesses() - 1;
    bool const here = Parallel::GetRank() == last;
    struct Case
    {
        // What every process but the last, and the last, compare; an empty call is the set-up's.
        std::string call, callHere;
        Json arguments, argumentsHere;
        std::string expected;
    };
    Case const cases[] = {
        {"Mesh.scale", "Mesh.scale", {{"scale_factor", 1.0}}, {{"scale_factor", 2.0}},
         "The call Mesh.scale differs between processes at \"scale_factor\" (1.0 on the main process, 2.0 on process "
         "{}): every process must run the same script."},
        // A call that only the last process makes meets the others' next comparison, whatever it compares.
        {"", "RefinementModel.uniform_refinement", {{"Runner", {{"TotalIterations", 1}}}}, Json::object(),
         "The calls differ between processes (Simulation.run on the main process, RefinementModel.uniform_refinement "
         "on process {}): every process must run the same script."},
        {"Mesh.scale", "Mesh.scale", {{"scale_factor", 1.0}}, {{"scale_factor", 1.0}}, ""},
    };
    for (auto const& c : cases)
    {
        std::string const refused = here ? refusalOfCall(c.callHere, c.argumentsHere) : refusalOfCall(c.call, c.arguments);
        EXPECT_TRUE(sameEverywhere(refused)) << refused;
        if (last == 0 || c.expected.empty())
            EXPECT_EQ(refused, "");
        else
            EXPECT_EQ(refused, std::vformat(c.expected, std::make_format_args(last)));
    }
}

// The main process reads a file for all: a copy of each process's own must hold the same
// bytes, or the processes would work on what the main process read without a word.
TEST(Agreement, AFileOfAProcesssOwnMustHoldWhatTheMainProcesssHolds)
{
    int const rank = Parallel::GetRank();
    int const last = Parallel::GetNumProcesses() - 1;
    bool const here = rank == last;
    auto const own = std::filesystem::path(std::format("agreement-file-{}-np{}.txt", rank, last + 1));
    auto const write = [&own](std::string const& text) {
        std::ofstream out(own, std::ios::binary | std::ios::trunc);
        out << text;
    };
    struct Case
    {
        std::string text, textHere; // an empty textHere: the last process has no file at its path
        std::string expected;       // {} the last process
    };
    Case const cases[] = {
        {"same", "same", ""},
        {"same", "", ""},
        {"same", "longer", "The call Load differs between processes at \"mesh_path/bytes\" (4 on the main process, 6 "
                           "on process {}): every process must run the same script."},
        {"same", "sane", "The call Load differs between processes at \"mesh_path/digest\""},
    };
    for (auto const& c : cases)
    {
        std::filesystem::remove(own);
        if (!here || !c.textHere.empty()) write(here ? c.textHere : c.text);
        std::string refused;
        try
        {
            requireSameFileContent("Load", "mesh_path", own);
        }
        catch (std::exception const& error)
        {
            refused = error.what();
        }
        EXPECT_TRUE(sameEverywhere(refused)) << refused;
        if (last == 0 || c.expected.empty())
            EXPECT_EQ(refused, "");
        else
            EXPECT_TRUE(refused.starts_with(std::vformat(c.expected, std::make_format_args(last)))) << refused;
    }
    std::filesystem::remove(own);
}
