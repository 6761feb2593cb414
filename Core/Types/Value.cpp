/*
 * Keeps a real or complex scalar, 3-vector or matrix in one variant beside a type code and a
 * status, and carries it through arithmetic, sums over processes and saved records. Scaling,
 * zeroing and the reductions see the content as a flat run of doubles through one visitor, whose
 * fixed order pairs the numbers packed into a buffer with those read back. Arithmetic and the
 * typed accessors throw unless the status is Valid; `zero` restores that status, while the two
 * collective calls may turn it into Error. Records are written by `save` and read by `load`, and
 * the JSON functions go through the same pair.
 */
#include "Core/Types/Value.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Types/FixedMatrix.hpp"

#include <climits>
#include <cstdint>
#include <format>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornel {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the right one for the held
// alternative by overload resolution.
template <typename... F>
struct Overloaded : F...
{
    using F::operator()...;
};

// Applies `f` to every real number of the content: the parts of complex numbers and the
// entries of both parts of a complex matrix included.
template <typename F>
void forEachNumber(Value::Content& content, F&& f)
{
    // Runs through the storage itself, which this library keeps column by column, unlike the
    // row-major arrays of a saved record. That does no harm where one walk packs and the same walk
    // unpacks.
    auto matrix = [&](mfem::DenseMatrix& m) {
        double* data = m.Data();
        for (int k = 0, n = m.Height() * m.Width(); k < n; ++k) f(data[k]);
    };
    std::visit(Overloaded{
                   [&](double& d) { f(d); },
                   [&](FixedVector& v) {
                       for (int i = 0; i < 3; ++i) f(v(i));
                   },
                   [&](mfem::DenseMatrix& m) { matrix(m); },
                   [&](std::complex<double>& c) {
                       // The standard lets a std::complex<double> be read and written as an array
                       // of two doubles, real part first.
                       auto* parts = reinterpret_cast<double*>(&c);
                       f(parts[0]);
                       f(parts[1]);
                   },
                   [&](ComplexFixedVector& v) {
                       // Three complex numbers seen as six doubles, each real part followed by its
                       // imaginary part.
                       auto* parts = reinterpret_cast<double*>(v.GetData());
                       for (int k = 0; k < 6; ++k) f(parts[k]);
                   },
                   [&](ComplexMatrix& m) {
                       matrix(m.real());
                       matrix(m.imag());
                   },
               },
               content);
}

// Flattens by rows whatever the storage order of the matrix: entry (i, j) lands at i * Cols + j,
// where `loadMatrix` looks for it. A 2 by 3 matrix puts (1, 0) at place 3.
std::vector<double> rowMajor(mfem::DenseMatrix const& m)
{
    std::vector<double> data;
    data.reserve(static_cast<std::size_t>(m.Height()) * m.Width());
    for (int i = 0; i < m.Height(); ++i)
        for (int j = 0; j < m.Width(); ++j) data.push_back(m(i, j));
    return data;
}

// Reads "Rows", "Cols" and a row-major array under `key`.
mfem::DenseMatrix loadMatrix(Properties const& properties, std::string_view key)
{
    // Read as 64-bit numbers, so that a negative or oversized dimension reaches the check below as
    // it stands in the record.
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<double> data;
    properties.load(rows, "Rows");
    properties.load(cols, "Cols");
    properties.load(data, key);
    // Bounding both by INT_MAX keeps the product exact and within the library's int sizes.
    if (rows < 0 || cols < 0 || rows > INT_MAX || cols > INT_MAX ||
        static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) != data.size())
        throw RecordError("Tensor data size does not match Rows*Cols.");
    // Both dimensions fit an int from here on. A record of 0 by 5 with an empty array passes the
    // check and gives a matrix without entries.
    mfem::DenseMatrix m(static_cast<int>(rows), static_cast<int>(cols));
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) m(i, j) = data[static_cast<std::size_t>(i) * cols + j];
    return m;
}

// Refuses an array of other than three entries; the caller supplies the message, so that the
// refusal names the kind of vector being read.
std::vector<double> loadThree(Properties const& properties, std::string_view key, char const* message)
{
    std::vector<double> data;
    properties.load(data, key);
    if (data.size() != 3) throw RecordError(message);
    return data;
}

