#include "Core/Models/Validation.hpp"

#include "Core/Mesh/MeshTopology.hpp"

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
