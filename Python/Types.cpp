// Bindings of the value types: small fixed vectors and matrices, dense and complex
// matrices and two-dimensional tables. All cross by copy.
#include "Core/Types/ComplexFixedVector.hpp"
#include "Core/Types/ComplexMatrix.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Core/Types/Table2D.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/array.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <format>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

using Complex = std::complex<double>;

// Shared by the subscripts of both vector types, each passing its own message. nanobind turns
// std::out_of_range into Python's IndexError, which is also what ends a loop over an object that
// is iterated through __getitem__: indices 0, 1 and 2 give values and 3 stops the loop.
template <typename V>
auto component(V const& vector, std::size_t index, char const* outOfRange)
{
    if (index >= 3) throw std::out_of_range(outOfRange);
    // The cast cannot change the value, since the check above leaves only 0, 1 and 2.
    return vector[static_cast<int>(index)];
}

// Leaves the square root to the caller, so a sum over components takes one root at the end. For
// 3+4i it gives 9 + 16 = 25.
double squaredModulus(Complex c)
{
    return c.real() * c.real() + c.imag() * c.imag();
}

// Adds squared moduli, not squares of the complex components, so that phases cannot cancel. For
// (1, i, 0) the result is sqrt(1 + 1 + 0), about 1.414, where plain squares would add up to 1 - 1
// = 0.
double magnitude(ComplexFixedVector const& v)
{
    return std::sqrt(squaredModulus(v[0]) + squaredModulus(v[1]) + squaredModulus(v[2]));
}

// Bound as both __mul__ and __rmul__: Python passes the vector as self in either case, so this one
// parameter order serves v * 2 and 2 * v.
FixedVector scaled(FixedVector const& v, double factor)
{
    return {factor * v(0), factor * v(1), factor * v(2)};
}

} // namespace

// The value types take any numbers: what holds them checks what it needs.
void register_FixedVector(nb::module_& m)
{
    auto cls = exportValue<FixedVector>(m, "FixedVector");
    // nanobind hands __init__ raw storage, so both overloads build the vector in place with
    // placement new; a plain assignment would write to an object that does not exist yet. The
    // second overload needs exactly three numbers in a sequence, and it is the constructor that
    // the implicit conversion registered at the end of this function relies on.
    cls.def(
           "__init__",
           [](FixedVector* self, double x, double y, double z) { new (self) FixedVector(x, y, z); }, "x"_a, "y"_a,
           "z"_a)
        .def(
            "__init__",
            [](FixedVector* self, std::array<double, 3> const& xyz) { new (self) FixedVector(xyz[0], xyz[1], xyz[2]); },
            "iterable"_a)
        .def("__mul__", &scaled, nb::is_operator())
        .def("__rmul__", &scaled, nb::is_operator())
        .def("to_tuple", [](FixedVector const& v) { return std::tuple(v(0), v(1), v(2)); })
        .def("__repr__", [](FixedVector const& v) { return std::format("({:g}, {:g}, {:g})", v(0), v(1), v(2)); })
        .def("__getitem__",
             [](FixedVector const& v, std::size_t i) {
                 return component(v, i, "Index out of range: FixedVector only has 3 elements.");
             })
        .def("__len__", [](FixedVector const&) { return 3; })
        .def_prop_ro("x", [](FixedVector const& v) { return v(0); })
        .def_prop_ro("y", [](FixedVector const& v) { return v(1); })
        .def_prop_ro("z", [](FixedVector const& v) { return v(2); })
        .def(
            "to_numpy", [](FixedVector const& v) { return to_numpy(std::vector<double>{v(0), v(1), v(2)}, {3}); },
            "Get the three components as an array.");
    // Works from the inside out, each fma rounding once for its product and sum together. For (3,
    // 4, 12) the steps are 9, then 16 + 9 = 25, then 144 + 25 = 169, and the root is 13.
    auto const length = [](FixedVector const& v) { return std::sqrt(std::fma(v(2), v(2), std::fma(v(1), v(1), v(0) * v(0)))); };
    cls.def_prop_ro("mag", length).def_prop_ro("abs", length);
    // Library calls taking a FixedVector accept any three numbers in its place.
    nb::implicitly_convertible<std::array<double, 3>, FixedVector>();
}