// Compares the two dimensions and not the entry count: a 2 by 3 and a 3 by 2 matrix both hold six
// numbers but cannot be added.
bool sameShape(mfem::DenseMatrix const& a, mfem::DenseMatrix const& b)
{
    return a.Height() == b.Height() && a.Width() == b.Width();
}

} // namespace

// Each of these constructors sets the type code that belongs to the alternative it stores. The
// accessors, `save` and `operator+=` rest on that pairing: they look at the code and then take the
// content for granted.
Value::Value(double value, ValueStatus status) : content_(value), type_(ValueType::Scalar), status_(status) {}
Value::Value(FixedVector value, ValueStatus status)
    : content_(std::in_place_type<FixedVector>, value), type_(ValueType::Vector), status_(status)
{
}
Value::Value(mfem::DenseMatrix value, ValueStatus status)
    : content_(std::in_place_type<mfem::DenseMatrix>, value), type_(ValueType::Tensor), status_(status)
{
}
Value::Value(std::complex<double> value, ValueStatus status)
    : content_(value), type_(ValueType::Complex), status_(status)
{
}
Value::Value(ComplexFixedVector value, ValueStatus status)
    : content_(value), type_(ValueType::ComplexVector), status_(status)
{
}
Value::Value(ComplexMatrix value, ValueStatus status)
    : content_(std::move(value)), type_(ValueType::ComplexTensor), status_(status)
{
}

// Short forms for a value known to be good: they delegate with the status Valid.
Value::Value(double value) : Value(value, ValueStatus::Valid) {}
Value::Value(FixedVector const& value) : Value(value, ValueStatus::Valid) {}
Value::Value(mfem::DenseMatrix value) : Value(std::move(value), ValueStatus::Valid) {}
Value::Value(std::complex<double> value) : Value(value, ValueStatus::Valid) {}
Value::Value(ComplexFixedVector const& value) : Value(value, ValueStatus::Valid) {}
Value::Value(ComplexMatrix const& value) : Value(value, ValueStatus::Valid) {}

Value Value::NewComplex(double real, double imag)
{
    return Value(std::complex<double>(real, imag));
}

// Looks at the status and not at the type. A default-constructed value is Unassigned and throws,
// but one loaded from a record with Type 0 and no Status is Valid and returns the placeholder 0.0.
Value::Content const& Value::getValue() const
{
    if (status_ != ValueStatus::Valid) throw std::runtime_error("Value status error.");
    return content_;
}

// Like the five accessors after it, checks the code before std::get, so that a wrong kind is
// reported in plain words and not as a bad variant access. The reference points into this value,
// so it must not outlive it or a change of its content.
double const& Value::Scalar() const
{
    if (type_ != ValueType::Scalar || status_ != ValueStatus::Valid)
        throw std::runtime_error("Value is not a scalar or represents an error.");
    return std::get<double>(content_);
}

FixedVector const& Value::Vector() const
{
    if (type_ != ValueType::Vector || status_ != ValueStatus::Valid)
        throw std::runtime_error("Value is not a vector or represents an error.");
    return std::get<FixedVector>(content_);
}

mfem::DenseMatrix const& Value::Tensor() const
{
    if (type_ != ValueType::Tensor || status_ != ValueStatus::Valid)
        throw std::runtime_error("Value is not a tensor or represents an error.");
    return std::get<mfem::DenseMatrix>(content_);
}

std::complex<double> const& Value::Complex() const
{
    if (type_ != ValueType::Complex || status_ != ValueStatus::Valid)
        throw std::runtime_error("Value is not a complex scalar or represents an error.");
    return std::get<std::complex<double>>(content_);
}

ComplexMatrix const& Value::ComplexTensor() const
{
    if (type_ != ValueType::ComplexTensor || status_ != ValueStatus::Valid)
        throw std::runtime_error("Value is not a complex matrix or represents an error.");
    return std::get<ComplexMatrix>(content_);
}

ComplexFixedVector const& Value::ComplexVector() const
{
    if (type_ != ValueType::ComplexVector || status_ != ValueStatus::Valid)
        throw std::runtime_error("Value is not a complex vector or represents an error.");
    return std::get<ComplexFixedVector>(content_);
}

