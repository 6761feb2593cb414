#pragma once
// An allocation that a user's order or count drives (an element order, a number of points)
// can ask for more than the machine holds. The library's bare std::bad_alloc says nothing of
// what asked; a MemoryRefusal is a std::bad_alloc (so Python still sees a MemoryError) whose
// text names the object and the value. Where the size is known beforehand it is refused
// before the allocation, which for an element order can otherwise take long to fail.
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace vornel {

class MemoryRefusal : public std::bad_alloc
{
  public:
    // `what`: the value that asked, "order 64"; the text adds that it needs more memory.
    explicit MemoryRefusal(std::string_view what);

    char const* what() const noexcept override { return text_->c_str(); }

    // Whether an owner has put its name in front already; an outer owner then leaves it.
    bool isNamed() const { return named_; }
    // The same refusal with `owner` ("Model 'Temperature'") in front.
    MemoryRefusal namedBy(std::string_view owner) const;

  private:
    MemoryRefusal(std::string text, bool named);

    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<std::string const> text_;
    bool named_ = false;
};

// The physical memory of this machine in bytes; 0 when it cannot be told.
double physicalMemory();

// Refuses `bytes` beyond this machine's memory (`memory`, physicalMemory() by default)
// with a MemoryRefusal of `what`.
void refuseBeyondMemory(double bytes, std::string_view what);
void refuseBeyondMemory(double bytes, double memory, std::string_view what);

// Runs `work`; an allocation failure in it leaves naming `owner`, and a bare one says what
// failed as `what` ("its initialisation"). A refusal an inner owner named passes unchanged.
template <typename Work>
decltype(auto) namingAllocationFailure(std::string_view owner, std::string_view what, Work&& work)
{
    try
    {
        return std::forward<Work>(work)();
    }
    catch (MemoryRefusal const& refusal)
    {
        if (refusal.isNamed()) throw;
        throw refusal.namedBy(owner);
    }
    catch (std::bad_alloc const&)
    {
        throw MemoryRefusal(what).namedBy(owner);
    }
}

} // namespace vornel
