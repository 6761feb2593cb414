#pragma once
// Work that must run while MPI is still usable, for objects that may outlive it: a script's
// objects are destroyed after the interpreter has finalised MPI, and some solver objects
// free communicators of their own when they go. A holder runs its release when MPI is
// finalised with the holder still alive, and never after the holder is gone.
#include <functional>

namespace vornel {

class BeforeMpiFinalize
{
  public:
    explicit BeforeMpiFinalize(std::function<void()> release);
    ~BeforeMpiFinalize();
    BeforeMpiFinalize(BeforeMpiFinalize const&) = delete;
    BeforeMpiFinalize& operator=(BeforeMpiFinalize const&) = delete;

  private:
    std::function<void()> release_;
};

} // namespace vornel