// Makes a value ready to be accumulated into, also after a failed `collect`, which leaves content
// and type in place. An Undefined value is refused because it has no kind or shape to keep.
void Value::zero()
{
    if (type_ == ValueType::Undefined)
        throw std::runtime_error("Value::zero(): cannot zero a Value with Undefined type.");
    forEachNumber(content_, [](double& d) { d = 0.0; });
    status_ = ValueStatus::Valid;
}

// Takes the maximum of a 0 or 1 flag over the processes, so one process without a valid value
// gives 1 everywhere and all return the same answer. Processes that hold a valid value must call
// it too, or the reduction does not complete. A Valid status with an Undefined type counts as
// invalid.
bool Value::agreeOnStatus()
{
    int anyInvalid = isValid() ? 0 : 1;
    Parallel::GlobalMax(anyInvalid);
    if (anyInvalid != 0) status_ = ValueStatus::Error;
    return anyInvalid == 0;
}

// Sums a header and the fixed-size content in one reduction, judges the header, and then either
// writes the sums back or marks an error. A process without a valid value must still call it: it
// reports itself through the first slot.
void Value::collect()
{
    // One sum settles, together with the content of every fixed-size kind, both whether
    // every process holds a valid value and whether all of them hold the same kind and
    // shape of content: a code agrees everywhere exactly when n * sum(code^2) equals
    // sum(code)^2, which small integers give exactly in doubles. Only matrices, whose size
    // is known once the shapes agree, need a second reduction. Summing contents that do not
    // match would pair unrelated numbers, or leave the processes in sums of different
    // lengths that never complete.
    int rows = 0;
    // Both stay 0 for the fixed-size kinds, whose type code alone settles the shape.
    int cols = 0;
    if (auto const* m = std::get_if<mfem::DenseMatrix>(&content_))
    {
        rows = m->Height();
        cols = m->Width();
    }
    else if (auto const* c = std::get_if<ComplexMatrix>(&content_))
    {
        rows = c->NumRows();
        cols = c->NumCols();
    }
    bool const matrix = std::holds_alternative<mfem::DenseMatrix>(content_) ||
                        std::holds_alternative<ComplexMatrix>(content_);
    auto const type = static_cast<double>(type_);
    constexpr int header = 7;
    // The complex 3-vector fills all six slots; a shorter content leaves the zeros of the
    // initialiser in the rest.
    constexpr int largestFixed = 6;
    // Slot 0 counts the processes without a valid value; slots 1 and 2 hold the type code and its
    // square, 3 and 4 the rows, 5 and 6 the columns, and the content starts at slot 7.
    double buffer[header + largestFixed] = {isValid() ? 0.0 : 1.0, type, type * type, double(rows),
                                            double(rows) * rows, double(cols), double(cols) * cols};
    if (!matrix)
    {
        int k = header;
        forEachNumber(content_, [&](double& x) { buffer[k++] = x; });
    }
    // The length is the same on every process whatever it holds, so the reduction completes even
    // when the kinds differ.
    Parallel::AllReduce(buffer, header + largestFixed);
    double const n = Parallel::GetNumProcesses();
    // With codes 1 and 3 on two processes the sums are 4 and 10, and 2 * 10 differs from 4 * 4.
    // With 3 on both they are 6 and 18, and 2 * 18 equals 6 * 6.
    auto agrees = [&](int at) { return n * buffer[at + 1] == buffer[at] * buffer[at]; };
    // Every process judges the same reduced numbers, so all leave here together and none enters
    // the matrix reduction alone.
    if (buffer[0] != 0.0 || !agrees(1) || !agrees(3) || !agrees(5))
    {
        status_ = ValueStatus::Error;
        return;
    }
    if (!matrix)
    {
        int k = header;
        forEachNumber(content_, [&](double& x) { x = buffer[k++]; });
        return;
    }
    // Collected in one array, so that both parts of a complex matrix travel in one reduction.
    std::vector<double> numbers;
    forEachNumber(content_, [&](double& x) { numbers.push_back(x); });
    // The shapes agree by now, so an empty matrix is empty on every process and all of them skip
    // this call together.
    if (!numbers.empty()) Parallel::AllReduce(numbers.data(), static_cast<int>(numbers.size()));
    std::size_t k = 0;
    forEachNumber(content_, [&](double& x) { x = numbers[k++]; });
}

