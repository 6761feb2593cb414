/*
 * Evaluates, point by point, the fill ratio of stranded windings and the Joule heat that the
 * magnetic models' own density leaves out there. The ratio engine turns the coil list into a map
 * from cell attribute to ratio coefficient when it is built. Each heating engine holds such a
 * ratio engine together with a set of stranded attributes, and returns 0 for other cells before
 * any field is read. In stranded cells it takes conductivity and current density from its magnetic
 * model, forms the dissipation and scales it by 1/f - 1. Map and set are filled in the
 * constructors alone, so an engine does not follow later changes to the coils.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilOhmicHeating.hpp"

#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

// Selects by coil type alone, so a stranded coil without wire data is included; its ratio of 1
// then makes the contribution vanish.
std::unordered_set<int> strandedAttributes(ExcitationCoilModel const& model)
{
    std::unordered_set<int> attributes;
    for (auto const& coil : model.getCoilSpecifications())
        if (dynamic_cast<CoilTypeStranded const*>(&coil->getType()))
            for (int a : coil->getMarker().getAssociatedAttributes()) attributes.insert(a);
    return attributes;
}

// The share of the model's density that the bundle's insulation hides: 1/f - 1.
double missingShare(CffStrandedCoilFillRatio::CffEngine const& fillRatio, mfem::ElementTransformation& T,
                    mfem::IntegrationPoint const& ip)
{
    // For f = 0.25 this gives 3, which with the model's own share of 1 makes the full 1/f = 4; for
    // f = 1 it gives 0. The ratio's lower clamp keeps the division finite.
    return 1.0 / fillRatio.evaluate(T, ip) + (-1.0);
}

// The T-Omega formulation has a current density engine of its own; the other formulations share
// one. The common base type lets the heating engine hold either.
std::shared_ptr<ComplexVectorCoefficient> coilHeatingCurrentDensity(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model)
{
    namespace TH = TimeHarmonicMagnetic;
    if (model.getFormulation() == TH::Formulation::TOmega)
        return std::make_shared<TH::CffElectricCurrentDensityTOmega::CffEngine>(model);
    return std::make_shared<TH::CffElectricCurrentDensity::CffEngine>(model);
}

} // namespace

CffStrandedCoilFillRatio::CffEngine::CffEngine(ExcitationCoilModel const& model)
{
    // One cross-section engine for every wire-based coil; the coefficients keep it alive.
    std::shared_ptr<mfem::Coefficient const> crossSection = std::make_shared<CffCoilCrossSection::CffEngine>(model);
    for (auto const& coil : model.getCoilSpecifications())
    {
        auto const* stranded = dynamic_cast<CoilTypeStranded const*>(&coil->getType());
        // A winding without wire data counts as fully filled.
        if (!stranded || !stranded->getWireSpecificationPtr()) continue;
        auto ratio = stranded->getWireSpecification().getFillRatio(static_cast<int>(stranded->getNumberOfTurns()),
                                                                   crossSection);
        for (int a : coil->getMarker().getAssociatedAttributes()) fill_ratio_[a] = ratio;
    }
}

double CffStrandedCoilFillRatio::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    auto const found = fill_ratio_.find(T.Attribute);
    if (found == fill_ratio_.end()) return 1.0;
    // MFEM's Eval is not const while the map holds pointers to const, hence the cast.
    double x = const_cast<mfem::Coefficient&>(*found->second).Eval(T, ip);
    // Written as comparisons that a NaN fails, so that it passes through.
    if (1e-14 > x) x = 1e-14;
    if (1.0 < x) x = 1.0;
    return x;
}

CffEnginePtr<CffEngineValueType::Scalar> CffStrandedCoilFillRatio::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffCoilOhmicHeatingContribution::CffEngine::CffEngine(ExcitationCoilModel const& coils,
                                                      TimeDomainMagnetic::TimeDomainMagneticModel const& model)
    : current_(model), conductivity_(model), fill_ratio_(coils), stranded_(strandedAttributes(coils))
{
}

double CffCoilOhmicHeatingContribution::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                            mfem::IntegrationPoint const& ip) const
{
    if (!stranded_.contains(T.Attribute)) return 0.0;
    FixedMatrix sigma;
    conductivity_.evaluate(sigma, T, ip);
    double const mean = (sigma(0, 0) + sigma(1, 1) + sigma(2, 2)) * 0.3333333333333333;
    // Cells that barely conduct give no heat. A NaN mean fails the comparison and carries on into
    // the result.
    if (0.001 > mean) return 0.0;
    // The shift keeps a tensor with a zero diagonal entry, such as diag(5, 5, 0), invertible. It
    // has to equal the one in the model's own density, or the two shares would not add up to the
    // whole.
    for (int k = 0; k < 3; ++k) sigma(k, k) += 0.001;
    invert(sigma);
    FixedVector J, resistive;
    current_.evaluate(J, T, ip);
    sigma.Mult(J, resistive);
    return missingShare(fill_ratio_, T, ip) * (J * resistive);
}

CffCoilOhmicHeatingContributionComplex::CffEngine::CffEngine(ExcitationCoilModel const& coils,
                                                             TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model)
    : current_(coilHeatingCurrentDensity(model)),
      conductivity_(model, TimeHarmonicMagnetic::MaterialTensorEngine::Which::Conductivity),
      fill_ratio_(coils), stranded_(strandedAttributes(coils))
{
}

double CffCoilOhmicHeatingContributionComplex::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                                   mfem::IntegrationPoint const& ip) const
{
    if (!stranded_.contains(T.Attribute)) return 0.0;
    FixedMatrix sigma;
    conductivity_.evaluate(sigma, T, ip);
    double const mean = (sigma(0, 0) + sigma(1, 1) + sigma(2, 2)) * 0.3333333333333333;
    // Also protects the division by the mean below.
    if (0.001 > mean) return 0.0;
    ComplexVector J;
    current_->Eval(J, T, ip);
    double sum = 0.0;
    // std::norm is the squared magnitude, so a component 3 + 4i adds 25.
    for (int k = 0; k < 3; ++k) sum += std::norm(J(k));
    // The 0.5 is the time average of a squared sinusoid given by its peak. With sum = 25, mean = 5
    // and f = 0.25 the result is 3 * 2.5 = 7.5.
    return missingShare(fill_ratio_, T, ip) * (sum * 0.5 / mean);
}

} // namespace vornel::Electromagnetics::ExcitationCoil
