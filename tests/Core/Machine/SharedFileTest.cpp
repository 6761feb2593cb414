#include "Core/Machine/SharedFile.hpp"
#include "TestUtils.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <format>
#include <string>
#include <thread>

using namespace vornel;
using vornel::test::worldRank;
using vornel::test::worldSize;

namespace {

// A pipe whose writer (a thread of the main process) sends `bytes` bytes and closes.
class FedPipe
{
  public:
    explicit FedPipe(std::size_t bytes) : path_(std::format("shared-file-pipe-np{}", worldSize()))
    {
        if (worldRank() != 0) return;
        std::filesystem::remove(path_);
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::thread([this, bytes] {
            // Opening blocks until the reader opens; a reader that stops early closes the
            // pipe, and the writer's failing writes end it.
            if (std::FILE* out = std::fopen(path_.c_str(), "wb"))
            {
                std::string const block(4096, 'x');
                for (std::size_t sent = 0; sent < bytes; sent += block.size())
                    if (std::fwrite(block.data(), 1, std::min(block.size(), bytes - sent), out) == 0) break;
                std::fclose(out);
            }
        });
    }
    ~FedPipe()
    {
        if (writer_.joinable()) writer_.join();
        if (worldRank() == 0) std::filesystem::remove(path_);
    }
    std::string const& path() const { return path_; }

  private:
    std::string path_;
    std::thread writer_;
};

} // namespace

// A device or a pipe has no size to read up to: /dev/zero would fill the memory. Every
// process gets the main process's refusal.
TEST(SharedFile, StreamsAreReadUpToALimit)
{
    std::size_t const limit = std::size_t{1} << 20;
    // The writer of a pipe that the reader gives up on must fail its writes, not die.
    auto const previous = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_THROW_MSG(SharedFile::read("/dev/zero", "unused", limit), std::runtime_error,
                     "Cannot read '/dev/zero': it is no regular file and holds more than 1048576 bytes.");
    {
        FedPipe pipe(3 * limit);
        EXPECT_THROW_MSG(SharedFile::read(pipe.path(), "unused", limit), std::runtime_error,
                         std::format("Cannot read '{}': it is no regular file and holds more than 1048576 bytes.",
                                     pipe.path()));
    }
    {
        FedPipe pipe(limit);
        EXPECT_EQ(SharedFile::read(pipe.path(), "unused", limit), std::string(limit, 'x'));
    }
    std::signal(SIGPIPE, previous);
}
