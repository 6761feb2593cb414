/*
 * Holds the five inputs of a laminated core and hands them to the laminate materials as engines
 * ready for evaluation. LaminationMaterialBase forwards its getters to LaminationInputs, adding
 * its owner and name so that a missing input is reported with the material it belongs to. Two
 * quantities are derived on the way: the stacking direction is normalised, and the in-sheet
 * conductivity is divided by the stacking factor. Both constructors finish with admit, after the
 * inputs are in place. The keys written by save and saveMaterial must match those read by restore
 * and the record constructor.
 */
#include "Models/Electromagnetics/Modules/Lamination/LaminationInputs.hpp"

#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::Modules {

namespace {

// Separates an input that was left unset from one that is set but yields no engine, so callers get
// a non-null engine or an exception. The return type follows the input, scalar or vector. The
// engine is requested anew on each call; nothing is cached here.
template <typename Input>
auto engineOf(std::shared_ptr<Input> const& input, std::string_view key, std::string_view owner, std::string_view name)
{
    if (!input) throw std::runtime_error(std::format("{} '{}': the input \"{}\" is not set.", owner, name, key));
    auto engine = input->getEngine();
    if (!engine)
        throw std::runtime_error(std::format("{} '{}': the input \"{}\" hands out no engine.", owner, name, key));
    return engine;
}

template <typename Input>
void saveInput(Properties& properties, std::string_view key, std::shared_ptr<Input> const& input)
{
    // An unset input is written as JSON null, so its key is present in the record either way.
    if (input)
        properties.save(key, *input);
    else
        properties.save(key, nlohmann::json(nullptr));
}

// The stacking direction as a unit vector: any non-zero vector names a direction, and the
// laminate tensors are rotated by it, which a longer or shorter one would scale.
class UnitDirection : public VectorEngine<UnitDirection>
{
  public:
    // The base class is initialised before direction_, so the dimension is read before the pointer
    // is moved from. The pointer must not be null, which engineOf ensures for
    // LaminationInputs::direction.
    explicit UnitDirection(std::shared_ptr<mfem::VectorCoefficient const> direction)
        : VectorEngine(const_cast<mfem::VectorCoefficient&>(*direction).GetVDim()), direction_(std::move(direction))
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        const_cast<mfem::VectorCoefficient&>(*direction_).Eval(V, T, ip);
        // A zero vector names no direction; it is left as it is, for the tensors to fail on.
        double const norm = V.Norml2();
        // (3, 4, 0) has norm 5 and becomes (0.6, 0.8, 0). The test also keeps a zero vector from
        // turning into NaN through 0/0.
        if (norm > 0.0) V /= norm;
    }

  private:
    std::shared_ptr<mfem::VectorCoefficient const> direction_;
};

// sigma / F: the flux runs in the sheets alone, so each carries B / F, and the in-sheet eddy
// currents of a stack volume (the sheets' share F of it) dissipate sigma d^2 |dB/dt|^2 / (12 F).
class ConductivityPerFactor : public ScalarEngine<ConductivityPerFactor>
{
  public:
    ConductivityPerFactor(std::shared_ptr<mfem::Coefficient const> sigma, std::shared_ptr<mfem::Coefficient const> F)
        : sigma_(std::move(sigma)), factor_(std::move(F))
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const sigma = const_cast<mfem::Coefficient&>(*sigma_).Eval(T, ip);
        // With sigma = 2e6 and F = 0.95 this gives about 2.105e6, more than sigma itself. The
        // homogenised conductivity of the laminate tensor goes the other way, to sigma F = 1.9e6,
        // so the two must not be exchanged. F must not be zero at the point.
        return sigma / const_cast<mfem::Coefficient&>(*factor_).Eval(T, ip);
    }

  private:
    std::shared_ptr<mfem::Coefficient const> sigma_;
    std::shared_ptr<mfem::Coefficient const> factor_;
};

} // namespace

std::shared_ptr<mfem::Coefficient const> LaminationInputs::permeability(std::string_view owner,
                                                                        std::string_view name) const
{
    return engineOf(sheet_permeability, "SheetPermeability", owner, name);
}

std::shared_ptr<mfem::Coefficient const> LaminationInputs::conductivity(std::string_view owner,
                                                                        std::string_view name) const
{
    return engineOf(sheet_conductivity, "SheetConductivity", owner, name);
}

std::shared_ptr<mfem::VectorCoefficient const> LaminationInputs::direction(std::string_view owner,
                                                                           std::string_view name) const
{
    // The inner engine is checked here because a later check on the returned object would be given
    // the UnitDirection wrapper, not the engine inside it.
    auto engine = engineOf(stacking_direction, "StackingDirection", owner, name);
    require_reentrant(*engine, "StackingDirection");
    return std::make_shared<UnitDirection>(std::move(engine));
}

std::shared_ptr<mfem::Coefficient const> LaminationInputs::factor(std::string_view owner, std::string_view name) const
{
    // Returned as the input supplies it, without a reentrancy check; code that wraps it, such as
    // getInSheetConductivity, makes that check itself.
    return engineOf(stacking_factor, "StackingFactor", owner, name);
}

