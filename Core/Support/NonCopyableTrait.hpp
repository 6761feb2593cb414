#pragma once
// A base for objects whose identity matters (they are registered by address somewhere), so
// that a copy cannot slip into a registry or out of it.

namespace vornel {

class NonCopyableTrait
{
  public:
    NonCopyableTrait(NonCopyableTrait const&) = delete;
    NonCopyableTrait& operator=(NonCopyableTrait const&) = delete;

  protected:
    NonCopyableTrait() = default;
    ~NonCopyableTrait() = default;
};

} // namespace vornel
