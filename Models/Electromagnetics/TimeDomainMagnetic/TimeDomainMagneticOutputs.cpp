#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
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

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
