#pragma once
// The five inputs both lamination materials are made of, saved and restored alike. An
// input that is missing (a null handed to the constructor, or JSON null in a record) is
// refused where its engine is first needed, naming the material and the key.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Serialization/Properties.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vornel::Electromagnetics::Modules {

struct LaminationInputs
{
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
};

} // namespace vornel::Electromagnetics::Modules