// Runs after register_FixedVector because the real and imag properties return a FixedVector. Those
// properties split the vector into two real ones, component by component.
void register_ComplexFixedVector(nb::module_& m)
{
    using V = ComplexFixedVector;
    auto cls = exportValue<V>(m, "ComplexFixedVector");
    // nb::new_ binds a factory as __new__, so the lambda returns a finished value and needs no
    // placement new as in FixedVector.
    cls.def(nb::new_([](Complex x, Complex y, Complex z) { return V(x, y, z); }), "x"_a, "y"_a, "z"_a)
        .def("__getitem__",
             [](V const& v, std::size_t i) {
                 return component(v, i, "Index out of range: ComplexFixedVector only has 3 elements.");
             })
        .def("__len__", [](V const&) { return 3; })
        .def_prop_ro("x", [](V const& v) { return v[0]; })
        .def_prop_ro("y", [](V const& v) { return v[1]; })
        .def_prop_ro("z", [](V const& v) { return v[2]; })
        .def_prop_ro("real", [](V const& v) { return FixedVector(v[0].real(), v[1].real(), v[2].real()); })
        .def_prop_ro("imag", [](V const& v) { return FixedVector(v[0].imag(), v[1].imag(), v[2].imag()); })
        .def_prop_ro("mag", &magnitude)
        .def_prop_ro("abs", &magnitude)
        // The root-mean-square value of the time-harmonic field that the phasor describes.
        .def_prop_ro("rms", [](V const& v) {
            // The half is the mean of a squared cosine over one period, so the components count as
            // peak amplitudes. For (3+4i, 0, 0) this gives sqrt(25 * 0.5), about 3.54, while mag
            // gives 5; the two always differ by a factor of sqrt(2).
            return std::sqrt((squaredModulus(v[0]) + squaredModulus(v[1]) + squaredModulus(v[2])) * 0.5);
        })
        .def(
            "to_numpy", [](V const& v) { return to_numpy(std::vector<Complex>{v[0], v[1], v[2]}, {3}); },
            "Get the three components as a complex array.")
        .def("__repr__", [](V const& v) {
            // This is Python's own str.format, so each component is converted to a Python complex
            // and printed in that form, such as (1+2j).
            return nb::str("ComplexFixedVector({}, {}, {})").format(v[0], v[1], v[2]);
        });
}

