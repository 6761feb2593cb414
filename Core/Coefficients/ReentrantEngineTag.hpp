#pragma once

namespace vornel {

// Deriving from this declares that an engine may be evaluated from several threads at
// once: evaluation keeps its state on the caller's stack or in the transformation it was
// given, restores that transformation's point, and keeps any cache per thread or locked.
class ReentrantEngineTag
{
  public:
    virtual ~ReentrantEngineTag() = default;
};

} // namespace vornel
