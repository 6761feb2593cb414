#include "Models/Common/IterationSettings.hpp"

#include "Core/Serialization/Properties.hpp"

namespace vornel::Models {

void IterationSettings::load(Properties const& properties)
{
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
