#pragma once
// The reports of one coil, chosen by its position in the coil model's list: its terminal
// current and voltage, its DC resistance, and the back electromotive force and flux linkage
// that the magnetic solution induces in it. Every evaluation looks the models up again and
// is collective: all processes evaluate the same report at the same point of the run.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"
#include "Core/Types/Value.hpp"

#include <cstdint>
#include <string>

namespace vornel::Electromagnetics::ExcitationCoil {

// What every report here keeps: its name and the coil's index.
class CoilReport : public ReportTrait, public SerializableObject
{
  public:
    // Coils are numbered from 0 in the order they were added. Any int is taken: how many coils
    // there are is known only when the report is evaluated, which refuses an index outside them.
    static constexpr auto Admits =
        admits(Range::whole("coil_index", "CoilIndex", -2147483648.0, 2147483647.0));
    std::string_view getName() const override { return name_; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    int getCoilIndex() const { return coil_index_; }

  protected:
    // `className` names the report in a refusal.
    CoilReport(std::string_view className, std::string name, int coilIndex);
    explicit CoilReport(Properties const& properties);
    // Raises, naming the report, when the simulation's last initialisation failed part way.
    void requireSolution() const;

  private:
    std::string name_;
    int coil_index_ = -1;
};

class ExcitationCoilCurrentReport : public CoilReport
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoilCurrentReport")
    ExcitationCoilCurrentReport(std::string name, int coilIndex);
    explicit ExcitationCoilCurrentReport(Properties const& properties);
    // The prescribed or written-back current; a solid coil driven by voltage integrates it.
    Value evaluate() const override;
};

class ExcitationCoilVoltageReport : public CoilReport
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoilVoltageReport")
    enum class Contribution : std::int32_t
    {
        // Induced plus ohmic part.
        Total = 0,
        Induced = 1,
        // DC resistance times the coil current.
        Ohmic = 2,
    };
    ExcitationCoilVoltageReport(std::string name, int coilIndex, Contribution contribution = Contribution::Total);
    explicit ExcitationCoilVoltageReport(Properties const& properties);
    Value evaluate() const override;
    void save(Properties& properties) const override;
    Contribution getContribution() const { return contribution_; }

  private:
    Contribution contribution_ = Contribution::Total;
};

class ResistanceReport : public CoilReport
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.ResistanceReport")
    ResistanceReport(std::string const& name, int coilIndex);
    explicit ResistanceReport(Properties const& properties);
    Value evaluate() const override
    {
        requireSolution();
        return calculateResistance(getCoilIndex());
    }
    // The integral of |Ju|^2 / (mean diagonal conductivity x fill ratio) over the coil;
    // a real scalar, the same on every process.
    static Value calculateResistance(int coilIndex);
};

class BackElectromotiveForceReport : public CoilReport
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.BackElectromotiveForceReport")
    BackElectromotiveForceReport(std::string const& name, int coilIndex);
    explicit BackElectromotiveForceReport(Properties const& properties);
    // d/dt of the flux linkage in a transient run, its phasor j omega Psi in a
    // time-harmonic one.
    Value evaluate() const override
    {
        requireSolution();
        return calculateBackElectromotiveForce(getCoilIndex());
    }
    static Value calculateBackElectromotiveForce(int coilIndex);
};

class MagneticFluxLinkageReport : public CoilReport
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.MagneticFluxLinkageReport")
    MagneticFluxLinkageReport(std::string name, int const& coilIndex);
    explicit MagneticFluxLinkageReport(Properties const& properties);
    // The integral of A . Ju of the time-domain model over the coil.
    Value evaluate() const override;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
