#include "Models/Common/ZienkiewiczZhuGradientRecovery.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Models {

ZienkiewiczZhuGradientRecovery::ZienkiewiczZhuGradientRecovery(mfem::ParFiniteElementSpace const& space,
                                                               mfem::VectorCoefficient const& flux,
                                                               mfem::Coefficient const& weight)
    : space_(space), flux_(flux), weight_(weight)
{
}

void ZienkiewiczZhuGradientRecovery::updateErrorEstimator(mfem::ParFiniteElementSpace const& space,
                                                          mfem::VectorCoefficient const& flux,
                                                          mfem::Coefficient const& weight, mfem::Vector& errors)
{
    auto& F = const_cast<mfem::VectorCoefficient&>(flux);
    auto& w = const_cast<mfem::Coefficient&>(weight);
    // The recovery space takes the largest order: on a space of mixed orders the estimate
    // goes on, but measures the lower-order cells against too rich a flux.
    if (space.IsVariableOrder())
        Logger::log(Verbosity::WARNING, "ZienkiewiczZhuGradientRecovery::computeErrorEstimator: Variable order is not "
                                        "supported.");
    int const order = space.GetMaxElementOrder();
    if (order < 1)
        throw std::runtime_error(std::format("ZienkiewiczZhuGradientRecovery: the space has order {}; the recovered "
                                             "flux lies one order below and needs order 1 or more.",
                                             order));
    auto* mesh = space.GetParMesh();
    FeSpaceHDiv recovery(mesh, order - 1, 3, 1, mfem::Ordering::byNODES);
    mfem::ParGridFunction smoothed(&recovery);
    smoothed.ProjectCoefficient(F);
    FastVectorGridFunctionCoefficient q(&smoothed);

    int const cells = mesh->GetNE();
    errors.SetSize(cells);
    errors = 0.0;
    mfem::Vector qValue(3);
    mfem::Vector fValue(3);
    for (int i = 0; i < cells; ++i)
    {
        auto const* fe = space.GetFE(i);
        auto* T = mesh->GetElementTransformation(i);
        auto const& rule = mfem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        double sum = 0.0;
        for (int k = 0; k < rule.GetNPoints(); ++k)
        {
            auto const& ip = rule.IntPoint(k);
            T->SetIntPoint(&ip);
            double const weightValue = w.Eval(*T, ip);
            if (weightValue == 0.0)
                throw std::runtime_error(
                    std::format("ZienkiewiczZhuGradientRecovery: the weight vanishes in cell {}.", i));
            q.Eval(qValue, *T, ip);
            F.Eval(fValue, *T, ip);
            qValue -= fValue;
            sum += ip.weight * T->Weight() * qValue.Norml2() / weightValue;
        }
        errors(i) = sum;
    }
}

mfem::Vector const& ZienkiewiczZhuGradientRecovery::GetLocalErrors()
{
    updateErrorEstimator(space_, flux_, weight_, errors_);
    return errors_;
}

double ZienkiewiczZhuGradientRecovery::GetTotalError() const
{
    return errors_.Norml2();
}

void ZienkiewiczZhuGradientRecovery::Reset()
{
    errors_ = 0.0;
}

} // namespace vornel::Models
