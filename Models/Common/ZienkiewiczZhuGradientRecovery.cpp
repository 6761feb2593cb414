/*
 * Estimates a scalar field's error cell by cell from the distance between a given flux and its
 * projection onto a Raviart-Thomas space. The static routine builds that space and the projected
 * flux anew, then integrates the pointwise distance divided by the weight over each local cell.
 * The object's methods keep the resulting vector: GetLocalErrors refills it, while GetTotalError
 * only reads it, so the local errors must be requested first.
 */
#include "Models/Common/ZienkiewiczZhuGradientRecovery.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngineTag.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Models {

namespace {

// |q − F| / w at a point: q the smoothed flux, F the given flux, both with three components.
class CffErrorEstimatorEngine : public mfem::Coefficient, public ReentrantEngineTag
{
  public:
    CffErrorEstimatorEngine(mfem::VectorCoefficient const& flux, mfem::Coefficient const& weight,
                            mfem::GridFunction const& smoothed)
        : flux_(flux), weight_(weight), smoothed_(&smoothed)
    {
    }

    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        // MFEM's Eval is not const, hence the casts on the references held here.
        double const w = const_cast<mfem::Coefficient&>(weight_).Eval(T, ip);
        // Tested before the division, so that a zero weight is reported with its cell instead of
        // spreading an infinity or NaN into the sum.
        if (w == 0.0)
            throw std::runtime_error(
                std::format("ZienkiewiczZhuGradientRecovery: the weight vanishes in cell {}.", T.ElementNo));
        // Local vectors rather than members, so concurrent evaluations share no scratch here.
        mfem::Vector q(3);
        mfem::Vector f(3);
        smoothed_.Eval(q, T, ip);
        const_cast<mfem::VectorCoefficient&>(flux_).Eval(f, T, ip);
        q -= f;
        // With q = (3, 4, 0), F = 0 and w = 2 this gives 5 / 2 = 2.5.
        return q.Norml2() / w;
    }

  private:
    mfem::VectorCoefficient const& flux_;
    mfem::Coefficient const& weight_;
    FastVectorGridFunctionCoefficient smoothed_;
};

} // namespace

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
    // A field of order 2 gets a recovery space of order 1, and order 1 gets order 0, the lowest
    // there is.
    FeSpaceHDiv recovery(mesh, order - 1, 3, 1, mfem::Ordering::byNODES);
    mfem::ParGridFunction smoothed(&recovery);
    smoothed.ProjectCoefficient(const_cast<mfem::VectorCoefficient&>(flux));
    // The engine keeps the address of the smoothed flux, which must therefore outlive it.
    CffErrorEstimatorEngine engine(flux, weight, smoothed);

    int const cells = mesh->GetNE();
    errors.SetSize(cells);
    errors = 0.0;
    for (int i = 0; i < cells; ++i)
    {
        auto const* fe = space.GetFE(i);
        auto* T = mesh->GetElementTransformation(i);
        // The rule integrates polynomials up to one degree above the element's order exactly, so
        // degree 3 for order 2.
        auto const& rule = mfem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        double sum = 0.0;
        for (int k = 0; k < rule.GetNPoints(); ++k)
        {
            auto const& ip = rule.IntPoint(k);
            // Must precede Weight, which gives the Jacobian's measure at the point last set on the
            // transformation.
            T->SetIntPoint(&ip);
            sum += ip.weight * T->Weight() * engine.Eval(*T, ip);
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
    // The root of the summed squares: cells with errors 3 and 4 give 5.
    return errors_.Norml2();
}

void ZienkiewiczZhuGradientRecovery::Reset()
{
    // Zeroes the entries but keeps the size; the next GetLocalErrors computes them afresh.
    errors_ = 0.0;
}

} // namespace vornel::Models
