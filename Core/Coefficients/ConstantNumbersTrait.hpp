#pragma once
// What an input given as plain numbers (a constant function, a constant material property)
// tells the validation, so that impossible numbers are refused before a run instead of
// surfacing as a solver failure or a wrong answer.
#include "Core/Serialization/Admitted.hpp"

#include <memory>
#include <string_view>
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

// The numbers of an input that holds constant ones, admitted under `argument` as they enter
// (a constructor, a setter); an input that varies in space, time or with the solution is left
// to validation.
template <typename Input>
Admission& admitConstant(Admission& admission, std::string_view argument, Input const* input)
{
    auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(input);
    if (constant == nullptr) return admission;
    auto const held = constant->heldNumbers();
    auto const signedOnes = constant->signedNumbers();
    return admission.constant(argument, held, signedOnes);
}

template <typename Input>
Admission& admitConstant(Admission& admission, std::string_view argument, std::shared_ptr<Input> const& input)
{
    return admitConstant(admission, argument, input.get());
}

} // namespace vornel
