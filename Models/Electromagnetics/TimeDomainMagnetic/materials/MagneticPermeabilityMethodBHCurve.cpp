/*
 * Turns a tabulated magnetization curve into the coefficients of a nonlinear magnetic material.
 * Small functors hold the pointwise formulas and share one curve object; the getters wrap them in
 * engines that feed them the model's B or H at the point being evaluated. Both constructors end in
 * build(), which makes the curve from the table, so it exists before a getter can hand it out. The
 * A formulation uses the functors of B, the T-Omega formulation those of H. Getters without a
 * model argument take the model from the running simulation and throw when it has none.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagneticPermeabilityMethodBHCurve.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <cmath>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

using Curve = std::shared_ptr<BHTableEvaluation const>;
using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;

// Left without the square root so that the functors can test for a zero field and divide by |v|^2
// directly.
double squaredNorm(FixedVector const& v)
{
    return std::fma(v(0), v(0), std::fma(v(1), v(1), v(2) * v(2)));
}

// Depends on |B| alone, so the law is isotropic. Zero field needs no branch here because the
// division H/B is left to the curve, which is asked at 0.
struct SecantReluctivity
{
    Curve curve;
    double operator()(FixedVector const& B) const { return curve->getSecantReluctivity(std::sqrt(squaredNorm(B))); }
};

// (nu_d - nu_s)/|B|^2 B (x) B: with the secant term, the exact dH/dB of an isotropic law.
struct ReluctivityCorrection
{
    Curve curve;
    FixedMatrix operator()(FixedVector const& B) const
    {
        // Handed back unchanged at zero field, so this relies on a default-constructed FixedMatrix
        // being zero.
        FixedMatrix result;
        double const b2 = squaredNorm(B);
        // Without this exit g would divide by zero; the B (x) B part vanishes at B = 0 anyway.
        if (b2 == 0.0) return result;
        double const b = std::sqrt(b2);
        // With B = (0, 0, 1.5), nu_s = 200 and nu_d = 500, g = 300 / 2.25 = 133.3 and result(2,2)
        // = 300. Added to the secant 200 this gives nu_d = 500 along B, while across B the secant
        // value stays.
        double const g = (curve->getDifferentialReluctivity(b) - curve->getSecantReluctivity(b)) / b2;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result(i, j) = g * B(i) * B(j);
        return result;
    }
};

struct CurveEnergy
{
    Curve curve;
    double operator()(FixedVector const& B) const { return curve->getEnergy(std::sqrt(squaredNorm(B))); }
};

// The isotropic law B = mu_s(|H|) H of the T-Omega formulation. At H = 0 the secant
// permeability is the initial one and the tangent has no H (x) H part.
struct PermeabilityLaw
{
    Curve curve;

    double initial() const { return curve->getSecantPermeabilityFromH(0.0); }
    // mu_s and g = (mu_d - mu_s)/|H|^2, with dB/dH = mu_s I + g H (x) H.
    std::pair<double, double> secantAndCorrection(FixedVector const& H) const
    {
        double const h2 = squaredNorm(H);
        // At zero field b / h would be 0/0, so the initial permeability stands in and the
        // correction is 0.
        if (h2 == 0.0) return {initial(), 0.0};
        double const h = std::sqrt(h2);
        double const b = curve->getBFromH(h);
        double const secant = b / h;
        // The curve gives dH/dB, so its inverse at the b just found is mu_d. For h = 100, b = 1
        // and nu_d = 500, the secant is 0.01, mu_d is 0.002 and g = -0.008 / 10000 = -8e-7; g is
        // negative wherever the curve is flatter than its secant.
        return {secant, (1.0 / curve->getDifferentialReluctivity(b) - secant) / h2};
    }
};

struct SecantPermeability
{
    PermeabilityLaw law;
    FixedMatrix operator()(FixedVector const& H) const
    {
        double const h2 = squaredNorm(H);
        double const h = std::sqrt(h2);
        // Same secant as PermeabilityLaw::secantAndCorrection, but without the differential
        // reluctivity lookup that only the tangent needs.
        double const mu = h2 == 0.0 ? law.initial() : law.curve->getBFromH(h) / h;
        FixedMatrix result;
        for (int i = 0; i < 3; ++i) result(i, i) = mu;
        return result;
    }
};

// The whole dB/dH, secant part included, so a form built on it replaces the secant form instead of
// adding to it.
struct PermeabilityTangent
{
    PermeabilityLaw law;
    FixedMatrix operator()(FixedVector const& H) const
    {
        // With the numbers above and H = (100, 0, 0), entry (0,0) is -8e-7 * 10000 + 0.01 = 0.002
        // = mu_d, and the other two diagonal entries stay at 0.01.
        auto const [secant, g] = law.secantAndCorrection(H);
        FixedMatrix result;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) result(i, j) = g * H(i) * H(j) + (i == j ? secant : 0.0);
        return result;
    }
};

// (dB/dH - mu_s I) grad Omega: what the tangent adds to the secant law at the iterate, moved
// to the right-hand side so that the solve gives Omega itself.
struct PermeabilityRhsCorrection
{
    PermeabilityLaw law;
    FixedVector operator()(FixedVector const& H, FixedVector const& G) const
    {
        double const g = law.secantAndCorrection(H).second;
        // Computes g (H . G) H without building the matrix. For H = (100, 0, 0), G = (-100, 0, 0)
        // and g = -8e-7 the projection is 0.008 and the result (0.8, 0, 0), which equals (mu_d -
        // mu_s) G.
        double const projection = g * std::fma(H(0), G(0), std::fma(H(1), G(1), H(2) * G(2)));
        return {projection * H(0), projection * H(1), projection * H(2)};
    }
};

// Picks the first time-domain magnetic model in the manager's order, so with several of them the
// later ones are not used.
TimeDomainMagneticModel const& runningModel()
{
    if (Simulation::hasInstance())
        for (auto const& model : Simulation::getInstance().getModelManager()->getModelsInOrder())
            if (auto const* magnetic = dynamic_cast<TimeDomainMagneticModel const*>(model.get())) return *magnetic;
    throw std::runtime_error(
        "MagneticPermeabilityMethodBHCurve: the simulation holds no time-domain magnetic model to take the field from.");
}

VectorPtr fluxDensity(TimeDomainMagneticModel const& model)
{
    return std::make_shared<CffMagneticFluxDensity::CffEngine>(model);
}

VectorPtr fieldStrength(TimeDomainMagneticModel const& model)
{
    return std::make_shared<CffMagneticField::CffEngine>(model);
}

} // namespace

MagneticPermeabilityMethodBHCurve::MagneticPermeabilityMethodBHCurve(std::vector<double> H, std::vector<double> B)
{
    // The numbers first; the table and the curve refuse its shape in their own words.
    Admission(Admits, "MagneticPermeabilityMethodBHCurve")
        .table("magnetic_field_strength", H, "magnetic_flux_density", B);
    // Must follow the admission above, since the vectors are moved from here on.
    table_ = Table(std::move(H), std::move(B));
    build();
}

MagneticPermeabilityMethodBHCurve::MagneticPermeabilityMethodBHCurve(Properties const& properties)
    : SerializableObject(properties)
{
    properties.load(table_, "Table");
    build();
}

void MagneticPermeabilityMethodBHCurve::build()
{
    // Repeated for the table itself because a restored one has not passed through the constructor
    // that takes H and B.
    Admission(Admits, "MagneticPermeabilityMethodBHCurve")
        .table("magnetic_field_strength", table_.getX(), "magnetic_flux_density", table_.getY());
    evaluation_ = std::make_shared<BHTableEvaluation const>(table_.getX(), table_.getY());
}

// Only the table is written; the constructor from Properties rebuilds the evaluation from it.
void MagneticPermeabilityMethodBHCurve::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Table", table_);
}

ScalarOrTensorEngine MagneticPermeabilityMethodBHCurve::getMethod(TimeDomainMagneticModel const& model) const
{
    return std::make_shared<CffCompositeScalar::CffEngine<SecantReluctivity, VectorPtr>>(
        SecantReluctivity{evaluation_}, fluxDensity(model));
}

std::shared_ptr<mfem::MatrixCoefficient const>
MagneticPermeabilityMethodBHCurve::getNewtonLinearization(TimeDomainMagneticModel const& model) const
{
    return std::make_shared<CffCompositeMatrix::CffEngine<ReluctivityCorrection, VectorPtr>>(
        ReluctivityCorrection{evaluation_}, fluxDensity(model));
}

// Complements the secant CurlNuCurl form that the material registers with the NewtonResidual flag;
// this one is added with empty flags.
void MagneticPermeabilityMethodBHCurve::registerWeakForms(WeakFormManager& manager, Marker const& marker) const
{
    // Not part of the residual: the secant form already gives it; this only completes the
    // Jacobian.
    manager.addForm<Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::CurlCurlIntegratorFA, 2>>(
        "MagneticPermeabilityMethodBHCurve::CurlNuCurlNewton", marker, WeakFormManager::Flags{},
        coefficientOrder(), getNewtonLinearization(runningModel()));
}

std::shared_ptr<mfem::Coefficient const>
MagneticPermeabilityMethodBHCurve::getStoredEnergy(TimeDomainMagneticModel const& model) const
{
    return std::make_shared<CffCompositeScalar::CffEngine<CurveEnergy, VectorPtr>>(CurveEnergy{evaluation_},
                                                                                    fluxDensity(model));
}

std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodBHCurve::getPermeability() const
{
    return std::make_shared<CffCompositeMatrix::CffEngine<SecantPermeability, VectorPtr>>(
        SecantPermeability{{evaluation_}}, fieldStrength(runningModel()));
}

std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonTangent() const
{
    // The inner braces build the PermeabilityLaw that the functor holds; it shares ownership of
    // the curve.
    return std::make_shared<CffCompositeMatrix::CffEngine<PermeabilityTangent, VectorPtr>>(
        PermeabilityTangent{{evaluation_}}, fieldStrength(runningModel()));
}

std::shared_ptr<mfem::VectorCoefficient const> MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonRhsCorrection() const
{
    auto const& model = runningModel();
    // Fails outside the T-Omega formulation with the model's own message.
    VectorPtr gradient = std::make_shared<FastGradientGridFunctionCoefficient>(
        &model.getMagneticScalarPotential().getGridFunction());
    // The operand order, H and then grad Omega, must match the parameters of
    // PermeabilityRhsCorrection; both have the same type, so a swap would still compile.
    return std::make_shared<CffCompositeVector::CffEngine<PermeabilityRhsCorrection, VectorPtr, VectorPtr>>(
        PermeabilityRhsCorrection{{evaluation_}}, fieldStrength(model), gradient);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticPermeabilityMethodBHCurve)
