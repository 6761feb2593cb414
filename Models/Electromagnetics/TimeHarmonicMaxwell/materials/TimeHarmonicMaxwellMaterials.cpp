/*
 * Builds the volume terms of the time-harmonic curl-curl equation from three material tensors:
 * reluctivity, permittivity and conductivity. The small property classes only pass a constant, or
 * zero, to their base classes. The material holds one property of each kind and a marker, and its
 * getters hand out the coefficients from which registerWeakForms makes the real and imaginary
 * forms. A property may be absent after construction: validate reports that as errors, while the
 * getters throw. Saving and restoring use the same keys and have to be changed together.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

// Despite the class name, the tensor is the reluctivity, the inverse of the permeability. It
// reaches the curl-curl form without being inverted on the way.
ComplexMagneticPermeabilityMethodConstantTensor::ComplexMagneticPermeabilityMethodConstantTensor(
    FixedMatrix const& reluctivity)
    : MethodTensorConstant(reluctivity)
{
}
ComplexMagneticPermeabilityMethodConstantTensor::ComplexMagneticPermeabilityMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties)
{
}
// The form multiplies this tensor by -omega^2 and adds no vacuum factor.
ComplexElectricPermittivityMethodConstantTensor::ComplexElectricPermittivityMethodConstantTensor(
    FixedMatrix const& permittivity)
    : MethodTensorConstant(permittivity)
{
}
ComplexElectricPermittivityMethodConstantTensor::ComplexElectricPermittivityMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties)
{
}
ComplexElectricConductivityMethodConstantTensor::ComplexElectricConductivityMethodConstantTensor(
    FixedMatrix const& conductivity)
    : MethodTensorConstant(conductivity)
{
}
ComplexElectricConductivityMethodConstantTensor::ComplexElectricConductivityMethodConstantTensor(
    Properties const& properties)
    : MethodTensorConstant(properties)
{
}
// An insulator still needs a conductivity object, since getConductivity throws on a null one. This
// class fills that place with a zero tensor.
ComplexElectricConductivityMethodInsulating::ComplexElectricConductivityMethodInsulating(Properties const& properties)
    : MethodTensorZero(properties)
{
}
// Takes the inverse as well: a permeability of 4 is passed as 0.25, in matching units.
ComplexMagneticPermeabilityMethodLinearIsotropic::ComplexMagneticPermeabilityMethodLinearIsotropic(double reluctivity)
    : MethodScalarConstant(reluctivity)
{
}
ComplexMagneticPermeabilityMethodLinearIsotropic::ComplexMagneticPermeabilityMethodLinearIsotropic(
    Properties const& properties)
    : MethodScalarConstant(properties)
{
}
ComplexElectricPermittivityMethodLinearIsotropic::ComplexElectricPermittivityMethodLinearIsotropic(double permittivity)
    : MethodScalarConstant(permittivity)
{
}
ComplexElectricPermittivityMethodLinearIsotropic::ComplexElectricPermittivityMethodLinearIsotropic(
    Properties const& properties)
    : MethodScalarConstant(properties)
{
}
// A positive value adds a positive imaginary term, which is loss under the time factor e^{i omega
// t}.
ComplexElectricConductivityMethodLinearIsotropic::ComplexElectricConductivityMethodLinearIsotropic(double conductivity)
    : MethodScalarConstant(conductivity)
{
}
ComplexElectricConductivityMethodLinearIsotropic::ComplexElectricConductivityMethodLinearIsotropic(
    Properties const& properties)
    : MethodScalarConstant(properties)
{
}

// The properties are shared with the caller and may be null here. A null one shows up in validate
// or when its getter is called.
TimeHarmonicMaxwellGeneralMaterial::TimeHarmonicMaxwellGeneralMaterial(
    std::string const& name, Marker const& marker, std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability,
    std::shared_ptr<ComplexElectricPermittivityPropertyTrait> permittivity,
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity)
    : name_(name), marker_(marker), permeability_(std::move(permeability)), permittivity_(std::move(permittivity)),
      conductivity_(std::move(conductivity))
{
}

// The keys must stay those that save writes. Everything is restored here, which is why load has
// nothing left to do.
TimeHarmonicMaxwellGeneralMaterial::TimeHarmonicMaxwellGeneralMaterial(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    Serialization::restore(properties, permeability_, "MagneticPermeabilityProperty");
    Serialization::restore(properties, permittivity_, "ElectricPermittivityProperty");
    Serialization::restore(properties, conductivity_, "ElectricConductivityProperty");
}

mfem::Array<int> const& TimeHarmonicMaxwellGeneralMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

namespace {

// Method is the shared pointer type itself, so one helper serves all three property kinds. A null
// pointer becomes an exception that names the material and the property, instead of a null
// dereference.
template <typename Method>
std::shared_ptr<mfem::MatrixCoefficient const> methodOf(Method const& method, std::string const& name,
                                                        std::string_view what)
{
    if (!method)
        throw std::runtime_error(
            std::format("TimeHarmonicMaxwellGeneralMaterial '{}': no {} method is set.", name, what));
    return method->getMethod();
}

} // namespace

std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMaxwellGeneralMaterial::getReluctivity() const
{
    return methodOf(permeability_, name_, "magnetic permeability");
}

std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMaxwellGeneralMaterial::getConductivity() const
{
    return methodOf(conductivity_, name_, "electric conductivity");
}

std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMaxwellGeneralMaterial::getPermittivity() const
{
    return methodOf(permittivity_, name_, "electric permittivity");
}

// Multiplying -omega^2 by the complex permittivity eps - i sigma / omega gives -omega^2 eps + i
// omega sigma. The first term goes into the real mass and the second into the imaginary one. The
// three getters run before the first form is added, so a missing property throws while the manager
// has received nothing from this material.
void TimeHarmonicMaxwellGeneralMaterial::registerWeakForms(WeakFormManagerComplex& manager,
                                                           TimeHarmonicMaxwellModel const& model) const
{
    using Core::WeakForms::ComplexGeneralBilinearForm;
    using Core::WeakForms::detail::CurlCurlIntegratorFA;
    using Core::WeakForms::detail::VectorFEMassIntegratorFA;
    using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;

    // Each form takes a real and an imaginary coefficient. This zero fills the side that a term
    // does not have.
    MatrixPtr const zero = std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Null);
    // The frequency is read once and fixed into the coefficients as a number, so a new frequency
    // needs the forms registered again. At 50 Hz omega is about 314.16, which scales the
    // permittivity by about -98696 and the conductivity by 314.16.
    double const omega = TimeHarmonicMaxwellModel::twoPi * model.getFrequency();
    MatrixPtr const mass = std::make_shared<CffMatrixScalarMultiply::CffEngine>(getPermittivity(), omega * (-omega));
    MatrixPtr const loss = std::make_shared<CffMatrixScalarMultiply::CffEngine>(getConductivity(), omega);
    // The reluctivity is real and independent of frequency, so this term has no imaginary part.
    manager.addForm<ComplexGeneralBilinearForm<CurlCurlIntegratorFA>>(marker_, getReluctivity(), zero);
    manager.addForm<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(marker_, mass, zero);
    manager.addForm<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(marker_, zero, loss);
}

// Collects every missing property in one pass, where the getters stop at the first. Without
// permeability and conductivity the result holds two errors. The wording is that of methodOf, so
// both routes read alike.
Validation TimeHarmonicMaxwellGeneralMaterial::validate(ValidationContext const&) const
{
    Validation result;
    auto missing = [&](bool absent, std::string_view what) {
        if (absent)
            result.addError(std::format("TimeHarmonicMaxwellGeneralMaterial '{}': no {} method is set.", name_, what));
    };
    missing(!permeability_, "magnetic permeability");
    missing(!permittivity_, "electric permittivity");
    missing(!conductivity_, "electric conductivity");
    return result;
}

void TimeHarmonicMaxwellGeneralMaterial::load(Properties const&) {}

void TimeHarmonicMaxwellGeneralMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    // Written through the Name wrapper, since the restoring constructor reads it back with
    // loadName.
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    // The lambda is generic because the three pointers have different types. An unset property is
    // written as an explicit null, so its key is present in the record either way.
    auto saveMethod = [&](auto const& method, std::string_view key) {
        if (method)
            properties.save(key, *method);
        else
            properties.save(key, nlohmann::json(nullptr));
    };
    saveMethod(permeability_, "MagneticPermeabilityProperty");
    saveMethod(permittivity_, "ElectricPermittivityProperty");
    saveMethod(conductivity_, "ElectricConductivityProperty");
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

// The property classes are registered beside the material because save writes each one as a nested
// record, which has to become an object of its own class again on restoring.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexMagneticPermeabilityMethodConstantTensor)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexElectricPermittivityMethodConstantTensor)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexElectricConductivityMethodConstantTensor)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexElectricConductivityMethodInsulating)
// Registered too, so that a saved model built from Python loads again.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexMagneticPermeabilityMethodLinearIsotropic)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexElectricPermittivityMethodLinearIsotropic)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::ComplexElectricConductivityMethodLinearIsotropic)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::TimeHarmonicMaxwellGeneralMaterial)
