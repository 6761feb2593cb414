/*
 * Evaluates three scalar functions at the same point and writes their values as one vector of size
 * 3. A component may be null while the function is only stored, saved or loaded. getEngine() is
 * where null is refused, and this is what allows the engine's evaluate() to dereference its three
 * pointers without a test.
 */
#include "Base/Coefficients/CffVectorComponent.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel {

namespace {

// A missing component is written as an explicit JSON null, so its key is still present in the
// record.
void saveComponent(Properties& properties, std::string_view key, std::shared_ptr<CffScalarVariableInputTrait> const& c)
{
    if (c)
        properties.save(key, static_cast<SerializationTrait const&>(*c));
    else
        properties.save(key, nlohmann::json(nullptr));
}

double evaluateComponent(mfem::Coefficient const& c, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    // The library's Eval is not const; the engines' evaluation is.
    return const_cast<mfem::Coefficient&>(c).Eval(T, ip);
}

} // namespace

// Null pointers are accepted here; the error comes only when an engine is requested.
CffVectorComponent::CffVectorComponent(std::shared_ptr<CffScalarVariableInputTrait> const& x,
                                       std::shared_ptr<CffScalarVariableInputTrait> const& y,
                                       std::shared_ptr<CffScalarVariableInputTrait> const& z)
    : x_(x), y_(y), z_(z)
{
}

CffVectorComponent::CffVectorComponent(Properties const& properties)
    : CffVectorVariableInputTrait(properties)
{
    load(properties);
}

CffVectorComponent::~CffVectorComponent() = default;

std::string_view CffVectorComponent::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Vector> CffVectorComponent::getEngine() const
{
    auto engine = std::make_shared<CffEngine>();
    // Components are taken in the order x, y, z, so the message names the first missing one, and
    // the partly filled engine is discarded by the throw.
    auto component = [](std::shared_ptr<CffScalarVariableInputTrait> const& c, char const* key) {
        if (!c) throw std::runtime_error(std::format("CffVectorComponent: component '{}' is not set.", key));
        return c->getEngine();
    };
    engine->x_ = component(x_, "x");
    engine->y_ = component(y_, "y");
    engine->z_ = component(z_, "z");
    return engine;
}

void CffVectorComponent::load(Properties const& properties)
{
    // Read into locals so that a failed restore leaves the function as it was.
    std::shared_ptr<CffScalarVariableInputTrait> x, y, z;
    Serialization::restore(properties, x, "x");
    Serialization::restore(properties, y, "y");
    Serialization::restore(properties, z, "z");
    // Moving shared pointers cannot throw, so once all three reads have succeeded the replacement
    // completes as a whole.
    x_ = std::move(x);
    y_ = std::move(y);
    z_ = std::move(z);
}

void CffVectorComponent::save(Properties& properties) const
{
    saveClassName(properties);
    saveComponent(properties, "x", x_);
    saveComponent(properties, "y", y_);
    saveComponent(properties, "z", z_);
}

CffVectorComponent::CffEngine::CffEngine() : VectorEngine<CffEngine>(3) {}

void CffVectorComponent::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                             mfem::IntegrationPoint const& ip) const
{
    // The caller's vector may arrive with another size, so it is set before the entries are
    // written.
    V.SetSize(3);
    V[0] = evaluateComponent(*x_, T, ip);
    V[1] = evaluateComponent(*y_, T, ip);
    V[2] = evaluateComponent(*z_, T, ip);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CffVectorComponent)