void register_Table2D(nb::module_& m)
{
    using Table = Table2D<double>;
    auto cls = exportValue<Table>(m, "Table2D", R"(Values over the grid of two axes.

The value (i, j) belongs to (x[i], y[j]); the values are held row-major over the axes, and
to_numpy gives a len(x) by len(y) array.

Parameters
----------
x : list[float]
    First axis.
y : list[float]
    Second axis.
values : list[list[float]]
    One row per x entry, and one value per y entry within a row.)");
    // The axes are taken by value so they can be moved into the table, while the nested rows are
    // only read and copied one element at a time. With two x entries and three y entries, values
    // must be two rows of three numbers.
    cls.def(nb::new_([](std::vector<double> x, std::vector<double> y, std::vector<std::vector<double>> const& values) {
                Table table(std::move(x), std::move(y));
                // Sizes are read back from the table because x and y have been moved from and no
                // longer hold the axes.
                auto const nx = table.getX().size();
                auto const ny = table.getY().size();
                // Must come before the loop, which reads values[i] for every i below nx and would
                // run past the end of a shorter list. nanobind reports std::invalid_argument as
                // ValueError.
                if (values.size() != nx) throw std::invalid_argument("values must have one row per x entry.");
                for (std::size_t i = 0; i < nx; ++i)
                {
                    // Each row is checked just before it is copied. A bad later row throws after
                    // earlier ones were written, but the table is still local and is dropped with
                    // the exception.
                    if (values[i].size() != ny)
                        throw std::invalid_argument("every row of values must have one entry per y entry.");
                    for (std::size_t j = 0; j < ny; ++j) table(i, j) = values[i][j];
                }
                return table;
            }),
            "x"_a, "y"_a, "values"_a)
        .def("get_x", &Table::getX, "Get the first axis.")
        .def("get_y", &Table::getY, "Get the second axis.")
        .def("get_values", &Table::getValues, "Get the values, row-major over the axes.")
        .def(
            "__getitem__",
            [](Table const& table, std::size_t i) -> nb::typed<nb::list, double> {
                // Guards the iterator arithmetic below, which has no check of its own, and gives
                // Python the IndexError that ends a loop over the rows.
                if (i >= table.getX().size())
                    throw std::out_of_range("Index out of range: the table has fewer rows than that.");
                auto const ny = table.getY().size();
                // Row i starts i * ny values into the row-major storage: with ny = 3, row 1 covers
                // positions 3 to 5.
                auto const row = table.getValues().begin() + static_cast<std::ptrdiff_t>(i * ny);
                nb::object list = vector_double_to_list(std::vector<double>(row, row + static_cast<std::ptrdiff_t>(ny)));
                // python_error takes over the exception already pending in the interpreter, so an
                // invalid result here has to come with a Python error set.
                if (!list.is_valid()) throw nb::python_error();
                // Borrowing takes a second reference, and the one held by the local variable is
                // released on return. The typed wrapper only refines the signature shown to
                // Python.
                return nb::borrow<nb::typed<nb::list, double>>(list);
            },
            "Get one row of values, the one belonging to x[x_index].")
        .def("__len__", [](Table const& table) { return table.getX().size(); })
        .def(
            "to_numpy",
            [](Table const& table) { return to_numpy(table.getValues(), {table.getX().size(), table.getY().size()}); },
            "Get the values as a len(x) by len(y) array.");
}

namespace {

using Dense = mfem::DenseMatrix;

// The finite-element library's dense matrix declares no ranges of its own.
constexpr auto matrixAdmits =
    admits(Range::whole("height", {}, 0, 2147483647.0), Range::whole("width", {}, 0, 2147483647.0));

// The indices are signed, so negative ones reach this check and are refused; they do not count
// from the end as in a Python list. In a 2 by 3 matrix (1, 2) is the last valid pair, and in an
// empty matrix every pair throws.
void checkIndex(int height, int width, std::array<int, 2> const& ij)
{
    if (ij[0] < 0 || ij[0] >= height || ij[1] < 0 || ij[1] >= width) throw std::out_of_range("Index out of range");
}

// Serves both Matrix and FixedMatrix. The explicit check matters because the library verifies
// element indices only in its debug builds.
double entry(Dense const& matrix, std::array<int, 2> const& ij)
{
    checkIndex(matrix.Height(), matrix.Width(), ij);
    return matrix(ij[0], ij[1]);
}

// Row by row into a C-ordered buffer (the library stores column by column).
nb::object denseToNumpy(Dense const& matrix)
{
    // For the rows [1, 2] and [3, 4] the library holds 1, 3, 2, 4, and this buffer receives 1, 2,
    // 3, 4. As it is a separate copy, writing to the array leaves the matrix unchanged.
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(matrix.Height() * matrix.Width()));
    for (int i = 0; i < matrix.Height(); ++i)
        for (int j = 0; j < matrix.Width(); ++j) values.push_back(matrix(i, j));
    return to_numpy(std::move(values), {static_cast<std::size_t>(matrix.Height()), static_cast<std::size_t>(matrix.Width())});
}

// The header is taken by value and extended into the result. It must end in a newline itself,
// because the loop adds one only between rows. A matrix without rows returns the header alone, and
// {:g} shortens entries to six significant digits, so 1234567 prints as 1.23457e+06.
std::string denseRepr(std::string header, Dense const& matrix)
{
    for (int i = 0; i < matrix.Height(); ++i)
    {
        if (i > 0) header += '\n';
        header += '[';
        for (int j = 0; j < matrix.Width(); ++j) header += std::format("{}{:g}", j > 0 ? ", " : "", matrix(i, j));
        header += ']';
    }
    return header;
}

