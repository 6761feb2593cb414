/*
 * Maps names to shared coefficient functions, each entry tagged with its engine type, and hands
 * them back as the trait of that type. Registration ends in store(), which keeps the function as a
 * pointer to the common base; the typed getters go through lookup(), which checks the tag before
 * they cast back down. One map serves scalar, vector, matrix and complex-vector functions, so a
 * name has a single entry whatever its type. Both constructors register the built-ins first, so a
 * later registration can replace one by name.
 */
#include "Core/Coefficients/CoefficientFunctionManager.hpp"

#include "Core/Coefficients/BuiltinCoefficients.hpp"
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vornel {

namespace {

// `operation` is the calling method's name as it appears in the message; the template lets one
// check serve the shared pointers of the different trait types.
template <typename Pointer>
void requireFunction(Pointer const& function, char const* operation, std::string_view name)
{
    if (!function)
        throw std::invalid_argument(
            std::format("CoefficientFunctionManager::{}: the function for \"{}\" is null.", operation, name));
}
} // namespace

CoefficientFunctionManager::CoefficientFunctionManager() { registerBuiltins(); }

// The record holds only the class name: the built-ins are all a restored manager starts with.
CoefficientFunctionManager::CoefficientFunctionManager(Properties const& properties)
    : SerializableObject(properties)
{
    registerBuiltins();
}

CoefficientFunctionManager::~CoefficientFunctionManager() = default;

void CoefficientFunctionManager::registerBuiltins()
{
    // Each built-in is keyed by its own getName(). Calling this again on a filled manager puts the
    // built-ins back over entries that had taken their names.
    registerCff<CffPosition>();
    registerCff<CffCellAttribute>();
    registerCff<CffCellVolume>();
    registerCff<CffCellAspectRatio>();
    registerCff<CffElementCurvature>();
    registerCff<CffElementOrder>();
    registerCff<CffElementType>();
    registerCff<CffLocalCellIndex>();
    registerCff<CffGlobalCellIndex>();
}

void CoefficientFunctionManager::store(std::string name, std::shared_ptr<CffVariableTrait> function,
                                       CffEngineValueType type, bool user)
{
    // Creates or overwrites, replacing function, type and user flag together: a scalar "k" stored
    // again as a vector is no longer found by getCffScalar, and a registerCff over a user's name
    // clears the user flag. Callers that already hold the old shared pointer keep that function
    // alive.
    registry_[std::move(name)] = Entry{std::move(function), type, user};
}

namespace {
// Decides whether registerCff keeps a function. Null throws, and has to be tested before the
// function is asked anything; an internal-only function is dropped without an error.
// registerUserCff does not ask this, so such a function can still enter under a user's name.
template <typename Pointer>
bool storable(Pointer const& function)
{
    if (!function) throw std::invalid_argument("CoefficientFunctionManager::registerCff: the function is null.");
    return !function->isInternalOnly();
}
} // namespace

// Defines the registerCff and registerUserCff overloads of one trait. The Kind given here is the
// tag the getters rely on for their unchecked casts, so a trait paired with the wrong kind would
// be cast to an unrelated type. registerCff copies the name out before moving the pointer, because
// `function` is empty after the move.
#define VORNEL_REGISTER_CFF(Trait, Kind)                                                           \
    void CoefficientFunctionManager::registerCff(std::shared_ptr<Trait> function)                  \
    {                                                                                              \
        if (!storable(function)) return;                                                           \
        std::string name(function->getName());                                                     \
        store(std::move(name), std::move(function), CffEngineValueType::Kind);                     \
    }                                                                                              \
    void CoefficientFunctionManager::registerUserCff(std::string const& name,                      \
                                                     std::shared_ptr<Trait> const& function)       \
    {                                                                                              \
        requireFunction(function, "registerUserCff", name);                                        \
        store(name, function, CffEngineValueType::Kind, true);                                     \
    }

VORNEL_REGISTER_CFF(CffScalarVariableTrait, Scalar)
VORNEL_REGISTER_CFF(CffVectorVariableTrait, Vector)
VORNEL_REGISTER_CFF(CffMatrixVariableTrait, Matrix)
VORNEL_REGISTER_CFF(CffComplexVectorVariableTrait, ComplexVector)
#undef VORNEL_REGISTER_CFF

CoefficientFunctionManager::Entry const& CoefficientFunctionManager::lookup(std::string const& name,
                                                                            CffEngineValueType type,
                                                                            char const* label) const
{
    auto it = registry_.find(name);
    if (it == registry_.end()) throw std::runtime_error(std::format("{}: \"{}\" not found in CffManager.", label, name));
    // A name held under another type gets its own message, distinct from a missing one. Passing
    // this test is what makes the static casts in the getters valid.
    if (it->second.type != type)
        throw std::runtime_error(std::format("{}: \"{}\" registered with a different engine type.", label, name));
    return it->second;
}

// The same test as lookup() without the exceptions: a missing name and a name of another type both
// give false.
bool CoefficientFunctionManager::has(std::string const& name, CffEngineValueType type) const
{
    auto it = registry_.find(name);
    return it != registry_.end() && it->second.type == type;
}

std::shared_ptr<CffScalarVariableTrait> CoefficientFunctionManager::getCffScalar(std::string const& name) const
{
    return std::static_pointer_cast<CffScalarVariableTrait>(
        lookup(name, CffEngineValueType::Scalar, "CffScalar").function);
}

std::shared_ptr<CffVectorVariableTrait> CoefficientFunctionManager::getCffVector(std::string const& name) const
{
    return std::static_pointer_cast<CffVectorVariableTrait>(
        lookup(name, CffEngineValueType::Vector, "CffVector").function);
}

std::shared_ptr<CffMatrixVariableTrait> CoefficientFunctionManager::getCffMatrix(std::string const& name) const
{
    return std::static_pointer_cast<CffMatrixVariableTrait>(
        lookup(name, CffEngineValueType::Matrix, "CffMatrix").function);
}

std::shared_ptr<CffComplexVectorVariableTrait>
CoefficientFunctionManager::getCffComplexVector(std::string const& name) const
{
    return std::static_pointer_cast<CffComplexVectorVariableTrait>(
        lookup(name, CffEngineValueType::ComplexVector, "CffComplexVector").function);
}

bool CoefficientFunctionManager::hasCffScalar(std::string const& name) const
{
    return has(name, CffEngineValueType::Scalar);
}
bool CoefficientFunctionManager::hasCffVector(std::string const& name) const
{
    return has(name, CffEngineValueType::Vector);
}
bool CoefficientFunctionManager::hasCffMatrix(std::string const& name) const
{
    return has(name, CffEngineValueType::Matrix);
}
bool CoefficientFunctionManager::hasCffComplexVector(std::string const& name) const
{
    return has(name, CffEngineValueType::ComplexVector);
}

CffEngineValueType CoefficientFunctionManager::queryCffType(std::string_view name) const
{
    // The map's default hash takes only std::string, so the view is copied into one for the
    // search.
    auto it = registry_.find(std::string(name));
    if (it == registry_.end()) throw std::runtime_error(std::format("Cff: \"{}\" not found in CffManager.", name));
    return it->second.type;
}

std::shared_ptr<mfem::VectorCoefficient const>
CoefficientFunctionManager::resolveComplexVectorHalf(std::string const& name) const
{
    // Both suffixes have five characters, so one length serves for either: "E-Imag" has six, and
    // cutting five leaves the base "E".
    constexpr std::size_t suffixLength = 5;
    if (name.size() < suffixLength) return {};
    bool imaginary = false;
    if (name.ends_with("-Real"))
        imaginary = false;
    else if (name.ends_with("-Imag"))
        imaginary = true;
    else
        return {};
    std::string const base = name.substr(0, name.size() - suffixLength);
    // Asked first because getCffComplexVector throws for a missing name or one of another type,
    // while this method answers both with an empty pointer.
    if (!hasCffComplexVector(base)) return {};
    std::shared_ptr<ComplexVectorCoefficient const> engine = getCffComplexVector(base)->getEngine();
    if (!engine) return {};
    mfem::VectorCoefficient const& part = imaginary ? engine->imag() : engine->real();
    // The aliasing constructor: the result points at the half but shares ownership of the engine.
    // The default halves belong to the engine and evaluate through it, so they must not outlive
    // it.
    return std::shared_ptr<mfem::VectorCoefficient const>(engine, &part);
}

std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>>
CoefficientFunctionManager::getCffScalarMap() const
{
    std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>> result;
    // Builds a new map on each call. The functions in it are shared with the registry, but later
    // registrations do not appear in a map already returned.
    for (auto const& [name, entry] : registry_)
        if (entry.type == CffEngineValueType::Scalar)
            result.emplace(name, std::static_pointer_cast<CffScalarVariableTrait>(entry.function));
    return result;
}

std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>>
CoefficientFunctionManager::getCffVectorMap() const
{
    std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>> result;
    for (auto const& [name, entry] : registry_)
        if (entry.type == CffEngineValueType::Vector)
            result.emplace(name, std::static_pointer_cast<CffVectorVariableTrait>(entry.function));
    return result;
}

std::vector<CoefficientProperty> CoefficientFunctionManager::listFunctions() const
{
    std::vector<CoefficientProperty> result;
    result.reserve(registry_.size());
    // The order is that of the hash map, hence unspecified; a caller that needs a stable list has
    // to sort it.
    for (auto const& [name, entry] : registry_)
    {
        CoefficientProperty record;
        // The suffixed name is for display only: the registry key stays without " (internal)", so
        // the listed text does not find the function again.
        record.name = entry.function->isInternalOnly() ? name + " (internal)" : name;
        record.type = entry.type;
        record.dimension = to_string(entry.function->getDimension());
        result.push_back(std::move(record));
    }
    return result;
}

// Nothing to read back: save() writes only the class name, and the constructor has already
// registered the built-ins.
void CoefficientFunctionManager::load(Properties const&) {}

CffVariableTrait const* CoefficientFunctionManager::findUserFunction(std::string const& name) const
{
    auto const found = registry_.find(name);
    // Entries made by registerCff, built-ins included, give null just as a missing name does. The
    // pointer does not own the function, so replacing the entry may leave it dangling.
    return found != registry_.end() && found->second.user ? found->second.function.get() : nullptr;
}

void CoefficientFunctionManager::save(Properties& properties) const { saveClassName(properties); }

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CoefficientFunctionManager)
