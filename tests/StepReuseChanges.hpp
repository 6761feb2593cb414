#pragma once
// What the step-reuse tests of every unsteady model change between two steps, and the motion
// they move a mesh by: one table, so each model is tried against the same changes.
#include <mfem.hpp>

#include <string>

namespace vornel::test {

enum class StepChange
{
    Nothing,
    StepSize,
    ConstantValue,
    Refinement,
    Motion,
    Reset,
};

inline std::string nameOf(StepChange change)
{
    switch (change)
    {
    case StepChange::Nothing: return "Nothing";
    case StepChange::StepSize: return "StepSize";
    case StepChange::ConstantValue: return "ConstantValue";
    case StepChange::Refinement: return "Refinement";
    case StepChange::Motion: return "Motion";
    case StepChange::Reset: return "Reset";
    }
    return "?";
}

// The motion: every node moved away from x = 0 by half its distance.
inline void stretch(mfem::Vector const& x, mfem::Vector& y)
{
    y = x;
    y(0) *= 1.5;
}

} // namespace vornel::test
