/*
 * Conditions that each wrap one coefficient function and bring it into the passive-scalar model
 * through weak forms. A shared template base keeps the name, marker, function and record key and
 * does the validating, loading and saving, while the concrete conditions state where they apply,
 * register their weak forms and report their operator numbers. The base's constructor accepts a
 * missing function: validate then reports it and engine() throws, so a function must be in place
 * before an engine is asked for.
 */
#pragma once
// The transport terms of the passive-scalar model: advection by a velocity on a volume, a
// volumetric source, and a value imposed weakly on boundaries through the diffusion.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Models/Common/OperatorKey.hpp"

#include <format>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class WeakFormManager;
}

namespace vornel::Models::PassiveScalar {

class PassiveScalarModel;

// Adds no members of its own. It is the non-template base of the conditions below, so that they
// can be handled through one type whether they hold a scalar or a vector function.
class PassiveScalarConditionTrait : public ConditionTrait,
                                    public RegisterWeakFormTraitBase<WeakFormManager, PassiveScalarModel>,
                                    public ConstraintsTrait
{
};

// A condition given by one coefficient function, saved under `functionKey`. None of them
// fixes degrees of freedom.
template <typename Function>
class PassiveScalarFunctionCondition : public PassiveScalarConditionTrait,
                                       public SerializableObject,
                                       public virtual SerializationTrait,
                                       public OperatorNumbersTrait
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    std::optional<mfem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }
    Validation validate(ValidationContext const&) const override
    {
        Validation result;
        if (!function_) result.addError(std::format("Condition '{}' has no coefficient function.", name_));
        // Reached with a null function too, since the error above is collected rather than
        // returned at once.
        Validators::checkInput(result, std::format("Condition '{}'", name_), function_key_, function_, Admitted::Finite);
        return result;
    }
    void load(Properties const& properties) override
    {
        name_ = loadName(properties);
        properties.load(marker_, "Marker");
        // Reads under function_key_, which must therefore be set before load runs.
        Serialization::restore(properties, function_, function_key_);
    }
    void save(Properties& properties) const override
    {
        saveClassName(properties);
        properties.save("Name", Name(name_));
        properties.save("Marker", marker_);
        // The cast gives null both for a missing function and for one that cannot be serialized.
        // Either way the key is written with a JSON null, so a record has an entry for the
        // function in every case.
        if (auto const* saveable = dynamic_cast<SerializationTrait const*>(function_.get()))
            properties.save(function_key_, *saveable);
        else
            properties.save(function_key_, nlohmann::json(nullptr));
    }
    // May hold null; callers that need an engine get the named error from engine() instead.
    std::shared_ptr<Function> const& getFunction() const { return function_; }

  protected:
    // Keeps the key as a bare pointer without copying the text, so a derived class must pass one
    // that outlives the condition, such as a string literal.
    PassiveScalarFunctionCondition(char const* functionKey, std::string name, Marker const& marker,
                                   std::shared_ptr<Function> function)
        : function_key_(functionKey), name_(std::move(name)), marker_(marker), function_(std::move(function))
    {
    }
    PassiveScalarFunctionCondition(char const* functionKey, Properties const& properties)
        : SerializableObject(properties), function_key_(functionKey)
    {
        // Runs this class's load, not an override: a derived class that reads further entries has
        // to do so in its own constructor. The key is already set by the initialiser list at this
        // point.
        PassiveScalarFunctionCondition::load(properties);
    }
    // The function's engine, or an error naming the condition when it has none.
    auto engine() const
    {
        if (!function_) throw std::runtime_error(std::format("Condition '{}' has no coefficient function.", name_));
        return function_->getEngine();
    }

    char const* function_key_;
    std::string name_;
    Marker marker_;
    std::shared_ptr<Function> function_;
};

// Besides the vector as a whole, its three components are admitted under names of their own, each
// required to be finite.
class PassiveScalarAdvectionCondition : public PassiveScalarFunctionCondition<CffVectorVariableTrait>
{
  public:
    VORNEL_CLASS_KEY("Models.PassiveScalar.PassiveScalarAdvectionCondition")
    static constexpr auto Admits =
        admits(Range::finite("advection_vector", "CffVector"), Range::finite("advection_vector_x"),
               Range::finite("advection_vector_y"), Range::finite("advection_vector_z"));

    PassiveScalarAdvectionCondition(std::string name, Marker const& marker,
                                    std::shared_ptr<CffVectorVariableTrait> velocity);
    explicit PassiveScalarAdvectionCondition(Properties const& properties);
    static PassiveScalarAdvectionCondition Constant(std::string name, Marker const& marker, double x, double y,
                                                    double z);

    Where supportedEntities() const override { return Where::Volume; }
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
    // The velocity, when it is a constant.
    std::optional<std::vector<double>> operatorNumbers() const override;
};

// The operator numbers are an empty list, not an empty optional: the condition answers that it
// puts no numbers into the operator, whereas the advection condition returns no list at all when
// its velocity is not constant.
class PassiveScalarSourceCondition : public PassiveScalarFunctionCondition<CffScalarVariableTrait>
{
  public:
    VORNEL_CLASS_KEY("Models.PassiveScalar.PassiveScalarSourceCondition")
    static constexpr auto Admits = admits(Range::finite("source_value", "CffSource"));

    PassiveScalarSourceCondition(std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> source);
    explicit PassiveScalarSourceCondition(Properties const& properties);
    static PassiveScalarSourceCondition Constant(std::string name, Marker const& marker, double value);

    Where supportedEntities() const override { return Where::Volume; }
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
    // A load only.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
};

class PassiveScalarValueCondition : public PassiveScalarFunctionCondition<CffScalarVariableTrait>
{
  public:
    VORNEL_CLASS_KEY("Models.PassiveScalar.PassiveScalarValueCondition")
    static constexpr auto Admits = admits(Range::finite("boundary_value", "CffScalar"));

    PassiveScalarValueCondition(std::string name, Marker const& marker, std::shared_ptr<CffScalarVariableTrait> value);
    explicit PassiveScalarValueCondition(Properties const& properties);
    static PassiveScalarValueCondition Constant(std::string name, Marker const& marker, double value);

    Where supportedEntities() const override { return Where::Boundary; }
    // True although setConstraint, inherited from the base, returns nothing: the value is imposed
    // through weak forms and no degree of freedom is eliminated, so neither answer can be derived
    // from the other.
    bool prescribesValues() const override { return true; }
    void registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const override;
    // The value enters as a load; its face terms take the materials' diffusivity.
    std::optional<std::vector<double>> operatorNumbers() const override { return std::vector<double>{}; }
};

} // namespace vornel::Models::PassiveScalar
