#pragma once
// What an input given as plain numbers (a constant function, a constant material property)
// tells the validation, so that impossible numbers are refused before a run instead of
// surfacing as a solver failure or a wrong answer.
#include <vector>

namespace vornel {

class ConstantNumbersTrait
{
  public:
    virtual ~ConstantNumbersTrait() = default;
    // Every number the input holds, in the order the user gave them.
    virtual std::vector<double> heldNumbers() const = 0;
    // The numbers a sign condition applies to: a scalar itself, the eigenvalues of a tensor's
    // symmetric part (a tensor with a positive diagonal may still be indefinite), none of a
    // direction vector.
    virtual std::vector<double> signedNumbers() const { return heldNumbers(); }
    // Whether signedNumbers are a tensor's eigenvalues, for the wording of a refusal.
    virtual bool signsEigenvalues() const { return false; }
};

} // namespace vornel
