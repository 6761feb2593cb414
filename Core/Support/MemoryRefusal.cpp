/*
 * Turns a size estimate or a failed allocation into an exception that says what asked for the
 * memory. The public constructor leaves it unnamed; namedBy builds a new one marked as named.
 */
#include "Core/Support/MemoryRefusal.hpp"

#include <unistd.h>

#include <format>

namespace vornel {

MemoryRefusal::MemoryRefusal(std::string_view what)
    : MemoryRefusal(std::format("{} needs more memory than this machine holds.", what), false)
{
}

MemoryRefusal::MemoryRefusal(std::string text, bool named)
    : text_(std::make_shared<std::string const>(std::move(text))), named_(named)
{
}

MemoryRefusal MemoryRefusal::namedBy(std::string_view owner) const
{
    return MemoryRefusal(std::format("{}: {}", owner, *text_), true);
}

double physicalMemory()
{
    long const pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 for a value it cannot give; the 0 returned here switches off the check in
    // refuseBeyondMemory.
    if (pages <= 0 || pageSize <= 0) return 0.0;
    return static_cast<double>(pages) * static_cast<double>(pageSize);
}

void refuseBeyondMemory(double bytes, std::string_view what)
{
    refuseBeyondMemory(bytes, physicalMemory(), what);
}

void refuseBeyondMemory(double bytes, double memory, std::string_view what)
{
    if (memory > 0.0 && bytes > memory) throw MemoryRefusal(what);
}

} // namespace vornel
