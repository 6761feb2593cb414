/*
 * Checks vectors of three and matrices of 3 by 3 entries that are mfem objects with their data
 * inside the object itself. The tests follow that storage through copies, assignments and growing
 * containers, then cover the named JSON records, inversion, products, extreme eigenvalues and
 * printing. savedJson gives the saved form, viewsOwnStorage checks where the data pointer leads,
 * and lapackExtremes supplies independent eigenvalues to compare with. Where a load or an
 * inversion throws, the object must keep its former values.
 */
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Support/LapackPrototypes.hpp"
#include "Core/Types/FixedVector.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace vornel {
namespace {

using test::printed;

// Saves through the serialization interface, so one helper serves both the vector and the matrix
// and compares the very record that load will read.
nlohmann::json savedJson(SerializationTrait const& object)
{
    Properties record;
    object.save(record);
    return record.getJson();
}

// The library view must point into the object itself, whatever way the object was made.
template <typename T>
bool viewsOwnStorage(T const& object, double const* data)
{
    // Viewing both addresses as char pointers lets the data be tested against the object's byte
    // range, whose end is begin + sizeof(T) and is not part of it.
    auto const* begin = reinterpret_cast<char const*>(&object);
    auto const* p = reinterpret_cast<char const*>(data);
    return p >= begin && p < begin + sizeof(T);
}

TEST(FixedVector, IsALibraryVectorOverItsOwnStorage)
{
    FixedVector v(1.0, 2.0, 3.0);
    FixedVector copy = v;
    ASSERT_EQ(copy.Size(), 3);
    // A copy that took over the pointer of v would share its entries, and would be left dangling
    // once v is gone.
    EXPECT_NE(copy.GetData(), v.GetData());
    EXPECT_TRUE(viewsOwnStorage(copy, copy.GetData()));
    std::vector<FixedVector> many(5, v);
    // Growing from 5 to 100 elements may move them to new memory. Each moved element must then
    // point at its new place and not at the storage it came from.
    many.resize(100);
    for (auto const& element : many) EXPECT_TRUE(viewsOwnStorage(element, element.GetData()));
    EXPECT_TRUE(viewsOwnStorage(FixedVector::Z, FixedVector::Z.GetData()));
    copy(0) = 10.0;
    EXPECT_EQ(v(0), 1.0);

    // The library's operations work in place on the inline storage.
    copy *= 2.0;
    EXPECT_EQ(copy(1), 4.0);
    EXPECT_DOUBLE_EQ(v.Norml2(), std::sqrt(14.0));
    // Adding through the base class must reach the same inline entries: the last one was doubled
    // from 3 to 6, and adding 3 gives 9.
    mfem::Vector& base = copy;
    base.Add(1.0, v);
    EXPECT_EQ(copy(2), 9.0);

    // Assignment has to copy the entries and leave the data pointer of v alone, which the next two
    // checks confirm.
    v = copy;
    EXPECT_EQ(v(2), 9.0);
    EXPECT_NE(v.GetData(), copy.GetData());

    EXPECT_EQ(printed(FixedVector::Null), "[0, 0, 0]");
    EXPECT_EQ(printed(FixedVector::Y), "[0, 1, 0]");
}

TEST(FixedVector, PrintsShortestRoundTripNumbers)
{
    EXPECT_EQ(printed(FixedVector(1.0, 0.5, -2.0)), "[1, 0.5, -2]");
    // The text is the shortest that reads back as the same double, so 0.1 is not printed with its
    // binary rounding tail.
    EXPECT_EQ(printed(FixedVector(0.1, 1e-300, 1.0 / 3.0)), "[0.1, 1e-300, 0.3333333333333333]");
}

TEST(FixedVector, SavesAndLoadsXYZ)
{
    FixedVector v(1.0, 0.1, -3.0);
    auto json = savedJson(v);
    EXPECT_EQ(json.dump(), R"({"X":1.0,"Y":0.1,"Z":-3.0})");
    FixedVector back;
    back.load(Properties(json));
    EXPECT_EQ(savedJson(back), json);

    // X is present with a new value and Y is missing, so a load that wrote X before reading Y
    // would leave a 5 behind.
    nlohmann::json missing = {{"X", 5.0}, {"Z", 2.0}};
    EXPECT_THROW_MSG(back.load(Properties(missing)), std::runtime_error,
                     "Unknown key \"Y\" encountered during deserialization.");
    EXPECT_EQ(savedJson(back), json);
}

TEST(FixedMatrix, KeysNameTheColumnFirst)
{
    // The arguments are the diagonal XX, YY, ZZ, then XY, XZ and YZ, each of the last three
    // filling two mirrored entries.
    auto json = savedJson(FixedMatrix::SymmetricTensor(1, 2, 3, 4, 5, 6));
    EXPECT_EQ(json, (nlohmann::json{{"XX", 1.0}, {"YY", 2.0}, {"ZZ", 3.0}, {"XY", 4.0}, {"YX", 4.0}, {"XZ", 5.0},
                                    {"ZX", 5.0}, {"YZ", 6.0}, {"ZY", 6.0}}));

    // A non-symmetric entry shows which letter is the row: row X, column Y is "YX".
    FixedMatrix m;
    m(0, 1) = 7.0;
    m(2, 0) = 8.0;
    json = savedJson(m);
    EXPECT_EQ(json["YX"], 7.0);
    EXPECT_EQ(json["XY"], 0.0);
    EXPECT_EQ(json["XZ"], 8.0);
    EXPECT_EQ(json["ZX"], 0.0);

    FixedMatrix back;
    back.load(Properties(json));
    EXPECT_EQ(back(0, 1), 7.0);
    EXPECT_EQ(back(1, 0), 0.0);
    EXPECT_EQ(back(2, 0), 8.0);
    EXPECT_EQ(savedJson(back), json);

    // Keys follow the library's column-major storage.
    std::array<char const*, 9> const keys{"XX", "XY", "XZ", "YX", "YY", "YZ", "ZX", "ZY", "ZZ"};
    nlohmann::json counting;
    for (int k = 0; k < 9; ++k) counting[keys[k]] = double(k);
    back.load(Properties(counting));
    for (int k = 0; k < 9; ++k) EXPECT_EQ(back.GetData()[k], double(k)) << keys[k];

    // A record missing its last key leaves the matrix as it was.
    auto incomplete = savedJson(FixedMatrix::Isotropic(9.0));
    incomplete.erase("ZZ");
    EXPECT_THROW_MSG(back.load(Properties(incomplete)), std::runtime_error,
                     "Unknown key \"ZZ\" encountered during deserialization.");
    // Eight of the nine keys were readable, so finding the old counting values shows that none of
    // them was stored before the failure.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(back.GetData()[k], double(k)) << keys[k];
}

TEST(FixedMatrix, FactoriesAndConstants)
{
    auto iso = FixedMatrix::Isotropic(4.0);
    auto ortho = FixedMatrix::Orthotropic(1.0, 5.0, 3.0);
    std::array<double, 3> const diagonal{1.0, 5.0, 3.0};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            EXPECT_EQ(iso(i, j), i == j ? 4.0 : 0.0);
            EXPECT_EQ(FixedMatrix::Identity(i, j), i == j ? 1.0 : 0.0);
            EXPECT_EQ(FixedMatrix::Null(i, j), 0.0);
            EXPECT_EQ(ortho(i, j), i == j ? diagonal[i] : 0.0);
        }
    auto sym = FixedMatrix::SymmetricTensor(1, 2, 3, 4, 5, 6);
    EXPECT_EQ(sym(0, 1), 4.0);
    EXPECT_EQ(sym(1, 0), 4.0);
    EXPECT_EQ(sym(0, 2), 5.0);
    EXPECT_EQ(sym(2, 0), 5.0);
    EXPECT_EQ(sym(1, 2), 6.0);
    EXPECT_EQ(sym(2, 1), 6.0);

