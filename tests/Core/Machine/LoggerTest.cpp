/*
 * Checks the process-wide logger by capturing what each process writes and comparing it with exact
 * expected text. The logger is enabled on world rank 0 alone in most cases, so the other ranks run
 * the same calls and must capture nothing. Each test obtains the shared machine first, then sets
 * up the logger it needs, and a scope guard puts the default one back for whichever test follows.
 */
#include "Core/Machine/Logger.hpp"
#include "MachineTestSupport.hpp"
#include "TestUtils.hpp"

#include <format>

namespace vornel::detail {
void dropLoggerInstance();
}

using namespace vornel;

namespace {

std::string logAllLevels(Verbosity threshold)
{
    Logger::createInstance(test::worldRank() == 0, threshold);
    test::OutputCapture capture;
    // The digit in each message is the level's numeric value; 3 belongs to no level here, so m4
    // follows m2 in the expected text.
    for (auto level : {Verbosity::DEBUG, Verbosity::INFO, Verbosity::DEFAULT, Verbosity::WARNING, Verbosity::ERROR})
        Logger::log(level, std::format("m{}", static_cast<int>(level)));
    return capture.text();
}

// Restores from a destructor so that a failed ASSERT, which returns early, cannot leave a changed
// or missing logger behind.
struct RestoreLogger
{
    ~RestoreLogger() { Logger::createInstance(test::worldRank() == 0, Verbosity::DEFAULT); }
};

} // namespace

TEST(Logger, ThresholdAndPrefixes)
{
    test::sharedMachine();
    RestoreLogger restore;
    struct Case
    {
        Verbosity threshold;
        std::string expected;
    };
    Case const cases[] = {
        {Verbosity::DEBUG, "[DEBUG] m0\n[INFO] m1\nm2\n[WARNING] m4\n[ERROR] m5\n"},
        {Verbosity::INFO, "[INFO] m1\nm2\n[WARNING] m4\n[ERROR] m5\n"},
        {Verbosity::DEFAULT, "m2\n[WARNING] m4\n[ERROR] m5\n"},
        {Verbosity::WARNING, "[WARNING] m4\n[ERROR] m5\n"},
        {Verbosity::ERROR, "[ERROR] m5\n"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(logAllLevels(c.threshold), test::worldRank() == 0 ? c.expected : "");
}

TEST(Logger, MessagesAreWrittenUnchanged)
{
    test::sharedMachine();
    RestoreLogger restore;
    Logger::createInstance(test::worldRank() == 0, Verbosity::DEBUG);
    test::OutputCapture capture;
    Logger::log(Verbosity::INFO, "");
    // Without arguments the text is not a format string, so the braces come out as they are, and
    // the prefix appears once, not on each line.
    Logger::log(Verbosity::WARNING, "two\nlines {}");
    Logger::log(Verbosity::DEFAULT, "step {} of {:06} took {:.2f}", 3, 42, 1.239);
    // Even at the lowest threshold a value between DEFAULT (2) and WARNING (4) prints nothing.
    Logger::log(static_cast<Verbosity>(3), "no such level");
    std::string const out = capture.text();
    EXPECT_EQ(out, test::worldRank() == 0 ? "[INFO] \n[WARNING] two\nlines {}\nstep 3 of 000042 took 1.24\n" : "");
}

TEST(Logger, SuppressedMessagesAreNotFormatted)
{
    test::sharedMachine();
    RestoreLogger restore;
    Logger::createInstance(test::worldRank() == 0, Verbosity::WARNING);
    test::OutputCapture capture;
    // The unmatched brace would throw if formatted, so silence shows that the threshold is tested
    // first.
    EXPECT_NO_THROW(Logger::log(Verbosity::INFO, "broken {", 1));
    // Expected on every rank, including those whose logger is disabled.
    EXPECT_THROW(Logger::log(Verbosity::ERROR, "broken {", 1), std::format_error);
    EXPECT_EQ(capture.text(), "");
}

TEST(Logger, LevelCanChangeAndPrintIgnoresIt)
{
    test::sharedMachine();
    RestoreLogger restore;
    Logger::createInstance(test::worldRank() == 0, Verbosity::ERROR);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::ERROR);
    test::OutputCapture capture;
    Logger::log(Verbosity::DEFAULT, "hidden");
    print("shown ", 1, ' ', 2.5);
    Logger::setLogLevel(Verbosity::INFO);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::INFO);
    Logger::log(Verbosity::INFO, "now {}", "visible");
    EXPECT_EQ(capture.text(), test::worldRank() == 0 ? "shown 1 2.5\n[INFO] now visible\n" : "");
}

TEST(Logger, NothingHappensBeforeTheLoggerExists)
{
    test::sharedMachine();
    RestoreLogger restore;
    detail::dropLoggerInstance();
    ASSERT_EQ(Logger::getInstance(), nullptr);
    test::OutputCapture capture;
    EXPECT_NO_THROW(Logger::log(Verbosity::ERROR, "plain"));
    EXPECT_NO_THROW(Logger::log(Verbosity::ERROR, "formatted {}", 1));
    // With no instance there is nowhere to keep DEBUG, so the level still reads as DEFAULT.
    Logger::setLogLevel(Verbosity::DEBUG);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::DEFAULT);
    EXPECT_EQ(capture.text(), "");
}

TEST(Logger, CreateInstanceReplacesThePrevious)
{
    test::sharedMachine();
    RestoreLogger restore;
    // DEBUG lets every level through, so only the disabled flag can silence the error below.
    Logger::createInstance(false, Verbosity::DEBUG);
    Logger* first = Logger::getInstance();
    ASSERT_NE(first, nullptr);
    test::OutputCapture capture;
    Logger::log(Verbosity::ERROR, "disabled");
    Logger::createInstance(test::worldRank() == 0, Verbosity::WARNING);
    EXPECT_EQ(Logger::getLogLevel(), Verbosity::WARNING);
    Logger::log(Verbosity::ERROR, "enabled");
    EXPECT_EQ(capture.text(), test::worldRank() == 0 ? "[ERROR] enabled\n" : "");
}
