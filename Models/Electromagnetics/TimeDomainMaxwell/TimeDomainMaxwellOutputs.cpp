/*
 * Evaluates the model's fields and material-derived values at an integration point. Each getEngine
 * hands out a new engine built from the model. Field engines read the model's component grid
 * functions, material engines are set up with one getter of the material trait, and the wave and
 * time-step engines combine permittivity and permeability engines of their own. The model's fields
 * have to exist before a field engine is built, because its constructor asks for them.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"

#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

FieldComponentsEngine::FieldComponentsEngine(TimeDomainMaxwellModel const& model, bool magnetic) : VectorEngine(3)
{
    // E or H is chosen here, once, so evaluate needs no branch. The coefficients are given
    // addresses of the model's own grid functions, not of copies.
    auto const& fields = model.getFields();
    for (int k = 0; k < 3; ++k)
        components_[static_cast<std::size_t>(k)] =
            std::make_unique<FastGridFunctionCoefficient>(magnetic ? &fields.magnetic(k) : &fields.electric(k));
}

void FieldComponentsEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                     mfem::IntegrationPoint const& ip) const
{
    // The caller's vector may arrive with another size, and the writes below need three entries.
    V.SetSize(3);
    for (int k = 0; k < 3; ++k) V(k) = components_[static_cast<std::size_t>(k)]->Eval(T, ip);
}

CffEnginePtr<CffEngineValueType::Vector> CffElectricField::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Vector> CffMagneticField::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffElectricPermittivity::CffEngine::CffEngine(TimeDomainMaxwellModel const& model)
{
    // The getter passed here is what tells the three material engines apart.
    initialize(model, &TimeDomainMaxwellMaterialTrait::getElectricPermittivity, false);
}

CffEnginePtr<CffEngineValueType::Scalar> CffElectricPermittivity::getEngine() const
{
    // CffEngine resolves to the class nested in CffElectricPermittivity, so the same line in
    // another getEngine builds a different engine.
    return std::make_shared<CffEngine>(model_);
}

CffElectricConductivity::CffEngine::CffEngine(TimeDomainMaxwellModel const& model)
{
    initialize(model, &TimeDomainMaxwellMaterialTrait::getElectricConductivity, false);
}

CffEnginePtr<CffEngineValueType::Scalar> CffElectricConductivity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffMagneticPermeability::CffEngine::CffEngine(TimeDomainMaxwellModel const& model)
{
    initialize(model, &TimeDomainMaxwellMaterialTrait::getMagneticPermeability, false);
}

CffEnginePtr<CffEngineValueType::Scalar> CffMagneticPermeability::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

WaveImpedanceEngine::WaveImpedanceEngine(TimeDomainMaxwellModel const& model, bool inverse)
    : permittivity_(model), permeability_(model), impedance_(inverse)
{
}

double WaveImpedanceEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    double const epsilon = permittivity_.evaluate(T, ip);
    double const mu = permeability_.evaluate(T, ip);
    // With the vacuum values, sqrt(1.2566e-6 / 8.854e-12) is about 376.7 ohm, and the other branch
    // gives about 0.00265 S. Both material values must be positive for a finite result.
    return impedance_ ? std::sqrt(mu / epsilon) : 1.0 / std::sqrt(mu / epsilon);
}

CffEnginePtr<CffEngineValueType::Scalar> CffAdmittance::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Scalar> CffImpedance::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffLocalTimeStep::CffEngine::CffEngine(TimeDomainMaxwellModel const& model)
    : permittivity_(model), permeability_(model), size_(CellSizeMetric::ReciprocalSingularSum),
      order_(model.getOrder())
{
}

double CffLocalTimeStep::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    double const c = 1.0 / std::sqrt(permittivity_.evaluate(T, ip) * permeability_.evaluate(T, ip));
    // The size engine moves T to the cell centre and back to `ip`.
    double const h = size_.evaluate(T, ip);
    // For order 2 the divisor is 9c: in vacuum, h = 9 mm gives 0.009 / (9 * 2.998e8), about
    // 3.3e-12 s.
    double const p1 = order_ + 1.0;
    return h / (p1 * p1 * c);
}

CffEnginePtr<CffEngineValueType::Scalar> CffLocalTimeStep::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
