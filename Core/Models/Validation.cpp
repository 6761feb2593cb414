#include "Core/Models/Validation.hpp"

#include "Core/Mesh/MeshTopology.hpp"

#include <stdexcept>

namespace vornel {

bool detail::isMarkerPopulated(ValidationContext const& context, Marker const& marker)
{
    return context.getTopology().isPopulated(marker);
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
