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
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

using Curve = std::shared_ptr<BHTableEvaluation const>;
using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;

double squaredNorm(FixedVector const& v)
{
    return std::fma(v(0), v(0), std::fma(v(1), v(1), v(2) * v(2)));
}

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
        FixedMatrix result;
        double const b2 = squaredNorm(B);
        if (b2 == 0.0) return result;
        double const b = std::sqrt(b2);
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

[[noreturn]] void noTOmega(std::string_view operation)
{
    throw std::runtime_error(std::format("MagneticPermeabilityMethodBHCurve::{}: the Magnetic (T-Ω) formulation is not "
                                         "available in this build.",
                                         operation));
}

} // namespace

MagneticPermeabilityMethodBHCurve::MagneticPermeabilityMethodBHCurve(std::vector<double> H, std::vector<double> B)
    : table_(std::move(H), std::move(B))
{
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
    auto evaluation = std::make_shared<BHTableEvaluation const>(table_.getX(), table_.getY());
    // Checked after the evaluator's own checks, which name a malformed table first.
    if (table_.getX().front() != 0.0 || table_.getY().front() != 0.0)
        throw std::runtime_error(std::format("MagneticPermeabilityMethodBHCurve: the B-H table must start at (0, 0); "
                                             "it starts at H = {} A/m, B = {} T.",
                                             table_.getX().front(), table_.getY().front()));
    evaluation_ = std::move(evaluation);
}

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

void MagneticPermeabilityMethodBHCurve::registerWeakForms(WeakFormManager& manager, Marker const& marker) const
{
    // Not part of the residual: the secant form already gives it; this only completes the
    // Jacobian.
    manager.addForm<Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::CurlCurlIntegratorFA, 2>>(
        "MagneticPermeabilityMethodBHCurve::CurlNuCurlNewton", marker, WeakFormManager::Flags::NoFlags,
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
    noTOmega("getPermeability");
}

std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonTangent() const
{
    noTOmega("getPermeabilityNewtonTangent");
}

std::shared_ptr<mfem::VectorCoefficient const> MagneticPermeabilityMethodBHCurve::getPermeabilityNewtonRhsCorrection() const
{
    noTOmega("getPermeabilityNewtonRhsCorrection");
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticPermeabilityMethodBHCurve)
