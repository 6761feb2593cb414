/*
 * Keeps one sentence about the first value reported while a Watch lives, in state shared by the
 * whole process.
 */
#include "Core/Support/NonFiniteValues.hpp"

#include <atomic>
#include <cmath>
#include <format>
#include <mutex>

namespace vornel::NonFiniteValues {

namespace {

std::atomic<int> watching{0};
std::atomic<bool> noted{false};
std::mutex lock;
std::string firstNote;

} // namespace

Watch::Watch()
{
    // Only a count rising from zero resets the note, so a nested watch keeps what the outer one
    // has collected.
    if (watching.fetch_add(1) == 0)
    {
        std::lock_guard guard(lock);
        firstNote.clear();
        noted = false;
    }
}

Watch::~Watch()
{
    watching.fetch_sub(1);
}

void note(std::string_view what, double value, double x, double y, double z)
{
    if (watching.load() == 0 || noted.load()) return;
    std::lock_guard guard(lock);
    // Two threads can both pass the unlocked test above; the second to get the lock must not
    // overwrite the first note.
    if (noted) return;
    // A NaN's sign bit means nothing to the reader.
    firstNote = std::isnan(value) ? std::format("{} evaluates to nan at ({:.6g}, {:.6g}, {:.6g})", what, x, y, z)
                                  : std::format("{} evaluates to {} at ({:.6g}, {:.6g}, {:.6g})", what, value, x, y, z);
    noted = true;
}

std::optional<std::string> first()
{
    if (!noted.load()) return std::nullopt;
    std::lock_guard guard(lock);
    return firstNote;
}

} // namespace vornel::NonFiniteValues
