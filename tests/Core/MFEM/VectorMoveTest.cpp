// MFEM's move assignment of a Vector takes the source's storage over without freeing the
// storage the target held, and a target that viewed a block of another vector ends up owning
// the new values instead of writing them there. A kept vector moved into at every step of a
// run lost a vector's worth of memory per step. The library moves into no Vector.
#include "Core/Simulation/Simulation.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <format>
#include <string>

TEST(MfemVector, TheLibraryNeverMovesIntoAVector)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&vornel::Simulation::getInstance), &info), 0);
    auto const command = std::format("nm -D --undefined-only '{}' 2>&1", info.dli_fname);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    std::array<char, 4096> chunk{};
    while (auto n = std::fread(chunk.data(), 1, chunk.size(), pipe)) symbols.append(chunk.data(), n);
    ASSERT_EQ(::pclose(pipe), 0) << symbols;
    // The library's other uses of the vector class are there, so the list is the real one.
    ASSERT_NE(symbols.find("_ZN4mfem6Vector"), std::string::npos) << symbols.substr(0, 500);
    EXPECT_EQ(symbols.find("_ZN4mfem6VectoraSEOS0_"), std::string::npos)
        << "libvornel calls mfem::Vector::operator=(Vector&&); swap, copy or construct instead.";
}
