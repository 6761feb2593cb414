#include "Models/Electromagnetics/Modules/Superconductor/ElectricConductivityMethodSuperConductorPowerLaw.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Base/Methods/MaterialLaw.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <cmath>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

struct PowerLaw
{
    PowerLaw(double Ec, double Jc, double n)
        : Ec(Ec), epsilon(0.001 * Ec), r(Ec / Jc), p(Ec * Jc), m((n - 1.0) / n), k((n + 1.0) / n)
    {
    }

    double smoothed(FixedVector const& v) const
    {
        return std::sqrt(v(0) * v(0) + v(1) * v(1) + v(2) * v(2) + epsilon * epsilon);
    }
    double conductivity(double s) const { return 1.0 / (r * std::pow(s / Ec, m) + 1e-20); }

    double Ec;
    double epsilon;
    double r;
    double p;
    double m;
    double k;
};

struct PowerLawValue
{
    PowerLaw law;
    double operator()(FixedVector const& v) const { return law.conductivity(law.smoothed(v)); }
};

struct PowerLawTangent
{
    PowerLaw law;
    FixedMatrix operator()(FixedVector const& v) const
    {
        double const s = law.smoothed(v);
        double const sigma = law.conductivity(s);
        double const c = ((-law.m) * sigma * sigma) / law.p * std::pow(law.Ec / s, law.k);
        FixedMatrix T;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) T(i, j) = v(i) * (c * v(j)) + (i == j ? sigma : 0.0);
        return T;
    }
};

using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;

} // namespace

ElectricConductivityMethodSuperConductorPowerLaw::ElectricConductivityMethodSuperConductorPowerLaw(double Ec,
                                                                                                   double Jc, double n)
    : Ec_(Ec), Jc_(Jc), n_(n)
{
    Admission(Admits, "ElectricConductivityMethodSuperConductorPowerLaw").number("Ec", Ec).number("Jc", Jc).number("n", n);
}

ElectricConductivityMethodSuperConductorPowerLaw::ElectricConductivityMethodSuperConductorPowerLaw(
    Properties const& properties)
    : SerializableObject(properties)
{
    properties.load(Ec_, "Ec");
    properties.load(Jc_, "Jc");
    properties.load(n_, "n");
}

// What the restore reads, so that a saved superconductor comes back with its law.
void ElectricConductivityMethodSuperConductorPowerLaw::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Ec", Ec_);
    properties.save("Jc", Jc_);
    properties.save("n", n_);
}

ScalarOrTensorEngine ElectricConductivityMethodSuperConductorPowerLaw::getMethod(TimeDomainMagneticModel const& model) const
{
    VectorPtr field = std::make_shared<CffMagneticVectorPotentialTimeDerivative::CffEngine>(model);
    std::shared_ptr<mfem::Coefficient const> value =
        std::make_shared<CffCompositeScalar::CffEngine<PowerLawValue, VectorPtr>>(PowerLawValue{PowerLaw(Ec_, Jc_, n_)},
                                                                                 std::move(field));
    return std::shared_ptr<mfem::MatrixCoefficient const>(
        std::make_shared<CffMatrixFromScalar::CffEngine>(std::move(value), false));
}

std::shared_ptr<mfem::MatrixCoefficient const>
ElectricConductivityMethodSuperConductorPowerLaw::getJacobianMethod(TimeDomainMagneticModel const& model) const
{
    VectorPtr field = std::make_shared<CffMagneticVectorPotentialTimeDerivative::CffEngine>(model);
    return std::make_shared<CffCompositeMatrix::CffEngine<PowerLawTangent, VectorPtr>>(
        PowerLawTangent{PowerLaw(Ec_, Jc_, n_)}, std::move(field));
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::ElectricConductivityMethodSuperConductorPowerLaw)
