#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/NonlinearPermeabilityMethods.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

// These two constants are reciprocals and must stay so: the s = 0 column of the susceptibility
// table is computed from the first and capped by the second.
constexpr double curveVacuumPermeability = 1.25663706212e-6;
constexpr double curveVacuumReluctivity = 795774.7150262763;

// The flux-density amplitude sqrt(|Re B|^2 + |Im B|^2) at a point.
double fluxAmplitude(CffMagneticFluxDensityAbs::CffEngine const& flux, mfem::ElementTransformation& T,
                 mfem::IntegrationPoint const& ip)
{
    // One modulus per complex component; their Euclidean norm is the amplitude. Component moduli
    // of 3, 0 and 4 T give 5 T.
    mfem::Vector moduli(3);
    flux.evaluate(moduli, T, ip);
    return moduli.Norml2();
}

// nu I of a scalar engine.
template <typename Scalar>
class IsotropicEngine : public MatrixEngine<IsotropicEngine<Scalar>>
{
  public:
    // The arguments are forwarded unchanged to the scalar engine, so a table passed by reference
    // reaches it as a reference and not as a copy.
    template <typename... Args>
    explicit IsotropicEngine(Args&&... args)
        : MatrixEngine<IsotropicEngine<Scalar>>(3, 3, true), scalar_(std::forward<Args>(args)...)
    {
    }
    void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const nu = scalar_.evaluate(T, ip);
        K.SetSize(3);
        // SetSize does not clear the entries, so the off-diagonal ones must be zeroed before the
        // diagonal is written.
        K = 0.0;
        for (int i = 0; i < 3; ++i) K(i, i) = nu;
    }

  private:
    Scalar scalar_;
};

// Picks the first time-harmonic model in the manager's order, so with several such models the flux
// density comes from that one. It throws when there is no simulation or no such model. It is
// called when an engine is requested, so a material method can be constructed before the model
// exists.
TimeHarmonicMagneticModel const& firstTimeHarmonicModel()
{
    if (Simulation::hasInstance())
        for (auto const& model : Simulation::getInstance().getModelManager()->getModelsInOrder())
            if (auto const* magnetic = dynamic_cast<TimeHarmonicMagneticModel const*>(model.get())) return *magnetic;
    throw std::runtime_error("MagneticPermeabilityMethodNonlinearIsotropic: the simulation holds no time-harmonic "
                             "magnetic model to take the flux density from.");
}

// The secant reluctivity at the amplitude.
double tableReluctivity(BHTableEvaluation const& curve, double B)
{
    return curve.getSecantReluctivity(B);
}

// 2 W(B)/B^2: the constant reluctivity that stores the curve's energy at the amplitude.
double simpleAverageReluctivity(BHTableEvaluation const& curve, double B)
{
    // On a straight curve H = nu B the energy is nu B^2 / 2 and the result is nu itself. B must
    // not be zero. The cap keeps the result from exceeding the reluctivity of vacuum.
    return std::min(curveVacuumReluctivity, 2.0 * curve.getEnergy(B) / (B * B));
}

// The fundamental of H(t) for B(t) = B cos(wt), by Simpson's rule over a quarter period.
double effectiveHarmonicReluctivity(BHTableEvaluation const& curve, double B)
{
    // Sixty-four steps of pi/128 span 0 to pi/2, and Simpson's rule needs that count to be even.
    // The factor 0.00818... in the result is h/3, so the step, the loop bounds, the end weights
    // and that factor have to change together.
    constexpr double h = 0.02454369260617026; // pi/128
    double sum = 0.0;
    for (int i = 0; i <= 64; ++i)
    {
        double const theta = i * h;
        double const weight = i == 0 || i == 64 ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        // The first cosine gives the instantaneous B, the second projects H onto the fundamental.
        // A quarter period is enough because H is taken as odd in B. Each call reads the curve 65
        // times, which makes this the costliest of the three rules.
        sum += weight * curve.getMagneticField(B * std::cos(theta)) * std::cos(theta);
    }
    // For H = nu B the integral is nu B pi/4, and 4/(pi B) turns it back into nu, so a linear
    // material keeps its reluctivity.
    return std::min(curveVacuumReluctivity, 4.0 / (3.141592653589793 * B) * 0.008181230868723419 * sum);
}

using ReluctivityAtAmplitude = double (*)(BHTableEvaluation const&, double);

// The reluctivity an averaging rule gives at the local flux-density amplitude; the small
// offset keeps the rules away from B = 0, where the secant and energy ratios are 0/0.
template <ReluctivityAtAmplitude rule>
class CffCurveReluctivity
{
  public:
    // The amplitude and the mapping from amplitude to nu are public separately, so that
    // NewtonFactorEngine can read b once and then ask for nu at shifted values of it.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(TimeHarmonicMagneticModel const& model, std::shared_ptr<BHTableEvaluation const> curve)
            : flux_(model), curve_(std::move(curve))
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return at(fluxAmplitude(flux_, T, ip), T, ip);
        }
        double at(double b, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            // Both probes of the Newton difference receive the same offset, so it cancels from
            // their distance and the slope is that at b + 1e-6.
            return rule(*curve_, b + 1e-6);
        }
        double amplitude(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return fluxAmplitude(flux_, T, ip);
        }

      private:
        CffMagneticFluxDensityAbs::CffEngine flux_;
        // Shared ownership keeps the curve alive for as long as an engine uses it, even after the
        // material method is gone.
        std::shared_ptr<BHTableEvaluation const> curve_;
    };
};

// nu'(b)/b of an engine's reluctivity at the local amplitude b. The rules are tables and
// averages of tables, so the slope is taken by a central difference over a small share of b.
template <typename Reluctivity>
class NewtonFactorEngine : public ScalarEngine<NewtonFactorEngine<Reluctivity>>
{
  public:
    template <typename... Args>
    explicit NewtonFactorEngine(Args&&... args) : reluctivity_(std::forward<Args>(args)...)
    {
    }
    // Works with any engine that offers amplitude() and at(). The position stays fixed while b
    // moves, so a temperature dependence does not enter the slope. For nu = b^2 at b = 1 the
    // probes give 1.00020001 and 0.99980001; their difference over 2e-4 is 2, which is nu'(b)/b.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const b = reluctivity_.amplitude(T, ip);
        // A zero amplitude would divide by zero below; written as a negation, the test also
        // catches a NaN.
        if (!(b > 0.0)) return 0.0;
        // The step scales with b, so b - h stays positive however small the amplitude is.
        double const h = 1e-4 * b;
        return (reluctivity_.at(b + h, T, ip) - reluctivity_.at(b - h, T, ip)) / (2.0 * h * b);
    }

  private:
    Reluctivity reluctivity_;
};

} // namespace

MagneticPermeabilityMethodNonlinearIsotropic::MagneticPermeabilityMethodNonlinearIsotropic(std::vector<double> H,
                                                                                           std::vector<double> B,
                                                                                           AveragingMethod method)
    : method_(method)
{
    // The numbers first; the table and the curve refuse its shape in their own words.
    Admission(Admits, "MagneticPermeabilityMethodNonlinearIsotropic")
        .table("magnetic_field_strength", H, "magnetic_flux_density", B);
    // The check above has to come first, since H and B are moved from here and hold no data
    // afterwards.
    table_ = Table(std::move(H), std::move(B));
    build();
}

MagneticPermeabilityMethodNonlinearIsotropic::MagneticPermeabilityMethodNonlinearIsotropic(Properties const& properties)
    : SerializableObject(properties)
{
    properties.load(table_, "Table");
    if (properties.hasKey("AveragingMethod")) properties.load(method_, "AveragingMethod");
    build();
}

// Shared by both constructors. It repeats the number check because a table restored from
// properties has not passed through the other constructor's check.
void MagneticPermeabilityMethodNonlinearIsotropic::build()
{
    Admission(Admits, "MagneticPermeabilityMethodNonlinearIsotropic")
        .table("magnetic_field_strength", table_.getX(), "magnetic_flux_density", table_.getY());
    // Built before the origin test, so a shape that the curve refuses is reported ahead of a wrong
    // first point.
    auto curve = std::make_shared<BHTableEvaluation const>(table_.getX(), table_.getY());
    // Below a first point other than the origin the table says nothing, and the energy
    // integral that the averaging needs has no start.
    if (table_.getX().front() != 0.0 || table_.getY().front() != 0.0)
        throw std::runtime_error(
            std::format("MagneticPermeabilityMethodNonlinearIsotropic: the B-H table must start at (0, 0); it starts "
                        "at H = {} A/m, B = {} T.",
                        table_.getX().front(), table_.getY().front()));
    curve_ = std::move(curve);
}

// Returns a new engine per call. NONE takes the default branch, the secant reluctivity at the
// amplitude.
std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodNonlinearIsotropic::getMethod() const
{
    auto const& model = firstTimeHarmonicModel();
    switch (method_)
    {
    case AveragingMethod::SIMPLE_AVERAGE:
        return std::make_shared<IsotropicEngine<CffCurveReluctivity<simpleAverageReluctivity>::CffEngine>>(model, curve_);
    case AveragingMethod::EFFECTIVE_HARMONIC:
        return std::make_shared<IsotropicEngine<CffCurveReluctivity<effectiveHarmonicReluctivity>::CffEngine>>(model, curve_);
    default:
        return std::make_shared<IsotropicEngine<CffCurveReluctivity<tableReluctivity>::CffEngine>>(model, curve_);
    }
}

// The rule chosen in each case must be the one getMethod() uses for the same value; otherwise the
// Newton tangent would belong to a different reluctivity than the one in the system.
std::shared_ptr<mfem::Coefficient const> MagneticPermeabilityMethodNonlinearIsotropic::getNewtonFactor() const
{
    auto const& model = firstTimeHarmonicModel();
    switch (method_)
    {
    case AveragingMethod::SIMPLE_AVERAGE:
        return std::make_shared<NewtonFactorEngine<CffCurveReluctivity<simpleAverageReluctivity>::CffEngine>>(model,
                                                                                                                curve_);
    case AveragingMethod::EFFECTIVE_HARMONIC:
        return std::make_shared<NewtonFactorEngine<CffCurveReluctivity<effectiveHarmonicReluctivity>::CffEngine>>(
            model, curve_);
    default:
        return std::make_shared<NewtonFactorEngine<CffCurveReluctivity<tableReluctivity>::CffEngine>>(model, curve_);
    }
}

// The derived curve is not written: the constructor from properties reads these same two keys and
// rebuilds it through build().
void MagneticPermeabilityMethodNonlinearIsotropic::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Table", table_);
    properties.save("AveragingMethod", method_);
}

// Rows run from 0 to twice the last B, so a last B of 2.555 T gives a step of 5.11/511 = 0.01 T.
// The curve is held by reference and must outlive this object. The values are zero until build()
// has run.
EnergyAveragedSusceptibilityTable::EnergyAveragedSusceptibilityTable(BHTableEvaluation const& curve,
                                                                     double maximumFluxDensity)
    : curve_(curve), flux_step_(2.0 * maximumFluxDensity / (rows - 1)),
      values_(static_cast<std::size_t>(rows * columns), 0.0)
{
}

// Fills the table one column of fixed s at a time. Within a column the rows must go upwards, since
// the energy is a running trapezoidal sum of H over B.
void EnergyAveragedSusceptibilityTable::build()
{
    for (int i = 0; i < columns; ++i)
    {
        double const s = i * fractionStep;
        // The permeability moves from that of vacuum (s = 0) to the curve's secant one (s = 1).
        auto scaled = [&](double b) {
            // Scaling acts on the permeability and not on nu: a curve permeability of 1001 times
            // vacuum at s = 0.5 becomes 501 times vacuum, and nu is its reciprocal.
            return std::min(curveVacuumReluctivity, 1.0 / (curveVacuumPermeability + s * (1.0 / curve_.getSecantReluctivity(b) - curveVacuumPermeability)));
        };
        // At B = 0 the ratio 2 W / B^2 is undefined, so row 0 stores the reluctivity itself.
        values_[static_cast<std::size_t>(i)] = scaled(0.0);
        double previousH = 0.0, energy = 0.0;
        for (int j = 1; j < rows; ++j)
        {
            double const B = j * flux_step_;
            double const H = B * scaled(B);
            energy += flux_step_ * (H + previousH) / 2.0;
            previousH = H;
            // At j = 1 the energy is step^2 nu / 2, so the entry equals scaled(step) and the
            // column continues from row 0 without a jump for a linear material.
            values_[static_cast<std::size_t>(j * columns + i)] = 2.0 * energy / (B * B);
        }
    }
}

// Beyond the table the edge value is used. With a step of 0.01 T, b = 0.025 T gives u = 2.5, an
// even mix of rows 2 and 3.
double EnergyAveragedSusceptibilityTable::evaluate(double b, double s) const
{
    double const u = std::min(static_cast<double>(rows - 1), std::max(0.0, b / flux_step_));
    double const v = std::min(static_cast<double>(columns - 1), std::max(0.0, s / fractionStep));
    int const j = static_cast<int>(std::floor(u));
    int const i = static_cast<int>(std::floor(v));
    // Keeps the upper neighbour inside the table. At the last row u = 511 gives j = 511, jn = 511
    // and fu = 0, so the edge value comes back unchanged; the columns work the same way.
    int const jn = std::min(j, rows - 2) + 1;
    int const in = std::min(i, columns - 2) + 1;
    double const fu = u - j, fv = v - i;
    double const nu = (1.0 - fu) * (1.0 - fv) * value(j, i) + fu * (1.0 - fv) * value(jn, i) +
                      (1.0 - fu) * fv * value(j, in) + fu * fv * value(jn, in);
    return std::min(curveVacuumReluctivity, nu);
}

namespace {

class CffPermeabilitySusceptibility
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        // The interpolation is held by value and the temperature by shared pointer, but the energy
        // table by reference, so the table's owner must outlive this engine.
        CffEngine(TimeHarmonicMagneticModel const& model, EnergyAveragedSusceptibilityTable const& table,
                  LinearInterpolation susceptibility, std::shared_ptr<mfem::Coefficient const> temperature)
            : flux_(model), table_(table), susceptibility_(std::move(susceptibility)),
              temperature_(std::move(temperature))
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return at(fluxAmplitude(flux_, T, ip), T, ip);
        }
        // Reads the temperature at the point, turns it into the fraction s and looks nu up at (b,
        // s). The const_cast is needed because MFEM's Eval is not a const method.
        double at(double b, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const s =
                susceptibility_.evaluate(const_cast<mfem::Coefficient&>(*temperature_).Eval(T, ip));
            return table_.evaluate(b, s);
        }
        double amplitude(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return fluxAmplitude(flux_, T, ip);
        }

      private:
        CffMagneticFluxDensityAbs::CffEngine flux_;
        EnergyAveragedSusceptibilityTable const& table_;
        LinearInterpolation susceptibility_;
        std::shared_ptr<mfem::Coefficient const> temperature_;
    };
};

} // namespace

MagneticPermeabilityMethodTemperatureTableSusceptibility::MagneticPermeabilityMethodTemperatureTableSusceptibility(
    std::vector<double> H, std::vector<double> B, std::vector<double> temperature, std::vector<double> susceptibility)
{
    // The numbers first; the tables and the curve refuse their shape in their own words.
    admitTables(H, B, temperature, susceptibility);
    // From here on the four vectors are moved from, so admitTables() has to see them first.
    bh_table_ = Table(std::move(H), std::move(B));
    chi_table_ = Table(std::move(temperature), std::move(susceptibility));
    build();
}

MagneticPermeabilityMethodTemperatureTableSusceptibility::MagneticPermeabilityMethodTemperatureTableSusceptibility(
    Properties const& properties)
    : SerializableObject(properties)
{
    properties.load(bh_table_, "BHTable");
    properties.load(chi_table_, "ChiTable");
    build();
}

// The numbers of both tables; their shape is refused by the curve and the interpolation.
void MagneticPermeabilityMethodTemperatureTableSusceptibility::admitTables(std::span<double const> H,
                                                                           std::span<double const> B,
                                                                           std::span<double const> temperature,
                                                                           std::span<double const> susceptibility)
{
    Admission(Admits, "MagneticPermeabilityMethodTemperatureTableSusceptibility")
        .table("magnetic_field_strength", H, "magnetic_flux_density", B)
        .table("temperature", temperature, "susceptibility", susceptibility);
}

// The order matters: the energy table keeps a reference to *curve_, so the curve must exist before
// it, and the table must be filled before an engine reads it. The last B is passed as the largest
// flux density, which relies on B ascending.
void MagneticPermeabilityMethodTemperatureTableSusceptibility::build()
{
    admitTables(bh_table_.getX(), bh_table_.getY(), chi_table_.getX(), chi_table_.getY());
    susceptibility_.setPoints(chi_table_.getX(), chi_table_.getY());
    curve_ = std::make_unique<BHTableEvaluation>(bh_table_.getX(), bh_table_.getY());
    energy_ = std::make_unique<EnergyAveragedSusceptibilityTable>(*curve_, bh_table_.getY().back());
    energy_->build();
}

// The engine refers to *energy_, so this method object must stay alive while the engine is in use.
// The temperature is resolved anew on each call.
std::shared_ptr<mfem::MatrixCoefficient const> MagneticPermeabilityMethodTemperatureTableSusceptibility::getMethod() const
{
    auto temperature = Coupling::temperature(ClassKey);
    auto model = Simulation::getInstance().getModelManager()->has<TimeHarmonicMagneticModel>(true);
    return std::make_shared<IsotropicEngine<CffPermeabilitySusceptibility::CffEngine>>(*model, *energy_, susceptibility_,
                                                                                        std::move(temperature));
}

// Uses the same engine type and inputs as getMethod(), so the slope belongs to the reluctivity
// that enters the system.
std::shared_ptr<mfem::Coefficient const> MagneticPermeabilityMethodTemperatureTableSusceptibility::getNewtonFactor() const
{
    auto temperature = Coupling::temperature(ClassKey);
    auto model = Simulation::getInstance().getModelManager()->has<TimeHarmonicMagneticModel>(true);
    return std::make_shared<NewtonFactorEngine<CffPermeabilitySusceptibility::CffEngine>>(
        *model, *energy_, susceptibility_, std::move(temperature));
}

// Stores just the two input tables; the interpolation, the curve and the energy table are derived
// again by build() on restoring.
void MagneticPermeabilityMethodTemperatureTableSusceptibility::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("BHTable", bh_table_);
    properties.save("ChiTable", chi_table_);
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::MagneticPermeabilityMethodNonlinearIsotropic)
VORNEL_REGISTER_CLASS(
    vornel::Electromagnetics::TimeHarmonicMagnetic::MagneticPermeabilityMethodTemperatureTableSusceptibility)
