#pragma once
// The energy-like integrals by which the transient magnetic tests compare fields.
#include "Core/Machine/Parallel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

namespace vornel::test {

// int B.H, or int B.B with `fluxSquared`, over the model's mesh, by the rule of `order` on
// each element. Collective.
inline double fluxFieldIntegral(Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel const& model, int order,
                                bool fluxSquared = false)
{
    Electromagnetics::TimeDomainMagnetic::CffMagneticFluxDensity::CffEngine B(model);
    Electromagnetics::TimeDomainMagnetic::CffMagneticField::CffEngine H(model);
    auto& mesh = model.getMesh();
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), order);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            mfem::Vector b(3), h(3);
            B.Eval(b, *T, rule.IntPoint(q));
            H.Eval(h, *T, rule.IntPoint(q));
            sum += rule.IntPoint(q).weight * T->Weight() * (fluxSquared ? b * b : b * h);
        }
    }
    return Parallel::GetSum(sum);
}

} // namespace vornel::test
