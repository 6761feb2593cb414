#pragma once
// What drives a coil: a prescribed terminal current, or a prescribed terminal voltage
// behind a series resistance. Each kind also keeps the complementary circuit quantity that
// the coil circuit computes and writes back (the voltage of a current-driven coil, the
// current of a voltage-driven one); the source engines read it live.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/Value.hpp"

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilExcitation : public SerializationTrait, public SerializableObject
{
  public:
    using SerializableObject::SerializableObject;
    ~CoilExcitation() override = default;

    virtual std::shared_ptr<mfem::Coefficient const> getExcitationCurrent(bool imag) const = 0;
    virtual std::shared_ptr<mfem::Coefficient const> getExcitationVoltage(bool imag) const = 0;
    virtual Value getCurrent() const = 0;
    virtual Value getVoltage() const = 0;
    virtual double getResistance() const = 0;
    // Zero of its kind for the computed quantity.
    virtual void reset() = 0;
    // The checks of the coil `coil` on its drive.
    virtual void validate(Validation& result, std::string_view coil) const = 0;
};

class CoilExcitationCurrent : public CoilExcitation
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.CoilExcitationCurrent")
    static constexpr auto Admits = admits(Range::finite("current"));
    explicit CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current);
    CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current,
                          std::shared_ptr<CffScalarVariableInputTrait> currentImag);
    // A record without its required current is refused.
    explicit CoilExcitationCurrent(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<mfem::Coefficient const> getExcitationCurrent(bool imag) const override;
    std::shared_ptr<mfem::Coefficient const> getExcitationVoltage(bool imag) const override;
    Value getCurrent() const override;
    Value getVoltage() const override { return voltage_; }
    double getResistance() const override { return 0.0; }
    void reset() override
    {
        voltage_.zero();
        piece_voltages_.clear();
    }
    void validate(Validation& result, std::string_view coil) const override;
    void setVoltage(Value const& voltage)
    {
        voltage_ = voltage;
        piece_voltages_.clear();
    }
    // The voltages of a coil's disjoint pieces (in series, each carrying the coil's current);
    // the coil's voltage is their sum. Without them, piece 0 holds the coil's whole voltage.
    Value getPieceVoltage(std::size_t piece) const;
    void setPieceVoltages(std::vector<Value> voltages);
    // The voltage of the piece that holds the cell, read from `groups` (one piece number per
    // cell) at every evaluation. It must not outlive the excitation.
    std::shared_ptr<mfem::Coefficient const> getPieceVoltageCoefficient(bool imag,
                                                                        std::shared_ptr<mfem::ParGridFunction> groups) const;

  private:
    std::shared_ptr<CffScalarVariableInputTrait> current_;
    std::shared_ptr<CffScalarVariableInputTrait> current_imag_;
    Value voltage_;
    std::vector<Value> piece_voltages_;
};

class CoilExcitationVoltage : public CoilExcitation
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.CoilExcitationVoltage")
    static constexpr auto Admits = admits(Range::finite("voltage"), Range::finite("resistance"));
    CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                          std::shared_ptr<CffScalarVariableInputTrait> resistance);
    CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                          std::shared_ptr<CffScalarVariableInputTrait> voltageImag,
                          std::shared_ptr<CffScalarVariableInputTrait> resistance);
    // A record without its required voltage or resistance is refused.
    explicit CoilExcitationVoltage(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<mfem::Coefficient const> getExcitationCurrent(bool imag) const override;
    std::shared_ptr<mfem::Coefficient const> getExcitationVoltage(bool imag) const override;
    Value getCurrent() const override { return current_; }
    Value getVoltage() const override;
    double getResistance() const override;
    void reset() override
    {
        current_.zero();
        piece_voltages_.clear();
    }
    void validate(Validation& result, std::string_view coil) const override;
    // The voltages of a solid coil's disjoint pieces in series, which share the drive voltage
    // and carry one current. Without them every piece holds the drive voltage, as the single
    // piece of a coil does.
    Value getPieceVoltage(std::size_t piece) const;
    void setPieceVoltages(std::vector<Value> voltages) { piece_voltages_ = std::move(voltages); }
    // The voltage of the piece that holds the cell, read from `groups` (one piece number per
    // cell) at every evaluation; the drive voltage while no piece has its own. It must not
    // outlive the excitation.
    std::shared_ptr<mfem::Coefficient const> getPieceVoltageCoefficient(bool imag,
                                                                        std::shared_ptr<mfem::ParGridFunction> groups) const;
    // For a coil without a circuit, whose terminals take the voltage itself: an error unless
    // the series resistance is the constant 0.
    void validateWithoutCircuit(Validation& result, std::string_view coil) const;
    void setCurrent(Value const& current) { current_ = current; }

  private:
    std::shared_ptr<CffScalarVariableInputTrait> voltage_;
    std::shared_ptr<CffScalarVariableInputTrait> voltage_imag_;
    std::shared_ptr<CffScalarVariableInputTrait> resistance_;
    Value current_;
    std::vector<Value> piece_voltages_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
