/*
 * Attaches a virtual air gap of a given length to a marked set of faces by adding a bilinear form
 * to the magnetic model's field. A condition is built from a coefficient, from a plain number
 * through Constant(), or from saved properties, and each path ends with a gap length that is not
 * null. registerWeakForms and save rely on that and dereference the coefficient without checking
 * again.
 */
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Special/weakforms/VirtualAirGapForms.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

void requireGapLength(std::shared_ptr<CffScalarVariableInputTrait> const& gapLength, std::string_view name)
{
    if (!gapLength)
        throw std::invalid_argument(
            std::format("VirtualAirGapCondition '{}': the gap length \"GapLength\" is not set.", name));
}

} // namespace

VirtualAirGapCondition::VirtualAirGapCondition(std::string name, Marker const& marker,
                                               std::shared_ptr<CffScalarVariableInputTrait> gapLength)
    : marker_(marker), name_(std::move(name)), gap_length_(std::move(gapLength))
{
    // The null check comes first, so a missing coefficient is reported under the condition's name
    // before its value is examined.
    requireGapLength(gap_length_, name_);
    Admission admission(Admits, std::format("VirtualAirGapCondition '{}'", name_));
    admitConstant(admission, "gap_length", gap_length_);
}

VirtualAirGapCondition::VirtualAirGapCondition(Properties const& properties) : SerializableObject(properties)
{
    Name name;
    properties.load(name, "Name");
    // The name is restored before the gap length so that the error for a missing gap length can
    // say which condition it concerns.
    name_ = name.getName();
    properties.load(marker_, "Marker");
    Serialization::restore(properties, gap_length_, "GapLength");
    requireGapLength(gap_length_, name_);
}

VirtualAirGapCondition VirtualAirGapCondition::Constant(std::string name, Marker const& marker, double gapLength)
{
    // Checks the bare number before it is wrapped in a coefficient. The name is only formatted
    // here, since it is moved into the constructor on the next line.
    admitted(Admits, std::format("VirtualAirGapCondition '{}'", name), "gap_length", gapLength);
    return VirtualAirGapCondition(std::move(name), marker, std::make_shared<CffConstantScalar>(gapLength));
}

void VirtualAirGapCondition::registerWeakForms(WeakFormManager& manager, TimeDomainMagneticModel const&) const
{
    // The engine is obtained anew at each registration and handed over to the form; the condition
    // keeps its own coefficient, so it can still be saved or registered again.
    auto gap = gap_length_->getEngine();
    auto& field = manager.field(0);
    auto const& mesh = *field.getSpace().GetParMesh();
    // Filed on the form's own volume marker: the library would take a boundary marker's
    // faces on the outer boundary only.
    auto form = std::make_shared<VirtualAirGapForms::LhsForm>(marker_, std::move(gap), mesh);
    field.addBilinearForm(form->getMarker(), form, WeakFormField::FormType::Bilinear);
}

void VirtualAirGapCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    // Writes the coefficient object itself rather than a number, so a gap length that is not
    // constant is saved through the same key the restoring constructor reads.
    properties.save("GapLength", *gap_length_);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::VirtualAirGapCondition)
