/*
 * Holds the function that gives a field its starting values, stores and restores it, and projects
 * it on request. Constructors, load and the setters all replace the same shared pointer, which may
 * be empty; only initialize insists on a function.
 */
#include "Base/Initialization/InitialCondition.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Base::Initialization {

InitialCondition::InitialCondition(double value)
    : function_(std::make_shared<CffConstantScalar>(value))
{
}

InitialCondition::InitialCondition(Properties const& properties)
{
    load(properties);
}

void InitialCondition::load(Properties const& properties)
{
    // The record names its own class, as save writes it; the owner has chosen the class
    // already, so the name is taken as read.
    (void)properties.hasKey("ClassName");
    // Restored into a local first, so a restore that throws leaves the present function in place.
    std::shared_ptr<CffScalarVariableInputTrait> function;
    Serialization::restore(properties, function, "CffScalar");
    function_ = std::move(function);
}

void InitialCondition::save(Properties& properties) const
{
    properties.save("ClassName", "InitialCondition");
    // The key is written in both cases, with null standing for an unset function.
    if (function_)
        properties.save("CffScalar", static_cast<SerializationTrait const&>(*function_));
    else
        properties.save("CffScalar", nlohmann::json(nullptr));
}

void InitialCondition::setInitialCondition(std::shared_ptr<CffScalarVariableInputTrait> const& function)
{
    function_ = function;
}

void InitialCondition::setConstant(double value)
{
    // Makes a new function instead of altering the old one, which other holders may share.
    function_ = std::make_shared<CffConstantScalar>(value);
}

void InitialCondition::initialize(GfVariable const& variable) const
{
    // Reached after setInitialCondition was given a null pointer, for example.
    if (!function_)
        throw std::runtime_error("InitialCondition: no initial-value function is set; set a constant or a function "
                                 "before the field is initialized.");
    auto engine = function_->getEngine();
    // The variable is const, yet its grid function is writable, and the projection overwrites it.
    auto& field = variable.getGridFunction();
    // The library's projection takes a mutable coefficient; evaluation does not change it.
    setFromFunction(field, const_cast<mfem::Coefficient&>(*engine),
                    [&](mfem::Coefficient& coefficient) { field.ProjectCoefficient(coefficient); });
}

} // namespace vornel::Base::Initialization
