#pragma once
// The process-wide console log. Only the main process (rank 0) writes.
#include <cstdint>
#include <format>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace vornel {

// Levels from least to most severe; there is deliberately no level 3.
enum class Verbosity : std::uint8_t
{
    DEBUG = 0,
    INFO = 1,
    DEFAULT = 2,
    WARNING = 4,
    ERROR = 5,
};

namespace detail {
// Machine::isMainProcess, without pulling the machine into every logging translation unit.
bool isMainProcessForPrint();
} // namespace detail

// Writes the arguments as one line on the main process, whatever the log threshold.
template <typename... Args>
void print(Args const&... args)
{
    if (!detail::isMainProcessForPrint()) return;
    (std::cout << ... << args);
    std::cout << '\n';
    std::cout.flush();
}

class Logger
{
  public:
    Logger(bool enabled, Verbosity level);

    // Replaces the instance (and with it the threshold and the enabled flag).
    static void createInstance(bool enabled, Verbosity level);
    // The instance, or null before the first createInstance.
    static Logger* getInstance();

    // Ignored while there is no instance.
    static void setLogLevel(Verbosity level);
    // The threshold; DEFAULT while there is no instance.
    static Verbosity getLogLevel();

    // Writes one line with the level's prefix when the level passes the threshold and
    // this is the main process. Does nothing while there is no instance.
    static void log(Verbosity level, std::string const& message);

    // Formats only when the level passes the threshold, so a suppressed message costs a
    // comparison and a malformed format string raises nothing while suppressed.
    template <typename... Args>
        requires(sizeof...(Args) >= 1)
    static void log(Verbosity level, std::string_view format, Args const&... args)
    {
        if (getInstance() == nullptr || level < getLogLevel()) return;
        log(level, std::vformat(format, std::make_format_args(args...)));
    }

  private:
    Verbosity level_;
    bool enabled_;
};

} // namespace vornel
