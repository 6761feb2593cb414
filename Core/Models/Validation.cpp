#include "Core/Models/Validation.hpp"

#include "Core/Mesh/MeshTopology.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel {

bool detail::isMarkerPopulated(ValidationContext const& context, Marker const& marker)
{
    return context.getTopology().isPopulated(marker);
}

std::vector<int> detail::unpopulatedAttributes(ValidationContext const& context, Marker const& marker)
{
    std::vector<int> missing;
    if (marker.isEverywhere()) return missing;
    auto const& topology = context.getTopology();
    bool const volume = marker.getWhere() == Where::Volume;
    for (int a : marker.getAssociatedAttributes())
        if ((volume ? topology.volumeElementCount(a) : topology.boundaryFaceCount(a)) == 0) missing.push_back(a);
    return missing;
}

std::string detail::joinNumbers(std::vector<int> const& numbers)
{
    std::string text;
    for (int n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
    return text;
}

std::string detail::describeMarker(Marker const& marker)
{
    std::string names = join_attribute_names(marker, ", ");
    if (!names.empty() || marker.isEverywhere()) return names;
    auto const& attributes = marker.getAssociatedAttributes();
    return joinNumbers(std::vector<int>(attributes.begin(), attributes.end()));
}

std::string_view detail::attributeKind(Where where)
{
    return where == Where::Volume ? "volume" : "boundary";
}

void detail::refuseUnpopulatedEntries(Validation& result, std::string_view owner, ValidationContext const& context,
                                      Marker const& marker)
{
    // A mistyped number beside valid ones would otherwise select only the valid ones
    // without a word, and the answer would be that of another set-up.
    auto const unpopulated = unpopulatedAttributes(context, marker);
    if (unpopulated.empty() || !isMarkerPopulated(context, marker)) return;
    result.addError(std::format("{} names {} attribute(s) {} that the mesh does not have; remove them from its marker "
                                "or use the mesh's attribute numbers.",
                                owner, attributeKind(marker.getWhere()), joinNumbers(unpopulated)));
}

Validation Validators::validateVolumeMarker(std::string_view owner, Marker const& marker,
                                            ValidationContext const& context)
{
    Validation result;
    if (marker.isEverywhere()) return result;
    if (marker.getWhere() != Where::Volume)
    {
        result.addError(std::format("{} is given a {} marker; it lies on volume attributes, so give it a volume "
                                    "marker (@ vornel.Vol).",
                                    owner, to_string(marker.getWhere())));
        return result;
    }
    if (!detail::isMarkerPopulated(context, marker))
    {
        result.addError(std::format("{} marker ({}) matches no mesh entities; give it volume attributes the mesh "
                                    "has.",
                                    owner, detail::describeMarker(marker)));
        return result;
    }
    detail::refuseUnpopulatedEntries(result, owner, context, marker);
    return result;
}

void Validators::checkNumber(Validation& result, std::string_view owner, std::string_view quantity, double value,
                             Admitted admitted)
{
    if (!std::isfinite(value))
    {
        result.addError(std::format("{} has the {} {}: it must be a finite number.", owner, quantity, value));
        return;
    }
    if (admitted == Admitted::Positive && !(value > 0.0))
        result.addError(std::format("{} has the {} {}: it must be positive.", owner, quantity, value));
    else if (admitted == Admitted::NonNegative && value < 0.0)
        result.addError(std::format("{} has the {} {}: it must not be negative.", owner, quantity, value));
}

void detail::checkNumbers(Validation& result, std::string_view owner, std::string_view quantity,
                          ConstantNumbersTrait const& input, Admitted admitted)
{
    auto const held = input.heldNumbers();
    auto const signedOnes = input.signedNumbers();
    // One message per input: a NaN tensor would otherwise be reported nine times.
    for (double value : held)
        if (!std::isfinite(value))
        {
            Validators::checkNumber(result, owner, quantity, value, Admitted::Finite);
            return;
        }
    for (double value : signedOnes)
    {
        if (input.signsEigenvalues())
        {
            bool const refused =
                admitted == Admitted::Positive ? !(value > 0.0) : admitted == Admitted::NonNegative && value < 0.0;
            if (!refused) continue;
            result.addError(std::format("{} has the {} tensor with the eigenvalue {}: its eigenvalues must {}; give a "
                                        "symmetric tensor whose eigenvalues are all {}.",
                                        owner, quantity, value,
                                        admitted == Admitted::Positive ? "be positive" : "not be negative",
                                        admitted == Admitted::Positive ? "positive" : "zero or more"));
            return;
        }
        Validation one;
        Validators::checkNumber(one, owner, quantity, value, admitted);
        if (!one.empty())
        {
            result.append(one);
            return;
        }
    }
}

void Validation::throw_if_not_ok(std::string_view context) const
{
    bool failed = std::ranges::any_of(issues_, [](Issue const& i) { return i.severity == Severity::Error; });
    if (!failed) return;
    std::string text(context);
    for (auto const& issue : issues_)
        if (issue.severity == Severity::Error) text += std::format("\n[error] {}", issue.message);
    throw std::runtime_error(text);
}

} // namespace vornel
