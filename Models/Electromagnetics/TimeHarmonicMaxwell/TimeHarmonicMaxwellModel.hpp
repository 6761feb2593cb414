#pragma once
// The complex electric field of a wave problem at one frequency, E(t) = Re(E e^{i omega t})
// with omega = 2 pi f, on the H(curl) space of a chosen order, by one direct solve of
//   curl(nu curl E) - omega^2 eps E + i omega sigma E = (boundary terms and sources)
// whose terms the materials and conditions register.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellTraits.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHCurl;
class WeakFormManagerComplex;
} // namespace vornel

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

class GfComplexElectricField : public GfVariableComplex
{
  public:
    using GfVariableComplex::GfVariableComplex;
};

// The correction of one solve, only ever a temporary.
class GfComplexElectricFieldResidual : public GfVariableComplex
{
  public:
    using GfVariableComplex::GfVariableComplex;
};

class InvalidSolutionNormException : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

class TimeHarmonicMaxwellModel : public ModelTrait,
                                 public SerializableObject,
                                 public MarkerTrait,
                                 public AddMaterialsTrait<TimeHarmonicMaxwellMaterialTrait>,
                                 public AddConditionsTrait<TimeHarmonicMaxwellConditionTrait>
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.TimeHarmonicMaxwellModel")
    // Its conditions' markers, for the checks every model's parts go through.
    void listMarkers(MarkedParts& parts) const override { listConditionMarkers(parts); }
    // The order is taken as given and checked at validation against `orders`: below 1 no
    // H(curl) space exists.
    static constexpr auto Admits = admits(Range::finite("frequency", "Frequency"));
    static constexpr auto orders = Range::whole("order", "Order", 1);

    // 2 pi, as every consumer of the frequency multiplies it.
    static constexpr double twoPi = 6.283185307179586;

    TimeHarmonicMaxwellModel(double frequency, Marker const& marker, int order);
    explicit TimeHarmonicMaxwellModel(Properties const& properties);
    ~TimeHarmonicMaxwellModel() override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::string_view getName() const override { return ClassKey; }
    std::string_view getModelName() const override { return "Time-Harmonic Maxwell"; }
    Marker const& getMarker() const override { return marker_; }

    // The materials' attributes against the marker's, the order, then the conditions' own checks.
    Validation validate(ValidationContext const& context) const override;
    void registerCoefficientFunctions(CoefficientFunctionManager& manager) override;
    bool initialize(Domain const& domain) override;
    // Conditions' initialize, then the materials' forms, then the conditions' forms.
    void registerForms(ModelManager const& manager, bool rebuild) override;
    // The manager's second pass asks every model for its forms again: they must come once.
    void clearForms() override;
    // Solves for the correction of the stored field (right-hand side b - A E, essential
    // values prescribed minus present), so a converged field comes back with about 0.
    std::optional<double> solve() override;
    bool solutionIsFinite() const override { return !field_ || field_->isFinite(); }
    void meshChange(MeshChangeEvent event, MeshChangeContext const& context) override;

    void addMaterial(std::shared_ptr<TimeHarmonicMaxwellMaterialTrait> const& material) override;
    void addMaterials(std::vector<std::shared_ptr<TimeHarmonicMaxwellMaterialTrait>> const& materials) override;

    double getFrequency() const { return frequency_; }
    // Fails on a frequency that is not a number; on an initialized model zeroes the field
    // and registers every form again with the new frequency.
    void setFrequency(double frequency);
    int getOrder() const { return order_; }
    GfComplexElectricField const& getElectricField() const;
    // Refuses, naming `reader` and the model, a field that no solve has produced since the
    // model was initialised, reset or given another frequency: it reads as zero, not as a
    // solution.
    void requireSolution(std::string_view reader) const;
    mfem::ParFiniteElementSpace& getFeSpace() const;
    WeakFormManagerComplex& getWeakFormManager() const;

  private:
    void requireInitialized(std::string_view what) const;

    Marker marker_;
    std::shared_ptr<WeakFormManagerComplex> weak_forms_;
    std::shared_ptr<FeSpaceHCurl> fe_space_;
    std::shared_ptr<GfComplexElectricField> field_;
    double frequency_ = 0.0;
    int order_ = 1;
    bool solved_ = false; // whether the field is the solution at the present frequency
    ModelManager const* model_manager_ = nullptr;
    // The mesh the conditions were set up on: a port's power and mode are those of its faces.
    TimeStamp forms_mesh_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
