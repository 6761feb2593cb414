/*
 * Keeps a material property as a shared scalar function and hands out the engine of that function
 * on request. Saving and loading pass the function through the record's "Cff" entry, and the class
 * is registered by its key at the end.
 */
#include "Base/Methods/MethodTemplates.hpp"

#include <mfem.hpp>

namespace vornel::Common {

MethodScalarFunction::MethodScalarFunction(std::shared_ptr<CffScalarVariableTrait> const& function)
    : function_(function)
{
}

MethodScalarFunction::MethodScalarFunction(Properties const& properties) : SerializableObject(properties)
{
    load(properties);
}

std::shared_ptr<mfem::Coefficient const> MethodScalarFunction::positionalEngine() const
{
    // The cast of a null function is null too, so a method without a function and one whose
    // function is no positional formula both answer null; getMethod throws instead.
    auto const* formula = dynamic_cast<PositionalNumbersTrait const*>(function_.get());
    return formula ? formula->positionalEngine() : nullptr;
}

std::shared_ptr<mfem::Coefficient const> MethodScalarFunction::getMethod() const
{
    if (!function_) throw std::runtime_error(std::format("{}: no coefficient function is set.", getClassName()));
    return function_->getEngine();
}

// Records written before the function was saved have no "Cff": they restore without one.
void MethodScalarFunction::load(Properties const& properties)
{
    if (properties.hasKey("Cff")) Serialization::restore(properties, function_, "Cff");
}

void MethodScalarFunction::save(Properties& properties) const
{
    saveClassName(properties);
    if (!function_)
    {
        properties.save("Cff", nlohmann::json(nullptr));
        return;
    }
    auto const* savable = dynamic_cast<SerializationTrait const*>(function_.get());
    // The class name is already written when this throws, so the record is incomplete.
    if (!savable)
        throw std::runtime_error(std::format("{}: the coefficient function \"{}\" cannot be saved.", getClassName(),
                                             function_->getName()));
    properties.save("Cff", *savable);
}

} // namespace vornel::Common

VORNEL_REGISTER_CLASS(vornel::Common::MethodScalarFunction)
