/*
 * Provides scalar, vector and matrix coefficients that are constant in space, each handing out
 * engines built from its stored value. The scalar can change after engines were given out, so it
 * keeps weak references to them and setValue passes the new number on; the vector and matrix keep
 * no such list. Values given to the constructors pass an admission check, and load and save
 * exchange them with a record under fixed keys.
 */
#include "Base/Coefficients/CffConstant.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>

namespace vornel {

namespace {
// Row letter first: "XY" is row 0, column 1.
constexpr std::array<std::string_view, 9> matrixKeys{"XX", "XY", "XZ", "YX", "YY", "YZ", "ZX", "ZY", "ZZ"};
} // namespace

// ---- scalar
CffConstantScalar::CffConstantScalar(double value) : value_(admitted(Admits, ClassKey, "value", value)) {}

CffConstantScalar::CffConstantScalar(Properties const& properties)
    : CffScalarVariableInputTrait(properties)
{
    load(properties);
}

std::string_view CffConstantScalar::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Scalar> CffConstantScalar::getEngine() const
{
    // A caller may ask for an engine at every step and let it go: the released ones are
    // dropped whenever the list has doubled, so it stays within twice the engines alive.
    // (A weak reference also holds the memory of an engine made together with its count.)
    if (engines_.size() >= prune_at_)
    {
        std::erase_if(engines_, [](std::weak_ptr<CffEngine> const& e) { return e.expired(); });
        // With 50 engines left alive the next clean-up waits until the list holds 100, unless
        // minimumPruneAt is larger. The cost of scanning is thus spread over many calls, and the
        // lower bound avoids a scan at nearly every call while few engines live.
        prune_at_ = std::max<std::size_t>(minimumPruneAt, 2 * engines_.size());
    }
    auto engine = std::make_shared<CffEngine>(value_);
    // Held weakly, so the list does not prolong an engine's life; its users own it.
    engines_.push_back(engine);
    return engine;
}

// The value is admitted before it is stored or passed on, so the engines receive the same checked
// number that later engines start from.
void CffConstantScalar::setValue(double value)
{
    value_ = admitted(Admits, ClassKey, "value", value);
    std::erase_if(engines_, [](std::weak_ptr<CffEngine> const& e) { return e.expired(); });
    for (auto const& weak : engines_)
        if (auto engine = weak.lock()) engine->setValue(value);
}

// Sets the stored value alone; engines already handed out are updated through setValue.
void CffConstantScalar::load(Properties const& properties) { properties.load(value_, "Value"); }

void CffConstantScalar::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Value", value_);
}

// ---- vector
CffConstantVector::CffConstantVector(double x, double y, double z)
    : value_(x, y, z)
{
    Admission(Admits, std::string(ClassKey)).number("x", x).number("y", y).number("z", z);
}

CffConstantVector::CffConstantVector(FixedVector const& value) : value_(value)
{
    // The components are repacked into an array for the check, which treats them as one argument
    // named "vec".
    Admission(Admits, std::string(ClassKey)).vector("vec", std::array{value(0), value(1), value(2)});
}

CffConstantVector::CffConstantVector(Properties const& properties)
    : CffVectorVariableInputTrait(properties)
{
    load(properties);
}

CffConstantVector::CffConstantVector(CffConstantVector const& other)
    : value_(other.value_)
{
}

std::string_view CffConstantVector::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Vector> CffConstantVector::getEngine() const
{
    return std::make_shared<CffEngine>(value_);
}

void CffConstantVector::load(Properties const& properties)
{
    properties.load(value_(0), "X");
    properties.load(value_(1), "Y");
    properties.load(value_(2), "Z");
}

void CffConstantVector::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("X", value_(0));
    properties.save("Y", value_(1));
    properties.save("Z", value_(2));
}

// ---- matrix
CffConstantMatrix::CffConstantMatrix(double xx, double yy, double zz, double xy, double xz, double yz)
{
    // The arguments come with the diagonal first, then xy, xz and yz; mixing up this order with
    // the row order of matrixKeys would swap entries without an error.
    Admission(Admits, std::string(ClassKey))
        .number("xx", xx)
        .number("yy", yy)
        .number("zz", zz)
        .number("xy", xy)
        .number("xz", xz)
        .number("yz", yz);
    value_(0, 0) = xx;
    value_(1, 1) = yy;
    value_(2, 2) = zz;
    // Each off-diagonal argument fills both mirrored places, so this constructor always makes a
    // symmetric matrix.
    value_(0, 1) = value_(1, 0) = xy;
    value_(0, 2) = value_(2, 0) = xz;
    value_(1, 2) = value_(2, 1) = yz;
}

// Takes all nine entries as given, so the matrix need not be symmetric. The check runs once per
// row, under the same argument name.
CffConstantMatrix::CffConstantMatrix(FixedMatrix const& value) : value_(value)
{
    for (int i = 0; i < 3; ++i)
        Admission(Admits, std::string(ClassKey)).vector("value", std::array{value(i, 0), value(i, 1), value(i, 2)});
}

CffConstantMatrix::CffConstantMatrix(Properties const& properties) : SerializableObject(properties)
{
    load(properties);
}

std::string_view CffConstantMatrix::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Matrix> CffConstantMatrix::getEngine() const
{
    return std::make_shared<CffEngine>(value_);
}

void CffConstantMatrix::load(Properties const& properties)
{
    // The flat index gives row k / 3 and column k % 3: k = 5 is row 1, column 2, which matches
    // "YZ". Reordering matrixKeys would therefore move entries to other places.
    for (std::size_t k = 0; k < matrixKeys.size(); ++k)
        properties.load(value_(static_cast<int>(k / 3), static_cast<int>(k % 3)), matrixKeys[k]);
}

void CffConstantMatrix::save(Properties& properties) const
{
    saveClassName(properties);
    // All nine entries are written, even for a symmetric matrix, so one record format serves both
    // constructors.
    for (std::size_t k = 0; k < matrixKeys.size(); ++k)
        properties.save(matrixKeys[k], value_(static_cast<int>(k / 3), static_cast<int>(k % 3)));
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CffConstantScalar)
VORNEL_REGISTER_CLASS(vornel::CffConstantVector)
VORNEL_REGISTER_CLASS(vornel::CffConstantMatrix)
