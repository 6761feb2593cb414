/*
 * Checks, stores and serializes the settings of an outer iteration. Each setter passes its value
 * through the shared Admits table, with the owner's name and the script's argument name, before
 * storing it; load and save go straight between the fields and the record.
 */
#include "Models/Common/IterationSettings.hpp"

#include "Core/Serialization/Properties.hpp"

#include <string>

namespace vornel::Models {

void IterationSettings::setIterationNumber(std::string_view owner, int iterations)
{
    // The declared range spans every 32-bit int, so a count of 0 or -5 is stored as given.
    Admission(Admits, std::string(owner)).whole("iteration_number", iterations);
    iterationNumber = iterations;
}

void IterationSettings::setRelativeTolerance(std::string_view owner, double tolerance)
{
    relativeTolerance = admitted(Admits, owner, "relative_tolerance", tolerance);
}

void IterationSettings::setAbsoluteTolerance(std::string_view owner, double tolerance)
{
    absoluteTolerance = admitted(Admits, owner, "absolute_tolerance", tolerance);
}

void IterationSettings::setUnderrelaxationFactor(std::string_view owner, double factor)
{
    underrelaxationFactor = admitted(Admits, owner, "under_relaxation_factor", factor);
}

void IterationSettings::load(Properties const& properties)
{
    // These keys must match those in save, or a saved setting would not be found again.
    properties.load(iterationNumber, "IterationNumber");
    properties.load(relativeTolerance, "RelativeTolerance");
    properties.load(absoluteTolerance, "AbsoluteTolerance");
    properties.load(underrelaxationFactor, "UnderrelaxationFactor");
    properties.load(frozen, "IsFrozen");
}

void IterationSettings::save(Properties& properties) const
{
    properties.save("IterationNumber", iterationNumber);
    properties.save("RelativeTolerance", relativeTolerance);
    properties.save("AbsoluteTolerance", absoluteTolerance);
    properties.save("UnderrelaxationFactor", underrelaxationFactor);
    properties.save("IsFrozen", frozen);
}

} // namespace vornel::Models
