#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

struct MatrixTimesVector
{
    FixedVector operator()(FixedMatrix const& m, FixedVector const& v) const
    {
        FixedVector result;
        m.Mult(v, result);
        return result;
    }
};

class MaterialReluctivity : public CffMaterialEngine<CffEngineValueType::Matrix>
{
  public:
    explicit MaterialReluctivity(TimeDomainMagneticModel const& model)
    {
        initialize_with_model(model, &TimeDomainMagneticMaterialTrait::getReluctivity, true);
    }
};

class MaterialRemanence : public CffMaterialEngine<CffEngineValueType::Vector>
{
  public:
    explicit MaterialRemanence(TimeDomainMagneticModel const& model)
    {
        initialize(model, &TimeDomainMagneticMaterialTrait::getRemanence, true);
    }
};

} // namespace

CffRemanentMagnetization::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    using Engine = CffCompositeVector::CffEngine<MatrixTimesVector, std::shared_ptr<mfem::MatrixCoefficient const>,
                                                 std::shared_ptr<mfem::VectorCoefficient const>>;
    initialize_with_model(
        model,
        [](TimeDomainMagneticMaterialTrait const& material, TimeDomainMagneticModel const& m)
            -> std::shared_ptr<mfem::VectorCoefficient const> {
            return std::make_shared<Engine>(MatrixTimesVector{}, material.getReluctivity(m), material.getRemanence());
        },
        true);
}

CffMagneticFluxDensity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), curl_(&model.getMagneticVectorPotential().getGridFunction())
{
}

void CffMagneticFluxDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                 mfem::IntegrationPoint const& ip) const
{
    curl_.Eval(V, T, ip);
}

CffMagneticFluxDensityOld::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), curl_(&model.getMagneticVectorPotentialOld().getGridFunction())
{
}

void CffMagneticFluxDensityOld::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                    mfem::IntegrationPoint const& ip) const
{
    curl_.Eval(V, T, ip);
}

CffMagneticVectorPotentialTimeDerivative::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), potential_(&model.getMagneticVectorPotential().getGridFunction()),
      potential_old_(&model.getMagneticVectorPotentialOld().getGridFunction())
{
    if (Simulation::hasInstance())
        if (auto runner = std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner()))
            inverse_time_step_ = 1.0 / runner->getTimeStepSize();
}

void CffMagneticVectorPotentialTimeDerivative::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                                   mfem::IntegrationPoint const& ip) const
{
    FixedVector old;
    potential_.Eval(V, T, ip);
    potential_old_.Eval(old, T, ip);
    for (int i = 0; i < V.Size(); ++i) V(i) = (V(i) - old(i)) * inverse_time_step_;
}

CffElectricConductivity::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
{
    initialize_with_model(model, &TimeDomainMagneticMaterialTrait::getConductivity, true);
}

CffMagneticField::CffEngine::CffEngine(TimeDomainMagneticModel const& model)
    : VectorEngine(3), fluxDensity_(std::make_shared<CffMagneticFluxDensity::CffEngine>(model)),
      reluctivity_(std::make_shared<MaterialReluctivity>(model)), remanence_(std::make_shared<MaterialRemanence>(model))
{
}

void CffMagneticField::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip) const
{
    FixedVector b;
    FixedVector r;
    FixedMatrix nu;
    const_cast<mfem::VectorCoefficient&>(*fluxDensity_).Eval(b, T, ip);
    const_cast<mfem::VectorCoefficient&>(*remanence_).Eval(r, T, ip);
    const_cast<mfem::MatrixCoefficient&>(*reluctivity_).Eval(nu, T, ip);
    b -= r;
    V.SetSize(3);
    nu.Mult(b, V);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
