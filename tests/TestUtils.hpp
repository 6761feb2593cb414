#pragma once
// Helpers shared by the GoogleTest binaries.
#include <gtest/gtest.h>
#include <mpi.h>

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

// The text that the value's stream output writes.
template <typename T>
std::string printed(T const& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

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