// Reads type, status and content into locals and commits them at the end, so a refused record
// leaves this value as it was.
void Value::load(Properties const& properties)
{
    std::int64_t type = 0;
    properties.load(type, "Type");
    // A value the record cannot hold is the record's fault: refused as a record is, naming
    // where it lies, and the whole load with it.
    if (type < 0 || type > 6) throw RecordError(std::format("Value::load: invalid Type {}.", type));
    std::int64_t status = 0;
    // A record without a status is taken as Valid, which is code 0.
    if (properties.hasKey("Status")) properties.load(status, "Status");
    if (status < 0 || status > 2) throw RecordError(std::format("Value::load: invalid Status {}.", status));

    Content content{0.0};
    // The range check above makes this cast give one of the named codes. The content already holds
    // 0.0, which is what an Undefined value keeps.
    switch (static_cast<ValueType>(type))
    {
        case ValueType::Undefined:
            break;
        case ValueType::Scalar:
        {
            double d = 0.0;
            properties.load(d, "Value");
            content = d;
            break;
        }
        case ValueType::Vector:
        {
            auto v = loadThree(properties, "Value", "Vector data size does not match FixedVector size.");
            content.emplace<FixedVector>(v[0], v[1], v[2]);
            break;
        }
        case ValueType::Tensor:
            content.emplace<mfem::DenseMatrix>(loadMatrix(properties, "Data"));
            break;
        case ValueType::Complex:
        {
            double re = 0.0, im = 0.0;
            properties.load(re, "Real");
            properties.load(im, "Imag");
            content = std::complex<double>(re, im);
            break;
        }
        case ValueType::ComplexTensor:
            // Both calls read the same Rows and Cols, so the two parts come out with one shape.
            content.emplace<ComplexMatrix>(loadMatrix(properties, "Real"), loadMatrix(properties, "Imag"));
            break;
        case ValueType::ComplexVector:
        {
            char const* message = "Complex vector data size does not match ComplexFixedVector size.";
            auto re = loadThree(properties, "Real", message);
            auto im = loadThree(properties, "Imag", message);
            content.emplace<ComplexFixedVector>(std::complex<double>(re[0], im[0]), std::complex<double>(re[1], im[1]),
                                                std::complex<double>(re[2], im[2]));
            break;
        }
    }
    content_ = std::move(content);
    type_ = static_cast<ValueType>(type);
    status_ = static_cast<ValueStatus>(status);
}

// Writes the numbers under keys that depend on the type code, then the code and the status. The
// status is not checked, so an Error or Unassigned value can be saved and comes back as such.
void Value::save(Properties& properties) const
{
    auto saveMatrixShape = [&](mfem::DenseMatrix const& m) {
        properties.save("Rows", nlohmann::json(static_cast<std::int64_t>(m.Height())));
        properties.save("Cols", nlohmann::json(static_cast<std::int64_t>(m.Width())));
    };
    // Goes by the code and not by the held alternative: an Undefined value holds a double too, but
    // writes no number.
    switch (type_)
    {
        case ValueType::Undefined:
            break;
        case ValueType::Scalar:
            properties.save("Value", std::get<double>(content_));
            break;
        case ValueType::Vector:
        {
            auto const& v = std::get<FixedVector>(content_);
            properties.save("Value", nlohmann::json::array({v(0), v(1), v(2)}));
            break;
        }
        case ValueType::Tensor:
        {
            auto const& m = std::get<mfem::DenseMatrix>(content_);
            saveMatrixShape(m);
            properties.save("Data", rowMajor(m));
            break;
        }
        case ValueType::Complex:
        {
            auto const& c = std::get<std::complex<double>>(content_);
            properties.save("Real", c.real());
            properties.save("Imag", c.imag());
            break;
        }
        case ValueType::ComplexTensor:
        {
            auto const& m = std::get<ComplexMatrix>(content_);
            // Written once for both parts; on loading, the array of each part is checked against
            // it.
            saveMatrixShape(m.real());
            properties.save("Real", rowMajor(m.real()));
            properties.save("Imag", rowMajor(m.imag()));
            break;
        }
        case ValueType::ComplexVector:
        {
            auto const& v = std::get<ComplexFixedVector>(content_);
            properties.save("Real", nlohmann::json::array({v(0).real(), v(1).real(), v(2).real()}));
            properties.save("Imag", nlohmann::json::array({v(0).imag(), v(1).imag(), v(2).imag()}));
            break;
        }
    }
    properties.save("Type", nlohmann::json(static_cast<unsigned>(type_)));
    properties.save("Status", nlohmann::json(static_cast<unsigned>(status_)));
}

