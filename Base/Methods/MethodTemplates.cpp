#include "Base/Methods/MethodTemplates.hpp"

#include <mfem.hpp>

namespace vornel::Common {

MethodScalarFunction::MethodScalarFunction(std::shared_ptr<CffScalarVariableTrait> const& function)
    : SerializableObject(ClassKey), function_(function)
{
}

MethodScalarFunction::MethodScalarFunction(Properties const& properties) : SerializableObject(ClassKey, properties) {}

std::shared_ptr<mfem::Coefficient const> MethodScalarFunction::getMethod() const
{
    if (!function_) throw std::runtime_error(std::format("{}: no coefficient function is set.", getClassName()));
    return function_->getEngine();
}

void MethodScalarFunction::load(Properties const&) {}

void MethodScalarFunction::save(Properties& properties) const
{
    properties.save("ClassName", std::string(ClassKey));
}

} // namespace vornel::Common

VORNEL_REGISTER_CLASS(vornel::Common::MethodScalarFunction, "MethodScalarFunction")
