#pragma once
// Helpers shared by the GoogleTest binaries.
// printed() finds a stream output for a library type only if it is declared before the
// template: the one for MFEM's dense matrix lives in our namespace, out of reach of
// argument-dependent lookup, so it comes first whatever the including file's order.
#include "Core/Types/FixedMatrix.hpp"

#include <gtest/gtest.h>
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vornel::test {

inline int worldSize()
{
    int n = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &n);
    return n;
}

inline int worldRank()
{
    int r = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &r);
    return r;
}

// The whole content of a file, byte for byte; empty when it cannot be read.
inline std::string readFile(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text that the value's stream output writes.
template <typename T>
std::string printed(T const& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

// Captures what the process writes to standard output (or another descriptor) from
// construction until text(); a capture still running when the scope ends, because an
// assertion returned early, is stopped, so later tests print normally.
class OutputCapture
{
  public:
    explicit OutputCapture(bool active = true, int descriptor = STDOUT_FILENO) : descriptor_(descriptor)
    {
        if (active) restart();
    }
    ~OutputCapture() { text(); }
    OutputCapture(OutputCapture const&) = delete;
    OutputCapture& operator=(OutputCapture const&) = delete;

    // Drops what was captured so far, if anything, and captures anew.
    void restart()
    {
        text();
        flushAll();
        file_ = std::tmpfile();
        if (file_ == nullptr) throw std::runtime_error("OutputCapture: no temporary file.");
        saved_ = dup(descriptor_);
        dup2(fileno(file_), descriptor_);
    }

    // Stops capturing and returns what was written; empty when not capturing.
    std::string text()
    {
        if (file_ == nullptr) return {};
        flushAll();
        dup2(saved_, descriptor_);
        close(saved_);
        std::string captured;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0;) captured.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
        return captured;
    }

  private:
    static void flushAll()
    {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }

    int descriptor_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

} // namespace vornel::test

// Marks a test that only makes sense on one process.
#define VORNEL_SERIAL_ONLY()                                                                       \
    do                                                                                             \
    {                                                                                              \
        if (::vornel::test::worldSize() > 1) GTEST_SKIP() << "serial test";                        \
    } while (0)

// Requires that `stmt` throws `type` whose what() equals `msg` exactly.
#define EXPECT_THROW_MSG(stmt, type, msg)                                                          \
    do                                                                                             \
    {                                                                                              \
        try                                                                                        \
        {                                                                                          \
            stmt;                                                                                  \
            ADD_FAILURE() << "expected " #type " from: " #stmt;                                    \
        }                                                                                          \
        catch (type const& e_)                                                                     \
        {                                                                                          \
            EXPECT_EQ(std::string(e_.what()), std::string(msg));                                   \
        }                                                                                          \
    } while (0)
