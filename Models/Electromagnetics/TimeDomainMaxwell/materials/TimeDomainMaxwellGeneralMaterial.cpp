/*
 * Builds a material from two optional method objects and turns them into the coefficients that the
 * solver side asks for. Permittivity and conductivity come from the methods, while permeability is
 * fixed at the vacuum value. A missing conductivity reads as zero, but a missing permittivity is
 * an error, reported by validation and thrown by the getter. The constructor from properties and
 * the save method use the same keys and must change together.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Name.hpp"
#include "Models/Common/FieldModel.hpp"

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

std::shared_ptr<mfem::Coefficient const> ElectricPermittivityMethodLinearIsotropic::getMethod() const
{
    // The stored number is relative, so it is scaled here: a value of 4 yields 4 ε0, about
    // 3.54e-11 F/m.
    return std::make_shared<CffConstantScalar::CffEngine>(getValue() * vacuumPermittivity);
}

TimeDomainMaxwellGeneralMaterial::TimeDomainMaxwellGeneralMaterial(
    std::string const& name, Marker const& marker, std::shared_ptr<ElectricPermittivityMethodTrait> permittivity,
    std::shared_ptr<ElectricConductivityMethodTrait> conductivity)
    : name_(name), marker_(marker), permittivity_(std::move(permittivity)), conductivity_(std::move(conductivity))
{
    // Admission runs in the body because its message label reads name_, which the initialiser list
    // has already set.
    Admission admission(Admits, std::format("TimeDomainMaxwellGeneralMaterial '{}'", name_));
    // These strings repeat the names listed in the class's Admits, so rename them in both places.
    admitConstant(admission, "electric_permittivity", permittivity_);
    admitConstant(admission, "electric_conductivity", conductivity_);
}

TimeDomainMaxwellGeneralMaterial::TimeDomainMaxwellGeneralMaterial(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    Serialization::restore(properties, permittivity_, "ElectricPermittivityMethod");
    Serialization::restore(properties, conductivity_, "ElectricConductivityMethod");
}

std::shared_ptr<mfem::Coefficient const> TimeDomainMaxwellGeneralMaterial::getElectricPermittivity() const
{
    // Checked on use as well, so a material that never went through validate still fails with its
    // name and not on a null dereference.
    if (!permittivity_)
        throw std::runtime_error(
            std::format("TimeDomainMaxwellGeneralMaterial '{}': no electric permittivity method is set.", name_));
    return permittivity_->getMethod();
}

std::shared_ptr<mfem::Coefficient const> TimeDomainMaxwellGeneralMaterial::getMagneticPermeability() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(vacuumPermeability);
}

std::shared_ptr<mfem::Coefficient const> TimeDomainMaxwellGeneralMaterial::getElectricConductivity() const
{
    // A zero coefficient is returned in place of null, so this branch gives callers an object they
    // can evaluate.
    if (!conductivity_) return std::make_shared<CffConstantScalar::CffEngine>(0.0);
    return conductivity_->getMethod();
}

bool TimeDomainMaxwellGeneralMaterial::isConductive() const
{
    // False both without a method and with a stored conductivity of exactly 0.
    return conductivity_ && conductivity_->isConductive();
}

Validation TimeDomainMaxwellGeneralMaterial::validate(ValidationContext const&) const
{
    Validation result;
    // Only permittivity is required; a missing conductivity is a legal lossless material and adds
    // no error.
    if (!permittivity_)
        result.addError(
            std::format("TimeDomainMaxwellGeneralMaterial '{}': no electric permittivity method is set.", name_));
    return result;
}

void TimeDomainMaxwellGeneralMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    // The child keys must match those the restoring constructor passes to Serialization::restore,
    // or a saved method would not be found again.
    Models::saveChild(properties, "ElectricPermittivityMethod", permittivity_);
    Models::saveChild(properties, "ElectricConductivityMethod", conductivity_);
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::TimeDomainMaxwellGeneralMaterial)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::ElectricPermittivityMethodLinearIsotropic)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::ElectricConductivityMethodLinearIsotropic)
