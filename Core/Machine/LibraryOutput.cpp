#include "Core/Machine/LibraryOutput.hpp"

#include "Core/Machine/Logger.hpp"

#include <mfem.hpp>

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace vornel::LibraryOutput {

namespace {

// The level of one line: a method that stopped short is a warning; a line of one iteration is
// written only when a solver was set verbose, which asks for it whatever the log level; the
// rest (a solve's summary, its iteration count and reduction) is information.
void route(std::string const& line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    if (line.find("No convergence") != std::string::npos || line.find("Warning") != std::string::npos ||
        line.find("WARNING") != std::string::npos)
    {
        Logger::log(Verbosity::WARNING, line);
        return;
    }
    std::string_view const text(line);
    auto const start = text.find_first_not_of(' ');
    if (text.substr(start).starts_with("Iteration") || text.substr(start).starts_with("Pass"))
    {
        print(line);
        return;
    }
    Logger::log(Verbosity::INFO, line);
}

class LineBuffer : public std::streambuf
{
  protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard lock(mutex_);
        put(traits_type::to_char_type(c));
        return c;
    }

    std::streamsize xsputn(char const* text, std::streamsize count) override
    {
        std::lock_guard lock(mutex_);
        for (std::streamsize i = 0; i < count; ++i) put(text[i]);
        return count;
    }

    // A flush without a line end (a prompt, a progress mark) keeps its text for the line's end.
    int sync() override { return 0; }

  private:
    void put(char c)
    {
        if (c != '\n')
        {
            line_ += c;
            return;
        }
        route(line_);
        line_.clear();
    }

    std::mutex mutex_;
    std::string line_;
};

} // namespace

void install()
{
    // Kept to the end of the process: the library's stream may still be written to while the
    // statics of the process are destroyed.
    static auto* const buffer = new LineBuffer;
    static auto* const stream = new std::ostream(buffer);
    mfem::out.SetStream(*stream);
}

} // namespace vornel::LibraryOutput