    FixedMatrix copy = sym;
    EXPECT_NE(copy.Data(), sym.Data());
    // The list holds pointers because copying the matrices into it would test the storage of the
    // copies instead.
    std::initializer_list<FixedMatrix const*> const made{&iso, &ortho, &sym, &copy, &FixedMatrix::Identity,
                                                         &FixedMatrix::Null};
    for (FixedMatrix const* m : made)
        EXPECT_TRUE(viewsOwnStorage(*m, m->Data()));
    std::vector<FixedMatrix> many(3, sym);
    // Both the copied and the newly made elements are checked after the growth, as for the vector
    // above.
    many.resize(50);
    for (auto const& element : many) EXPECT_TRUE(viewsOwnStorage(element, element.Data()));
    copy(0, 0) = -1.0;
    EXPECT_EQ(sym(0, 0), 1.0);
    copy = iso;
    EXPECT_EQ(copy(0, 1), 0.0);
    EXPECT_EQ(copy(2, 2), 4.0);
}

TEST(FixedMatrix, InvertAndDot)
{
    FixedMatrix id = FixedMatrix::Identity;
    invert(id);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(id(i, j), i == j ? 1.0 : 0.0);

    FixedMatrix null = FixedMatrix::Null;
    EXPECT_THROW_MSG(invert(null), std::invalid_argument, "Matrix is singular and cannot be inverted.");

    // All nine entries are 1, so the rows are equal and the determinant is zero, though no entry
    // is.
    FixedMatrix singular = FixedMatrix::SymmetricTensor(1, 1, 1, 1, 1, 1);
    FixedMatrix const before = singular;
    EXPECT_THROW(invert(singular), std::invalid_argument);
    // A failed inversion must not leave partly factored entries behind, so the comparison with the
    // saved copy is exact.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(singular.GetData()[k], before.GetData()[k]);

    // A general matrix: the inverse times the matrix is the identity.
    FixedMatrix m;
    double const entries[3][3] = {{2, -1, 0.5}, {1, 3, -2}, {0.25, 4, 1}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m(i, j) = entries[i][j];
    // The inversion works in place, so it is done on a copy and m stays available for the product.
    FixedMatrix inv = m;
    invert(inv);
    mfem::DenseMatrix product(3);
    mfem::Mult(inv, m, product);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(product(i, j), i == j ? 1.0 : 0.0, 1e-14);

    FixedVector x(1.0, -2.0, 3.0);
    auto y = dot(m, x);
    // Each expected sum is a row of m times x, written out by term: 2 * 1, -1 * -2 and 0.5 * 3
    // make 5.5.
    EXPECT_DOUBLE_EQ(y(0), 2 + 2 + 1.5);
    EXPECT_DOUBLE_EQ(y(1), 1 - 6 - 6);
    EXPECT_DOUBLE_EQ(y(2), 0.25 - 8 + 3);
}

// Returns the smallest and largest eigenvalue of the symmetric part of a 3 by 3 matrix, computed
// by LAPACK as a reference for the closed formula.
std::pair<double, double> lapackExtremes(mfem::DenseMatrix const& m)
{
    // dsyev reads one triangle only; hand it the symmetric part.
    double a[9];
    // LAPACK expects column-major order, hence i + 3 * j. The routine overwrites this array, which
    // is a local copy, so m is not touched.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i + 3 * j] = 0.5 * (m(i, j) + m(j, i));
    double w[3];
    // The routine needs at least 3 * n - 1 = 8 doubles of work space for n = 3, so 64 is ample.
    double work[64];
    int const n = 3, lwork = 64;
    int info = 0;
    // "N" asks for eigenvalues without vectors. They come back in ascending order, so the first
    // and the last are the extremes.
    dsyev_("N", "U", &n, a, &n, w, work, &lwork, &info);
    EXPECT_EQ(info, 0);
    return {w[0], w[2]};
}

TEST(FixedMatrix, EigenvalueExtremesAgreeWithLapack)
{
    // Equal diagonal entries must give exact results, without the rounding that a trigonometric
    // formula would bring.
    auto [lo, hi] = eigenvalue_extremes(FixedMatrix::Isotropic(4.0));
    EXPECT_EQ(lo, 4.0);
    EXPECT_EQ(hi, 4.0);
    std::tie(lo, hi) = eigenvalue_extremes(FixedMatrix::Orthotropic(1.0, 5.0, 3.0));
    EXPECT_NEAR(lo, 1.0, 1e-14);
    EXPECT_NEAR(hi, 5.0, 1e-14);

    // The fixed seed repeats the same matrices on each run with the same library, so a failing
    // case can be found again.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> dist(-10.0, 10.0);
    std::vector<FixedMatrix> cases;
    for (int n = 0; n < 200; ++n)
    {
        FixedMatrix m;
        // The nine entries are drawn independently, so these matrices are not symmetric and the
        // tested function must use the symmetric part, as the reference does.
        for (int k = 0; k < 9; ++k) m.GetData()[k] = dist(rng);
        cases.push_back(m);
    }
    // Repeated eigenvalues and a rank-one matrix sit where the arccos argument reaches +-1.
    cases.push_back(FixedMatrix::Orthotropic(2.0, 2.0, -1.0));
    cases.push_back(FixedMatrix::Orthotropic(-3.0, 7.0, 7.0));
    cases.push_back(FixedMatrix::SymmetricTensor(1, 1, 1, 1, 1, 1));
    cases.push_back(FixedMatrix::SymmetricTensor(1e6, 1.0, 1e-6, 0.0, 0.0, 0.0));
    for (auto const& m : cases)
    {
        auto [lo, hi] = eigenvalue_extremes(m);
        auto [refLo, refHi] = lapackExtremes(m);
        // The tolerance grows with the largest eigenvalue but never falls below 1e-9: for the
        // matrix with 1e6 on its diagonal it is 1e-3.
        double const scale = std::max({1.0, std::abs(refLo), std::abs(refHi)});
        EXPECT_NEAR(lo, refLo, 1e-9 * scale);
        EXPECT_NEAR(hi, refHi, 1e-9 * scale);
    }

    EXPECT_THROW_MSG(eigenvalue_extremes(mfem::DenseMatrix(2)), std::invalid_argument,
                     "eigenvalue_extremes: expected a 3 by 3 matrix, got 2 by 2.");
    EXPECT_THROW_MSG(eigenvalue_extremes(mfem::DenseMatrix(3, 4)), std::invalid_argument,
                     "eigenvalue_extremes: expected a 3 by 3 matrix, got 3 by 4.");
}

TEST(FixedMatrix, Printing)
{
    // The fixed matrix prints bracketed rows and ends each with a newline, whereas the general
    // matrix below has bare rows and no final newline.
    EXPECT_EQ(printed(FixedMatrix::SymmetricTensor(1, 2, 3, 4, 5, 0.5)),
              "( 1, 4, 5 )\n( 4, 2, 0.5 )\n( 5, 0.5, 3 )\n");

    mfem::DenseMatrix rect(2, 3);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) rect(i, j) = 10 * i + j;
    EXPECT_EQ(printed(rect), "0 1 2\n10 11 12");
    EXPECT_EQ(printed(mfem::DenseMatrix()), "");
}

} // namespace
} // namespace vornel
