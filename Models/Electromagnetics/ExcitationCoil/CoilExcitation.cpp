/*
 * Turns a coil's drive into mfem coefficients for weak forms and into plain values, once for a
 * prescribed current and once for a prescribed voltage. A prescribed input hands out its own
 * engine, whereas the computed counterpart is read through engines that keep references to members
 * of the excitation, so a write-back shows at the next evaluation. The piece coefficients extend
 * this to coils of several disjoint pieces by looking up the cell's piece number in a field. A
 * drive without an imaginary input is real, and the counterpart starts as a zero of the same kind
 * as the drive.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Common/FieldModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

// One part of a stored circuit value, read at every evaluation so that it follows each
// write-back without being rebuilt. It must not outlive the excitation that holds the value.
class CffScalarReference : public ScalarEngine<CffScalarReference>
{
  public:
    CffScalarReference(Value const& value, bool imag) : value_(value), imag_(imag) {}
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
    {
        // A complex value yields the part asked for. A real value has no imaginary part, so 5.0
        // read with imag set gives 0, as does a value of another type.
        if (value_.getType() == ValueType::Complex)
            return imag_ ? value_.Complex().imag() : value_.Complex().real();
        if (value_.getType() == ValueType::Scalar && !imag_) return value_.Scalar();
        return 0.0;
    }

  private:
    Value const& value_;
    bool imag_;
};

// The input's value with no position: the inputs are functions of time only.
double evalConstant(CffScalarVariableInputTrait const& input)
{
    auto engine = input.getEngine();
    // The transformation is not attached to a cell, so this works only for inputs that ignore
    // their position.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    ip.Set(0.0, 0.0, 0.0, 0.0);
    return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip);
}

// The kind of the result follows the presence of the imaginary input, not its size: a real part of
// 3 with an imaginary input of 0 is the complex 3 + 0i, and without that input it is the real 3.
Value evalPhasor(std::shared_ptr<CffScalarVariableInputTrait> const& re,
                 std::shared_ptr<CffScalarVariableInputTrait> const& im)
{
    double const real = evalConstant(*re);
    if (!im) return Value(real);
    return Value::NewComplex(real, evalConstant(*im));
}

std::shared_ptr<mfem::Coefficient const> engineOrZero(std::shared_ptr<CffScalarVariableInputTrait> const& input)
{
    if (!input) return std::make_shared<CffConstantScalar::CffEngine>(0.0);
    return input->getEngine();
}

// A required input restored as null would leave the excitation unable to evaluate it.
void requireInput(std::shared_ptr<CffScalarVariableInputTrait> const& input, std::string_view owner,
                  std::string_view key)
{
    if (!input)
        throw std::runtime_error(std::format("{}: the saved record holds no \"{}\"; the excitation needs it.", owner, key));
}

Value zeroOfKind(bool complex) { return complex ? Value::NewComplex(0.0, 0.0) : Value(0.0); }

} // namespace

CoilExcitationCurrent::CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current)
    : current_(std::move(current)), voltage_(zeroOfKind(false))
{
    Admission admission(Admits, "CoilExcitationCurrent");
    admitConstant(admission, "current", current_);
}

// The kind of the voltage is read from the member current_imag_, as the parameter has been moved
// from and is null by then. This needs voltage_ to stay declared after current_imag_ in the class.
CoilExcitationCurrent::CoilExcitationCurrent(std::shared_ptr<CffScalarVariableInputTrait> current,
                                             std::shared_ptr<CffScalarVariableInputTrait> currentImag)
    : current_(std::move(current)), current_imag_(std::move(currentImag)), voltage_(zeroOfKind(current_imag_ != nullptr))
{
    Admission admission(Admits, "CoilExcitationCurrent");
    admitConstant(admission, "current", current_);
    admitConstant(admission, "current", current_imag_);
}

// Restores the inputs first, checks the required one, and then lets load fill the computed
// voltage. The imaginary input may stay null, which means a real current.
CoilExcitationCurrent::CoilExcitationCurrent(Properties const& properties)
{
    Serialization::restore(properties, current_, "ElectricCurrent");
    Serialization::restore(properties, current_imag_, "ElectricCurrentImag");
    requireInput(current_, "CoilExcitationCurrent", "ElectricCurrent");
    load(properties);
}

void CoilExcitationCurrent::load(Properties const& properties) { properties.load(voltage_, "Voltage"); }

// The keys must match those that the restoring constructor and load read. Piece voltages are not
// written, so a restored excitation gives piece 0 the whole voltage until setPieceVoltages is
// called.
void CoilExcitationCurrent::save(Properties& properties) const
{
    saveClassName(properties);
    Models::saveChild(properties, "ElectricCurrent", current_);
    Models::saveChild(properties, "ElectricCurrentImag", current_imag_);
    properties.save("Voltage", voltage_);
}

std::shared_ptr<mfem::Coefficient const> CoilExcitationCurrent::getExcitationCurrent(bool imag) const
{
    return imag ? engineOrZero(current_imag_) : current_->getEngine();
}

std::shared_ptr<mfem::Coefficient const> CoilExcitationCurrent::getExcitationVoltage(bool imag) const
{
    return std::make_shared<CffScalarReference>(voltage_, imag);
}

Value CoilExcitationCurrent::getCurrent() const { return evalPhasor(current_, current_imag_); }

// With pieces of 2 V and 3 V stored, piece 1 gives 3 V and piece 2 gives zero. With none stored,
// piece 0 gives the total and every other piece a zero of the same kind.
Value CoilExcitationCurrent::getPieceVoltage(std::size_t piece) const
{
    if (piece < piece_voltages_.size()) return piece_voltages_[piece];
    Value value = voltage_;
    if (!piece_voltages_.empty() || piece > 0) value.zero();
    return value;
}

void CoilExcitationCurrent::setPieceVoltages(std::vector<Value> voltages)
{
    if (voltages.empty()) throw std::invalid_argument("CoilExcitationCurrent::setPieceVoltages: no piece given.");
    // Starting from the first entry rather than from a zero needs no guess at the kind of the sum.
    // Pieces of 2 V and 3 V leave the coil's voltage at 5 V.
    Value total = voltages.front();
    for (std::size_t k = 1; k < voltages.size(); ++k) total += voltages[k];
    voltage_ = total;
    // Moved last, because the sum above still reads the argument. The member vector itself stays
    // in place, so coefficients that refer to it see the new entries.
    piece_voltages_ = std::move(voltages);
}

namespace {

// Reads a current-driven coil's voltage piece by piece. The list and the total are held by
// reference, so entries may be replaced or cleared between evaluations; the piece field is shared
// and stays alive with the coefficient.
class CffPieceVoltage : public ScalarEngine<CffPieceVoltage>
{
  public:
    CffPieceVoltage(std::vector<Value> const& pieces, Value const& total,
                    std::shared_ptr<mfem::ParGridFunction> groups, bool imag)
        : pieces_(pieces), total_(total), groups_(std::move(groups)), imag_(imag)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        Value const* value = &total_;
        // Only a cell has a piece; anything else reads the coil's voltage.
        bool const cell = T.ElementType == mfem::ElementTransformation::ELEMENT && T.ElementNo >= 0 &&
                          T.ElementNo < groups_->Size();
        double const piece = cell ? (*groups_)(T.ElementNo) : 0.0;
        if (cell && !pieces_.empty())
        {
            // Checked before the cast, since converting a negative or too large double to an index
            // is undefined. The negated comparison also turns away NaN. With two entries, piece 1
            // reads the second, while pieces -1 and 2 give 0.
            if (!(piece >= 0.0) || piece >= static_cast<double>(pieces_.size())) return 0.0;
            value = &pieces_[static_cast<std::size_t>(piece)];
        }
        else if (piece > 0.0)
            return 0.0;
        if (value->getType() == ValueType::Complex) return imag_ ? value->Complex().imag() : value->Complex().real();
        if (value->getType() == ValueType::Scalar && !imag_) return value->Scalar();
        return 0.0;
    }

  private:
    std::vector<Value> const& pieces_;
    Value const& total_;
    std::shared_ptr<mfem::ParGridFunction> groups_;
    bool imag_;
};

} // namespace

std::shared_ptr<mfem::Coefficient const> CoilExcitationCurrent::getPieceVoltageCoefficient(
    bool imag, std::shared_ptr<mfem::ParGridFunction> groups) const
{
    return std::make_shared<CffPieceVoltage>(piece_voltages_, voltage_, std::move(groups), imag);
}

Value CoilExcitationVoltage::getPieceVoltage(std::size_t piece) const
{
    if (piece < piece_voltages_.size()) return piece_voltages_[piece];
    return getVoltage();
}

namespace {

// The voltage-driven counterpart. While the list is empty it passes the evaluation on to the
// drive's own engine, so a drive that varies in time is followed.
class CffSeriesPieceVoltage : public ScalarEngine<CffSeriesPieceVoltage>
{
  public:
    CffSeriesPieceVoltage(std::vector<Value> const& pieces, std::shared_ptr<mfem::Coefficient const> drive,
                          std::shared_ptr<mfem::ParGridFunction> groups, bool imag)
        : pieces_(pieces), drive_(std::move(drive)), groups_(std::move(groups)), imag_(imag)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        bool const cell = T.ElementType == mfem::ElementTransformation::ELEMENT && T.ElementNo >= 0 &&
                          T.ElementNo < groups_->Size();
        // Here every cell reads the drive while no entries exist, whatever its piece number, since
        // all pieces then hold the same voltage.
        if (pieces_.empty() || !cell) return const_cast<mfem::Coefficient&>(*drive_).Eval(T, ip);
        double const piece = (*groups_)(T.ElementNo);
        // Once entries exist, a cell whose piece has none gets 0 and not the drive voltage.
        if (!(piece >= 0.0) || piece >= static_cast<double>(pieces_.size())) return 0.0;
        Value const& value = pieces_[static_cast<std::size_t>(piece)];
        if (value.getType() == ValueType::Complex) return imag_ ? value.Complex().imag() : value.Complex().real();
        if (value.getType() == ValueType::Scalar && !imag_) return value.Scalar();
        return 0.0;
    }

  private:
    std::vector<Value> const& pieces_;
    std::shared_ptr<mfem::Coefficient const> drive_;
    std::shared_ptr<mfem::ParGridFunction> groups_;
    bool imag_;
};

} // namespace

std::shared_ptr<mfem::Coefficient const> CoilExcitationVoltage::getPieceVoltageCoefficient(
    bool imag, std::shared_ptr<mfem::ParGridFunction> groups) const
{
    return std::make_shared<CffSeriesPieceVoltage>(piece_voltages_, getExcitationVoltage(imag), std::move(groups),
                                                   imag);
}

void CoilExcitationCurrent::validate(Validation& result, std::string_view coil) const
{
    auto const owner = std::format("Coil '{}'", coil);
    Validators::checkInput(result, owner, "current", current_, Admitted::Finite);
    Validators::checkInput(result, owner, "imaginary part of the current", current_imag_, Admitted::Finite);
}

void CoilExcitationVoltage::validate(Validation& result, std::string_view coil) const
{
    auto const owner = std::format("Coil '{}'", coil);
    Validators::checkInput(result, owner, "voltage", voltage_, Admitted::Finite);
    Validators::checkInput(result, owner, "imaginary part of the voltage", voltage_imag_, Admitted::Finite);
    Validators::checkInput(result, owner, "series resistance", resistance_, rangeOf(Admits, "resistance"));
}

void CoilExcitationVoltage::validateWithoutCircuit(Validation& result, std::string_view coil) const
{
    // Only an input that exposes its constant numbers can be shown to be 0; one that varies is
    // refused even if it evaluates to 0 at the moment. A null resistance adds no error here.
    auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(resistance_.get());
    if (!resistance_ || (constant && std::ranges::all_of(constant->heldNumbers(), [](double r) { return r == 0.0; })))
        return;
    // The number is quoted only when there is exactly one: a constant 0.5 reads as "of 0.5 ohm",
    // and an empty text selects the wording "that varies".
    std::string const value =
        constant && constant->heldNumbers().size() == 1 ? std::format("{} ohm", constant->heldNumbers().front()) : "";
    result.addError(std::format(
        "Coil '{}' is solid and driven by a voltage behind a series resistance{}{}, but a solid coil has no circuit "
        "for the resistance to act in: its voltage lies across its terminals. Give the series resistance 0 and the "
        "voltage across the coil's terminals, or drive the coil with a CoilExcitationCurrent.",
        coil, value.empty() ? " that varies" : " of ", value));
}

CoilExcitationVoltage::CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                                             std::shared_ptr<CffScalarVariableInputTrait> resistance)
    : voltage_(std::move(voltage)), resistance_(std::move(resistance)), current_(zeroOfKind(false))
{
    Admission admission(Admits, "CoilExcitationVoltage");
    admitConstant(admission, "voltage", voltage_);
    admitConstant(admission, "resistance", resistance_);
}

// As with the current drive, the kind is read from the member after the move, so current_ must
// stay declared after voltage_imag_. A null voltageImag gives a real current.
CoilExcitationVoltage::CoilExcitationVoltage(std::shared_ptr<CffScalarVariableInputTrait> voltage,
                                             std::shared_ptr<CffScalarVariableInputTrait> voltageImag,
                                             std::shared_ptr<CffScalarVariableInputTrait> resistance)
    : voltage_(std::move(voltage)), voltage_imag_(std::move(voltageImag)), resistance_(std::move(resistance)),
      current_(zeroOfKind(voltage_imag_ != nullptr))
{
    Admission admission(Admits, "CoilExcitationVoltage");
    admitConstant(admission, "voltage", voltage_);
    admitConstant(admission, "voltage", voltage_imag_);
    admitConstant(admission, "resistance", resistance_);
}

// Voltage and resistance are both required, since getVoltage and getResistance dereference them
// without a test; only the imaginary part may be absent.
CoilExcitationVoltage::CoilExcitationVoltage(Properties const& properties)
{
    Serialization::restore(properties, voltage_, "Voltage");
    Serialization::restore(properties, voltage_imag_, "VoltageImag");
    Serialization::restore(properties, resistance_, "Resistance");
    requireInput(voltage_, "CoilExcitationVoltage", "Voltage");
    requireInput(resistance_, "CoilExcitationVoltage", "Resistance");
    load(properties);
}

void CoilExcitationVoltage::load(Properties const& properties) { properties.load(current_, "Current"); }

void CoilExcitationVoltage::save(Properties& properties) const
{
    saveClassName(properties);
    Models::saveChild(properties, "Voltage", voltage_);
    Models::saveChild(properties, "VoltageImag", voltage_imag_);
    Models::saveChild(properties, "Resistance", resistance_);
    properties.save("Current", current_);
}

std::shared_ptr<mfem::Coefficient const> CoilExcitationVoltage::getExcitationCurrent(bool imag) const
{
    return std::make_shared<CffScalarReference>(current_, imag);
}

std::shared_ptr<mfem::Coefficient const> CoilExcitationVoltage::getExcitationVoltage(bool imag) const
{
    return imag ? engineOrZero(voltage_imag_) : voltage_->getEngine();
}

Value CoilExcitationVoltage::getVoltage() const { return evalPhasor(voltage_, voltage_imag_); }

double CoilExcitationVoltage::getResistance() const { return evalConstant(*resistance_); }

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::CoilExcitationCurrent)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::CoilExcitationVoltage)
