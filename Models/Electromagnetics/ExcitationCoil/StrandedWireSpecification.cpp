/*
 * Makes the fill-ratio coefficients of the three wire descriptions and reads and writes the one
 * number each of them stores. The constant kind wraps its number directly. The other two fold the
 * turn count and the wire size into a total conductor area and hand it, with the bundle-area
 * coefficient, to a common engine that divides the two at each evaluated point. Nothing is bounded
 * here, so a ratio above 1 leaves as it is.
 */
#include "Models/Electromagnetics/ExcitationCoil/StrandedWireSpecification.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"

#include <mfem.hpp>

#include <numbers>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

// numerator / A(x): the conductor share of a bundle of local area A. A cell without a
// computed area (A <= 0, the field's initial value) counts as fully filled. The wire-area and
// wire-diameter kinds share it and differ only in how their numerator is made.
template <typename Kind>
class BundleFillRatio : public ScalarEngine<Kind>
{
  public:
    BundleFillRatio(double numerator, std::shared_ptr<mfem::Coefficient const> area)
        : numerator_(numerator), area_(std::move(area))
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const area = const_cast<mfem::Coefficient&>(*area_).Eval(T, ip);
        // Returning here also keeps a zero area out of the division. A NaN area fails the
        // comparison and comes out as a NaN ratio.
        if (area <= 0.0) return 1.0;
        return numerator_ / area;
    }

  private:
    // Conductor area of all turns together, in the unit of the bundle area. It is fixed when the
    // coefficient is made, so a later load into the specification does not reach coefficients
    // already handed out.
    double numerator_;
    std::shared_ptr<mfem::Coefficient const> area_;
};

// Naming itself as the template argument gives each kind an engine base of its own, although the
// arithmetic is the same.
class CffStrandedWireCrossSectionFillRatio : public BundleFillRatio<CffStrandedWireCrossSectionFillRatio>
{
    using BundleFillRatio::BundleFillRatio;
};

class CffStrandedWireDiameterFillRatio : public BundleFillRatio<CffStrandedWireDiameterFillRatio>
{
    using BundleFillRatio::BundleFillRatio;
};

} // namespace

StrandedWireSpecificationFillRatio::StrandedWireSpecificationFillRatio(Properties const& properties)
{
    load(properties);
}

// The key has to stay the same as the one in save, or a saved ratio is no longer found.
void StrandedWireSpecificationFillRatio::load(Properties const& properties) { properties.load(fill_ratio_, "FillRatio"); }

void StrandedWireSpecificationFillRatio::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("FillRatio", fill_ratio_);
}

std::shared_ptr<mfem::Coefficient const> StrandedWireSpecificationFillRatio::getFillRatio(
    int, std::shared_ptr<mfem::Coefficient const>) const
{
    // The ratio depends on neither the turns nor the area, so both parameters stay unnamed.
    return std::make_shared<mfem::ConstantCoefficient>(fill_ratio_);
}

StrandedWireSpecificationWireCrossSection::StrandedWireSpecificationWireCrossSection(Properties const& properties)
{
    load(properties);
}

void StrandedWireSpecificationWireCrossSection::load(Properties const& properties)
{
    properties.load(wire_cross_section_, "WireCrossSection");
}

void StrandedWireSpecificationWireCrossSection::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("WireCrossSection", wire_cross_section_);
}

std::shared_ptr<mfem::Coefficient const> StrandedWireSpecificationWireCrossSection::getFillRatio(
    int numberOfTurns, std::shared_ptr<mfem::Coefficient const> bundleArea) const
{
    // 50 turns of wire area 2e-6 give a numerator of 1e-4; where the bundle area is 2e-4 the ratio
    // is 0.5.
    return std::make_shared<CffStrandedWireCrossSectionFillRatio>(
        static_cast<double>(numberOfTurns) * wire_cross_section_, std::move(bundleArea));
}

StrandedWireSpecificationWireDiameter::StrandedWireSpecificationWireDiameter(Properties const& properties)
{
    load(properties);
}

void StrandedWireSpecificationWireDiameter::load(Properties const& properties)
{
    properties.load(wire_diameter_, "WireDiameter");
}

void StrandedWireSpecificationWireDiameter::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("WireDiameter", wire_diameter_);
}

std::shared_ptr<mfem::Coefficient const> StrandedWireSpecificationWireDiameter::getFillRatio(
    int numberOfTurns, std::shared_ptr<mfem::Coefficient const> bundleArea) const
{
    // Circle area pi d²/4 times the turns: d = 0.002 and 100 turns give about 3.14e-4, so a bundle
    // area of 6.28e-4 is half filled.
    double const numerator = wire_diameter_ * wire_diameter_ * std::numbers::pi * 0.25 * static_cast<double>(numberOfTurns);
    return std::make_shared<CffStrandedWireDiameterFillRatio>(numerator, std::move(bundleArea));
}

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::StrandedWireSpecificationFillRatio)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::StrandedWireSpecificationWireCrossSection)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::StrandedWireSpecificationWireDiameter)