std::shared_ptr<mfem::Coefficient const> LaminationInputs::thickness(std::string_view owner,
                                                                     std::string_view name) const
{
    return engineOf(lamination_thickness, "LaminationThickness", owner, name);
}

void LaminationInputs::admit(std::string owner, bool record) const
{
    // The owner text labels this admission, for example "Material 'core'", and the flag tells
    // whether the values come from a saved record or from a direct construction. The snake_case
    // names below are the argument names; the record uses the CamelCase keys of save.
    Admission admission(Admits, std::move(owner));
    admission.fromRecord(record);
    admitConstant(admission, "sheet_permeability", sheet_permeability);
    admitConstant(admission, "sheet_conductivity", sheet_conductivity);
    admitConstant(admission, "stacking_direction", stacking_direction);
    admitConstant(admission, "stacking_factor", stacking_factor);
    admitConstant(admission, "lamination_thickness", lamination_thickness);
}

void LaminationInputs::save(Properties& properties) const
{
    saveInput(properties, "SheetPermeability", sheet_permeability);
    saveInput(properties, "SheetConductivity", sheet_conductivity);
    saveInput(properties, "StackingDirection", stacking_direction);
    saveInput(properties, "StackingFactor", stacking_factor);
    saveInput(properties, "LaminationThickness", lamination_thickness);
}

void LaminationInputs::restore(Properties const& properties)
{
    // These are the same keys as in save; renaming one on one side only would break the round trip
    // through a record.
    Serialization::restore(properties, sheet_permeability, "SheetPermeability");
    Serialization::restore(properties, sheet_conductivity, "SheetConductivity");
    Serialization::restore(properties, stacking_direction, "StackingDirection");
    Serialization::restore(properties, stacking_factor, "StackingFactor");
    Serialization::restore(properties, lamination_thickness, "LaminationThickness");
}

LaminationMaterialBase::LaminationMaterialBase(std::string_view owner, std::string const& name, Marker const& marker,
                                               LaminationInputs inputs, bool hasEddyCurrents,
                                               bool withHomogenizationCorrection)
    : owner_(owner), name_(name), marker_(marker), has_eddy_currents_(hasEddyCurrents),
      with_homogenization_correction_(withHomogenizationCorrection), inputs_(std::move(inputs))
{
    // Runs in the body, once owner_, name_ and inputs_ are all set, since the label is formatted
    // from the first two.
    inputs_.admit(std::format("{} '{}'", owner_, name_), false);
}

LaminationMaterialBase::LaminationMaterialBase(std::string_view owner, Properties const& properties) : owner_(owner)
{
    // The record stores the name as a Name object, and only its string is kept. It is loaded first
    // because the label passed to admit below needs it.
    Name name;
    properties.load(name, "Name");
    name_ = name.getName();
    properties.load(marker_, "Marker");
    properties.load(has_eddy_currents_, "HasEddyCurrents");
    properties.load(with_homogenization_correction_, "WithHomogenizationCorrection");
    inputs_.restore(properties);
    // The record flag is true here, in contrast to the direct constructor; a restored material
    // goes through the same admission as a new one.
    inputs_.admit(std::format("{} '{}'", owner_, name_), true);
}

void LaminationMaterialBase::saveMaterial(Properties& properties) const
{
    // Wrapped in Name to match the type that the record constructor loads under this key.
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("HasEddyCurrents", has_eddy_currents_);
    properties.save("WithHomogenizationCorrection", with_homogenization_correction_);
    inputs_.save(properties);
}

std::shared_ptr<mfem::Coefficient const> LaminationMaterialBase::getSheetPermeability() const
{
    return inputs_.permeability(owner_, name_);
}

std::shared_ptr<mfem::Coefficient const> LaminationMaterialBase::getSheetConductivity() const
{
    return inputs_.conductivity(owner_, name_);
}

std::shared_ptr<mfem::Coefficient const> LaminationMaterialBase::getInSheetConductivity() const
{
    // Both inputs are fetched before anything is built, so an unset conductivity or stacking
    // factor is reported by name instead of failing later at an integration point.
    auto sigma = inputs_.conductivity(owner_, name_);
    auto F = inputs_.factor(owner_, name_);
    // ConductivityPerFactor evaluates both engines inside its own evaluate and does not check them
    // itself, so each is checked before being wrapped.
    require_reentrant(*sigma, "SheetConductivity");
    require_reentrant(*F, "StackingFactor");
    return std::make_shared<ConductivityPerFactor>(std::move(sigma), std::move(F));
}

std::shared_ptr<mfem::VectorCoefficient const> LaminationMaterialBase::getStackingDirection() const
{
    // Comes back with unit length, as generate_rotation_matrix needs for its third axis.
    return inputs_.direction(owner_, name_);
}

std::shared_ptr<mfem::Coefficient const> LaminationMaterialBase::getStackingFactor() const
{
    return inputs_.factor(owner_, name_);
}

std::shared_ptr<mfem::Coefficient const> LaminationMaterialBase::getLaminationThickness() const
{
    // This is the thickness d of a single sheet, which enters the eddy-current prefactor squared:
    // halving it cuts that term to a quarter.
    return inputs_.thickness(owner_, name_);
}

} // namespace vornel::Electromagnetics::Modules