// Scales a copy so the operand keeps its values, and serves both operand orders as scaled does for
// vectors.
Dense scaledDense(Dense const& matrix, double factor)
{
    Dense result(matrix);
    result *= factor;
    return result;
}

// The library keeps both parts the same shape; checked again where a mismatch would read
// past the end of the smaller one.
void requireMatchingParts(ComplexMatrix const& matrix)
{
    // Callers take their bounds from the real part and use the same indices on the imaginary part,
    // so both height and width have to agree.
    if (matrix.real().Height() != matrix.imag().Height() || matrix.real().Width() != matrix.imag().Width())
        throw std::runtime_error("Real and imaginary matrices have mismatched dimensions.");
}

} // namespace

// Passed to denseRepr as it stands, with the size written out; the closing newline is part of the
// text and separates it from the first row.
constexpr char const* fixedMatrixReprDoc = R"(FixedMatrix(3x3):
)";

// A format string with slots for height and width. It has to stay constexpr, because std::format
// checks its format string at compile time.
constexpr char const* matrixReprDoc = R"(DenseMatrix({}x{}):
)";

// Types used in other signatures are registered first, FixedVector before ComplexFixedVector and
// Matrix before ComplexMatrix, since nanobind writes a signature when the method is defined and
// can only name Python types it already knows.
void register_Types(nb::module_& m)
{
    register_FixedVector(m);
    register_ComplexFixedVector(m);
    register_Table2D(m);

    // The off-diagonal arguments of SymmetricTensor run xy, xz, yz, which is not the Voigt order
    // yz, xz, xy; keyword arguments avoid a mix-up. The lambdas keep FixedMatrix as the self type
    // while the work is done by the helpers written for Dense.
    exportValue<FixedMatrix>(m, "FixedMatrix", "Fixed-size 3x3 dense matrix used for tensor coefficients.")
        .def(nb::init<>())
        .def(nb::init<FixedMatrix const&>())
        .def_static("Isotropic", &FixedMatrix::Isotropic, "isotropic_value"_a)
        .def_static("Orthotropic", &FixedMatrix::Orthotropic, "xx"_a, "yy"_a, "zz"_a)
        .def_static("SymmetricTensor", &FixedMatrix::SymmetricTensor, "xx"_a, "yy"_a, "zz"_a, "xy"_a, "xz"_a, "yz"_a)
        .def("Height", [](FixedMatrix const& matrix) { return matrix.Height(); })
        .def("Width", [](FixedMatrix const& matrix) { return matrix.Width(); })
        .def("__getitem__", [](FixedMatrix const& matrix, std::array<int, 2> const& ij) { return entry(matrix, ij); })
        .def(
            "to_numpy", [](FixedMatrix const& matrix) { return denseToNumpy(matrix); },
            "Convert the fixed matrix to a NumPy array.")
        .def("__repr__", [](FixedMatrix const& matrix) { return denseRepr(fixedMatrixReprDoc, matrix); });

    auto matrix = exportValue<Dense>(m, "Matrix");
    // Publishes the same ranges that the constructor below checks, so changing matrixAdmits
    // changes both together.
    matrix.attr("_admitted") = admitted_to_python(matrixAdmits);
    matrix
        .def(nb::init<>())
        .def(
            "__init__",
            [](Dense* self, int height, int width) {
                // Runs before the placement new, so a size that makes it throw leaves no matrix
                // constructed. Zero is within both ranges, and the upper bound is the largest
                // 32-bit int, the type of the two parameters.
                Admission(matrixAdmits, "Matrix").whole("height", height).whole("width", width);
                // Constructs in the storage nanobind provides; the assignment that follows sets
                // every element to zero and keeps the shape.
                new (self) Dense(height, width);
                *self = 0.0;
            },
            "height"_a, "width"_a)
        .def("__mul__", &scaledDense, nb::is_operator())
        .def("__rmul__", &scaledDense, nb::is_operator())
        .def("Height", [](Dense const& matrix) { return matrix.Height(); })
        .def("Width", [](Dense const& matrix) { return matrix.Width(); })
        .def("__getitem__", &entry)
        .def("to_numpy", &denseToNumpy)
        .def("__repr__", [](Dense const& matrix) {
            return denseRepr(std::format(matrixReprDoc, matrix.Height(), matrix.Width()), matrix);
        });

    // The in-place operators return their own left operand under the reference policy, so Python
    // gets back the existing object and a += b keeps a's identity. The two multiplications return
    // a new matrix instead.
    exportValue<ComplexMatrix>(m, "ComplexMatrix", R"(Complex-valued dense matrix stored as two real ``DenseMatrix`` parts.

Parameters
----------
realPart : Matrix
    The real part of the matrix.
imagPart : Matrix
    The imaginary part of the matrix.)")
        .def(nb::init<Dense const&, Dense const&>(), "realPart"_a, "imagPart"_a)
        .def(
            "real", [](ComplexMatrix const& c) { return Dense(c.real()); }, "Get the real part of the complex matrix.")
        .def(
            "imag", [](ComplexMatrix const& c) { return Dense(c.imag()); },
            "Get the imaginary part of the complex matrix.")
        .def(
            "real", [](ComplexMatrix& c) { return Dense(c.real()); },
            "Get the real part of the complex matrix (mutable).")
        .def(
            "imag", [](ComplexMatrix& c) { return Dense(c.imag()); },
            "Get the imaginary part of the complex matrix (mutable).")
        .def(
            "__iadd__", [](ComplexMatrix& c, ComplexMatrix const& other) -> ComplexMatrix& { return c += other; },
            nb::is_operator(), nb::rv_policy::reference, "Addition operator for complex matrices.")
        .def(
            "__mul__", [](ComplexMatrix const& c, double factor) { return c * factor; }, nb::is_operator(),
            "Multiplication of complex matrix by scalar.")
        .def(
            "__rmul__", [](ComplexMatrix const& c, double factor) { return factor * c; }, nb::is_operator(),
            "Multiplication of scalar by complex matrix.")
        .def(
            "__itruediv__", [](ComplexMatrix& c, double divisor) -> ComplexMatrix& { return c /= divisor; },
            nb::is_operator(), nb::rv_policy::reference, "Division operator for complex matrices by a scalar.")
        .def(
            "__getitem__",
            [](ComplexMatrix const& c, std::array<int, 2> const& ij) {
                // Has to precede the index check, which looks only at the real part: once the
                // shapes agree, an index valid there is valid in the imaginary part too.
                requireMatchingParts(c);
                checkIndex(c.real().Height(), c.real().Width(), ij);
                return Complex(c.real()(ij[0], ij[1]), c.imag()(ij[0], ij[1]));
            },
            "Access the element at the given index as a complex number.")
        .def(
            "to_numpy",
            [](ComplexMatrix const& c) {
                // The loops count over the real part and read both, so the shapes are compared
                // before the first element is read.
                requireMatchingParts(c);
                std::vector<Complex> values;
                // Columns vary fastest, giving the same C order as denseToNumpy, with each real
                // and imaginary pair joined into one complex value.
                for (int i = 0; i < c.real().Height(); ++i)
                    for (int j = 0; j < c.real().Width(); ++j) values.emplace_back(c.real()(i, j), c.imag()(i, j));
                return to_numpy(std::move(values), {static_cast<std::size_t>(c.real().Height()),
                                                    static_cast<std::size_t>(c.real().Width())});
            },
            "Convert the complex matrix to a complex NumPy array.")
        .def("__repr__", [](ComplexMatrix const&) { return "<ComplexMatrix with real and imaginary parts>"; });
}

} // namespace vornel