// Scales a copy. A real factor multiplies real and imaginary parts alike, so one walk over the
// doubles serves all kinds.
Value operator*(Value const& value, double factor)
{
    if (value.status_ != ValueStatus::Valid) throw std::runtime_error("Value::operator*: operand status is not OK.");
    Value result = value;
    forEachNumber(result.content_, [factor](double& d) { d *= factor; });
    return result;
}

// Checks status, type and shape in that order before it writes, so a refused addition leaves
// `left` unchanged.
Value& operator+=(Value& left, Value const& right)
{
    if (left.status_ != ValueStatus::Valid || right.status_ != ValueStatus::Valid)
        throw std::runtime_error("Value::operator+=: operand status is not OK.");
    if (left.type_ != right.type_) throw std::runtime_error("Value::operator+=: operand types do not match.");

    auto shapeError = [](mfem::DenseMatrix const& l, mfem::DenseMatrix const& r) {
        return std::runtime_error(std::format("Value::operator+=: cannot add a {} by {} matrix to a {} by {} matrix.",
                                              r.Height(), r.Width(), l.Height(), l.Width()));
    };
    // The visitor must accept all 36 pairs of alternatives: six lambdas do the additions, and the
    // generic one takes the pairs of unlike kinds.
    std::visit(Overloaded{
                   [](double& l, double r) { l += r; },
                   [](FixedVector& l, FixedVector const& r) {
                       for (int i = 0; i < 3; ++i) l(i) += r(i);
                   },
                   [&](mfem::DenseMatrix& l, mfem::DenseMatrix const& r) {
                       if (!sameShape(l, r)) throw shapeError(l, r);
                       l += r;
                   },
                   [](std::complex<double>& l, std::complex<double> r) { l += r; },
                   [](ComplexFixedVector& l, ComplexFixedVector const& r) { l += r; },
                   [&](ComplexMatrix& l, ComplexMatrix const& r) {
                       if (!sameShape(l.real(), r.real())) throw shapeError(l.real(), r.real());
                       l += r;
                   },
                   // Equal type codes always hold the same alternative.
                   [](auto&, auto const&) {},
               },
               left.content_, right.content_);
    return left;
}

// Takes the left operand by value: that copy becomes the sum, and the refusals are those of
// `operator+=`.
Value operator+(Value left, Value const& right)
{
    left += right;
    return left;
}

Value& operator/=(Value& value, double divisor)
{
    if (value.status_ != ValueStatus::Valid) throw std::runtime_error("Value::operator/=: operand status is not OK.");
    // Refuses zero of either sign and nothing else; a very small divisor passes and may give
    // infinities.
    if (divisor == 0.0) throw std::invalid_argument("Value::operator/=: division by zero.");
    if (auto* m = std::get_if<ComplexMatrix>(&value.content_))
        *m /= divisor;
    else
        forEachNumber(value.content_, [divisor](double& d) { d /= divisor; });
    return value;
}

// Goes through a properties record, so that the JSON has the same keys as a saved value.
nlohmann::json valueToJson(Value const& value)
{
    Properties record;
    value.save(record);
    return record.getJson();
}

// Throws what `load` throws on a type, status or size it refuses.
Value valueFromJson(nlohmann::json const& json)
{
    Value value;
    value.load(Properties(json));
    return value;
}

// Prints a word in place of the content when there is no valid value. An Undefined type with a
// Valid status prints as unassigned, since `isValid` refuses it.
std::ostream& operator<<(std::ostream& os, Value const& value)
{
    if (value.getStatus() == ValueStatus::Error) return os << "Value error";
    if (!value.isValid()) return os << "Value unassigned";
    std::visit([&os](auto const& content) { os << content; }, value.getValue());
    return os;
}

} // namespace vornel
