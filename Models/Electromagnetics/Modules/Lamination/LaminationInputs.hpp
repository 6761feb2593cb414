#pragma once
// The five inputs both lamination materials are made of, saved and restored alike. An
// input that is missing (a null handed to the constructor, or JSON null in a record) is
// refused where its engine is first needed, naming the material and the key.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Properties.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vornel::Electromagnetics::Modules {

struct LaminationInputs
{
    // Every constant input is saved with the material, and a record writes a number that is
    // not finite as null, which no load reads back; any finite value is taken as given.
    static constexpr auto Admits =
        admits(Range::finite("sheet_permeability", "SheetPermeability"),
               Range::finite("sheet_conductivity", "SheetConductivity"),
               Range::finite("stacking_direction", "StackingDirection"),
               Range::finite("stacking_factor", "StackingFactor"),
               Range::finite("lamination_thickness", "LaminationThickness"));

    std::shared_ptr<CffScalarVariableInputTrait> sheet_permeability;
    std::shared_ptr<CffScalarVariableInputTrait> sheet_conductivity;
    std::shared_ptr<CffVectorVariableInputTrait> stacking_direction;
    std::shared_ptr<CffScalarVariableInputTrait> stacking_factor;
    std::shared_ptr<CffScalarVariableInputTrait> lamination_thickness;

    // `owner` is the material's class name, `name` its own name; both go into the messages.
    std::shared_ptr<mfem::Coefficient const> permeability(std::string_view owner, std::string_view name) const;
    std::shared_ptr<mfem::Coefficient const> conductivity(std::string_view owner, std::string_view name) const;
    std::shared_ptr<mfem::VectorCoefficient const> direction(std::string_view owner, std::string_view name) const;
    std::shared_ptr<mfem::Coefficient const> factor(std::string_view owner, std::string_view name) const;
    std::shared_ptr<mfem::Coefficient const> thickness(std::string_view owner, std::string_view name) const;

    void save(Properties& properties) const;
    void restore(Properties const& properties);
    // The inputs that are constants, admitted under their arguments; `owner` names the material.
    void admit(std::string owner, bool record) const;
};

// What the time-domain and the time-harmonic lamination materials hold alike: the name,
// the region, the two switches and the inputs, saved under the same keys by both.
class LaminationMaterialBase
{
  public:
    bool withHomogenizationCorrection() const { return with_homogenization_correction_; }

    std::shared_ptr<mfem::Coefficient const> getSheetPermeability() const;
    std::shared_ptr<mfem::Coefficient const> getSheetConductivity() const;
    // The unit vector of the stacking direction, whatever the length of the one given.
    std::shared_ptr<mfem::VectorCoefficient const> getStackingDirection() const;
    // sigma / F, the conductivity of the in-sheet eddy terms per stack volume.
    std::shared_ptr<mfem::Coefficient const> getInSheetConductivity() const;
    std::shared_ptr<mfem::Coefficient const> getStackingFactor() const;
    std::shared_ptr<mfem::Coefficient const> getLaminationThickness() const;

  protected:
    // `owner` is the material's class name for the messages; it must outlive the material.
    LaminationMaterialBase(std::string_view owner, std::string const& name, Marker const& marker,
                           LaminationInputs inputs, bool hasEddyCurrents, bool withHomogenizationCorrection);
    LaminationMaterialBase(std::string_view owner, Properties const& properties);
    ~LaminationMaterialBase() = default;

    // Everything but the class name, which the material saves first.
    void saveMaterial(Properties& properties) const;
    bool correctionActive() const { return has_eddy_currents_ && with_homogenization_correction_; }

    std::string_view owner_;
    std::string name_;
    Marker marker_;
    bool has_eddy_currents_ = false;
    bool with_homogenization_correction_ = false;
    LaminationInputs inputs_;
};

} // namespace vornel::Electromagnetics::Modules
