/*
 * Defines the three ways a magnetic material can state its remanent flux density. The value
 * handling sits in the shared method templates, and the classes here add the magnetization
 * interface, their keys and, for the variable one, a coefficient order. The general material looks
 * at the concrete type to decide whether remanence forms are needed at all.
 */
#pragma once
// The remanent flux density of permanent magnets: none, a constant vector, or a vector
// coefficient function.
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PropertyMethodTraits.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {

// The general material recognises this exact type by dynamic_cast and then registers no remanence
// form. A constant of (0, 0, 0) is a different type and still gets its forms.
class MagnetizationPropertyMethodZero : public MagnetizationPropertyTrait,
                                        public vornel::Common::MethodVectorZero<MagnetizationPropertyMethodZero>
{
  public:
    static constexpr std::string_view ClassKey = "MagnetizationPropertyMethodZero";

    MagnetizationPropertyMethodZero() = default;
    explicit MagnetizationPropertyMethodZero(Properties const& properties) : MethodVectorZero(properties) {}
};

class MagnetizationPropertyMethodConstant
    : public MagnetizationPropertyTrait,
      public vornel::Common::MethodVectorConstant<MagnetizationPropertyMethodConstant>
{
  public:
    static constexpr std::string_view ScriptName = "MagnetizationMethodDirection";
    static constexpr auto Admits = admits(Range::finite("x", "X"), Range::finite("y", "Y"), Range::finite("z", "Z"));
    static constexpr std::string_view ClassKey = "MagnetizationPropertyMethodConstant";

    MagnetizationPropertyMethodConstant(double x, double y, double z) : MethodVectorConstant(x, y, z) {}
    // Unpacks the vector so that both value constructors reach the same three-component base
    // constructor.
    explicit MagnetizationPropertyMethodConstant(FixedVector const& value)
        : MethodVectorConstant(value(0), value(1), value(2))
    {
    }
    explicit MagnetizationPropertyMethodConstant(Properties const& properties) : MethodVectorConstant(properties) {}
};

// The remanence is whatever the function hands out at each use, so a time- or
// position-dependent function is followed.
class MagnetizationPropertyMethodVariable
    : public MagnetizationPropertyTrait,
      public vornel::Common::MethodVectorVariable<MagnetizationPropertyMethodVariable>
{
  public:
    static constexpr std::string_view ClassKey = "MagnetizationPropertyMethodVariable";

    explicit MagnetizationPropertyMethodVariable(std::shared_ptr<CffVectorVariableInputTrait> function)
        : MethodVectorVariable(std::move(function))
    {
    }
    explicit MagnetizationPropertyMethodVariable(Properties const& properties) : MethodVectorVariable(properties) {}

    // The A formulation hands its source form the larger of this and the permeability's order, so
    // here at least 1 even beside a linear permeability of order 0.
    int coefficientOrder() const override { return 1; }
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
