#pragma once
// Saturable permeabilities of the time-harmonic model. A phasor solution has one amplitude
// per point, while a B-H curve relates instantaneous values: each method reduces the curve
// to one reluctivity for a flux density oscillating with the local amplitude, read from the
// model's current solution whenever the engine is evaluated. Both hand out nu I in m/H.
#include "Base/Methods/BHTableEvaluation.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/Interpolation.hpp"
#include "Core/Types/Table.hpp"
#include "Models/Electromagnetics/Common/ComplexPropertyMethods.hpp"
#include "Models/Electromagnetics/Common/MaterialBounds.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

class MagneticPermeabilityMethodNonlinearIsotropic : public Common::ComplexMagneticPermeabilityPropertyTrait,
                                                     public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityMethodNonlinearIsotropic")
    // A table entry that is no number would be saved as null; the table and the curve judge
    // the values that are.
    static constexpr auto Admits =
        admits(Range::finite("magnetic_field_strength"), Range::finite("magnetic_flux_density"));

    enum class AveragingMethod : std::uint8_t
    {
        NONE = 0,               // the secant reluctivity at the amplitude
        SIMPLE_AVERAGE = 1,     // the constant reluctivity storing the curve's energy
        EFFECTIVE_HARMONIC = 2, // the reluctivity of the fundamental harmonic of H(t)
    };

    // Field strengths H in A/m and flux densities B in T, starting at (0, 0).
    MagneticPermeabilityMethodNonlinearIsotropic(std::vector<double> H, std::vector<double> B, AveragingMethod method);
    // Files without "AveragingMethod" predate it and mean NONE.
    explicit MagneticPermeabilityMethodNonlinearIsotropic(Properties const& properties);

    std::shared_ptr<mfem::MatrixCoefficient const> getMethod() const override;
    bool isFieldDependent() const override { return true; }
    std::shared_ptr<mfem::Coefficient const> getNewtonFactor() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    AveragingMethod getAveragingMethod() const { return method_; }
    Table const& getTable() const { return table_; }
    BHTableEvaluation const& getCurve() const { return *curve_; }

  private:
    void build();

    AveragingMethod method_ = AveragingMethod::NONE;
    Table table_;
    std::shared_ptr<BHTableEvaluation const> curve_;
};

// The energy-averaged reluctivity of the curve with its susceptibility scaled by s(T), from
// a table over amplitude (512 rows up to twice the curve's last B) and s (64 columns).
class EnergyAveragedSusceptibilityTable
{
  public:
    static constexpr int rows = 512;
    static constexpr int columns = 64;

    // `maximumFluxDensity` is the curve's last B.
    EnergyAveragedSusceptibilityTable(BHTableEvaluation const& curve, double maximumFluxDensity);
    void build();
    // Bilinear in (b, s), both clamped to the table.
    double evaluate(double b, double s) const;
    double value(int row, int column) const { return values_[static_cast<std::size_t>(row * columns + column)]; }
    double fluxStep() const { return flux_step_; }
    static constexpr double fractionStep = 1.0 / 63.0;

  private:
    BHTableEvaluation const& curve_;
    double flux_step_;
    std::vector<double> values_;
};

class MagneticPermeabilityMethodTemperatureTableSusceptibility : public Common::ComplexMagneticPermeabilityPropertyTrait,
                                                                 public SerializableObject
{
  public:
    VORNEL_CLASS_KEY(
        "Models.Electromagnetics.TimeHarmonicMagnetic.MagneticPermeabilityMethodTemperatureTableSusceptibility")
    // Temperatures in kelvin.
    static constexpr auto Admits =
        admits(Range::finite("magnetic_field_strength"), Range::finite("magnetic_flux_density"),
               Range::finite("temperature"), Range::finite("susceptibility"));

    // The B-H curve (H in A/m, B in T) and the fraction s(T) of its susceptibility that applies
    // at temperature T (1 the curve, 0 vacuum).
    MagneticPermeabilityMethodTemperatureTableSusceptibility(std::vector<double> H, std::vector<double> B,
                                                             std::vector<double> temperature,
                                                             std::vector<double> susceptibility);
    explicit MagneticPermeabilityMethodTemperatureTableSusceptibility(Properties const& properties);

    std::shared_ptr<mfem::MatrixCoefficient const> getMethod() const override;
    bool isFieldDependent() const override { return true; }
    std::shared_ptr<mfem::Coefficient const> getNewtonFactor() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    EnergyAveragedSusceptibilityTable const& getEnergyTable() const { return *energy_; }

  private:
    static void admitTables(std::span<double const> H, std::span<double const> B,
                            std::span<double const> temperature, std::span<double const> susceptibility);
    void build();

    Table bh_table_;
    Table chi_table_;
    LinearInterpolation susceptibility_;
    std::unique_ptr<BHTableEvaluation> curve_;
    std::unique_ptr<EnergyAveragedSusceptibilityTable> energy_;
};

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
