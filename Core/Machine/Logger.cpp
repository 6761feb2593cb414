#include "Core/Machine/Logger.hpp"

namespace vornel {

namespace {

std::unique_ptr<Logger>& instanceOwner()
{
    static std::unique_ptr<Logger> instance;
    return instance;
}

} // namespace

Logger::Logger(bool enabled, Verbosity level) : level_(level), enabled_(enabled) {}

void Logger::createInstance(bool enabled, Verbosity level)
{
    auto fresh = std::make_unique<Logger>(enabled, level);
    // The previous logger goes only after the new one is in place.
    std::unique_ptr<Logger> previous = std::move(instanceOwner());
    instanceOwner() = std::move(fresh);
}

Logger* Logger::getInstance()
{
    return instanceOwner().get();
}

void Logger::setLogLevel(Verbosity level)
{
    if (auto* logger = getInstance()) logger->level_ = level;
}

Verbosity Logger::getLogLevel()
{
    auto* logger = getInstance();
    return logger ? logger->level_ : Verbosity::DEFAULT;
}

void Logger::log(Verbosity level, std::string const& message)
{
    auto* logger = getInstance();
    if (logger == nullptr) return;
    if (level < logger->level_) return;
    if (!logger->enabled_) return;

    char const* prefix = nullptr;
    switch (level)
    {
    case Verbosity::DEFAULT:
        // An enabled logger lives on the main process, so this is what print would write.
        std::cout << message << '\n';
        std::cout.flush();
        return;
    case Verbosity::DEBUG:
        prefix = "[DEBUG] ";
        break;
    case Verbosity::INFO:
        prefix = "[INFO] ";
        break;
    case Verbosity::WARNING:
        prefix = "[WARNING] ";
        break;
    case Verbosity::ERROR:
        prefix = "[ERROR] ";
        break;
    default:
        return;
    }
    std::cout << prefix << message << '\n';
    std::cout.flush();
}

} // namespace vornel

namespace vornel::detail {
// Removes the logger, for tests of the behaviour before start-up.
void dropLoggerInstance()
{
    instanceOwner().reset();
}
} // namespace vornel::detail
