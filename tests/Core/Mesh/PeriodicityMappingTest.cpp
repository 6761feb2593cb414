/*
 * Checks how two boundary faces of a mesh are matched for periodicity, from bare point sets up to
 * a merged mesh. The first tests fit a rigid motion to paired points, the next derive a
 * translation from two boundary markers, and others group vertices into classes under given
 * transforms. The last ones write a cube to a file, load it with a merged interface and count the
 * unknowns of a linear space, so they exercise the whole chain. Refusals are tested by message:
 * marker, tolerance and dimension errors come through the library's verification, the rest as
 * std::runtime_error.
 */
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/PeriodicityMapping.hpp"
#include "MeshTestUtils.hpp"

#include <cmath>
#include <map>
#include <random>

using namespace vornel;
using vornel::Core::Mesh::MarkerTransform;
using vornel::Core::Mesh::PeriodicityMapping;
using vornel::test::TempMeshFile;

namespace {

// Attribute numbers of the unit cube's sides: x = 0 is 5, x = 1 is 3, y = 0 is 2 and y = 1 is 4. A
// different numbering in makeCube would break nearly all tests below.
Marker const xmin(Where::Boundary, {5});
Marker const xmax(Where::Boundary, {3});
Marker const ymin(Where::Boundary, {2});
Marker const ymax(Where::Boundary, {4});
// The same values must accept exact copies and sides 2.5e-7 apart, yet refuse a vertex moved by
// 0.05, so changing them can affect tests on either side of that border.
PeriodicityMapping::Options const options{1e-10, 3};

// Turns about the x axis by ax first and about the z axis by az second, because the product rz *
// rx meets a column vector with rx. Swapping the factors gives a different motion.
FixedMatrix rotation(double ax, double az)
{
    FixedMatrix rx = FixedMatrix::Identity, rz = FixedMatrix::Identity;
    rx(1, 1) = rx(2, 2) = std::cos(ax);
    rx(2, 1) = std::sin(ax);
    rx(1, 2) = -std::sin(ax);
    rz(0, 0) = rz(1, 1) = std::cos(az);
    rz(1, 0) = std::sin(az);
    rz(0, 1) = -std::sin(az);
    return rz * rx;
}

// Rotates about the origin before shifting, y = R x + t. The fit is compared entry by entry with
// this convention; shifting first would give R (x + t) and another translation.
FixedVector applied(Types::RigidTransform const& t, FixedVector const& x)
{
    FixedVector y = dot(t.rotation, x);
    y += t.translation;
    return y;
}

// Cofactor expansion along the first row. It tells a proper rotation (+1) from a reflection (-1),
// which orthogonality alone does not.
double determinant(FixedMatrix const& m)
{
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(2, 1) * m(1, 2)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

// The size is asserted first so that a short vector is not read past its end. ASSERT_EQ leaves
// only this helper; the calling test goes on.
void expectTranslation(mfem::Vector const& t, double x, double y, double z)
{
    ASSERT_EQ(t.Size(), 3);
    EXPECT_NEAR(t(0), x, 1e-12);
    EXPECT_NEAR(t(1), y, 1e-12);
    EXPECT_NEAR(t(2), z, 1e-12);
}

} // namespace

// The library's verification error: its condition and the text after the arrow.
#define EXPECT_LIBRARY_VERIFY(stmt, msg)                                                                   \
    do                                                                                                     \
    {                                                                                                      \
        try                                                                                                \
        {                                                                                                  \
            stmt;                                                                                          \
            ADD_FAILURE() << "expected the library's verification error from: " #stmt;                     \
        }                                                                                                  \
        catch (mfem::ErrorException const& e_)                                                             \
        {                                                                                                  \
            std::string const what_ = e_.what();                                                           \
            EXPECT_NE(what_.find("Verification failed"), std::string::npos) << what_;                      \
            EXPECT_NE(what_.find(std::string("--> ") + (msg)), std::string::npos) << what_;                \
        }                                                                                                  \
    } while (0)

TEST(PeriodicityMapping, RigidFitRecoversAMotion)
{
    // A fixed seed repeats the same points on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Types::RigidTransform truth(rotation(0.4, -1.1), FixedVector(0.3, -2.0, 5.0));
    std::vector<FixedVector> a, b;
    for (int i = 0; i < 10; ++i)
    {
        // The order in which the three draws are evaluated is unspecified. That does no harm,
        // since the partner is computed from the stored point and not from fresh draws.
        a.emplace_back(u(rng), u(rng), u(rng));
        b.push_back(applied(truth, a.back()));
    }
    auto const fit = PeriodicityMapping::compute_rigid_transform(a, b, 3);
    for (int i = 0; i < 3; ++i)
    {
        // The pairs are exact up to rounding, so rotation and translation must both come back to
        // 1e-12, not merely map the points well.
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(fit.rotation(i, j), truth.rotation(i, j), 1e-12);
        EXPECT_NEAR(fit.translation(i), truth.translation(i), 1e-12);
    }
}

TEST(PeriodicityMapping, RigidFitLimits)
{
    // Three points not on one line are the smallest set that fixes a rigid motion. The second set
    // is the first moved by (1, 1, 1).
    std::vector<FixedVector> three{FixedVector(0, 0, 0), FixedVector(1, 0, 0), FixedVector(0, 1, 0)};
    std::vector<FixedVector> moved{FixedVector(1, 1, 1), FixedVector(2, 1, 1), FixedVector(1, 2, 1)};
    auto const fit = PeriodicityMapping::compute_rigid_transform(three, moved, 3);
    EXPECT_NEAR(fit.translation(0), 1.0, 1e-14);

    std::vector<FixedVector> two(three.begin(), three.begin() + 2);
    EXPECT_THROW_MSG(PeriodicityMapping::compute_rigid_transform(two, two, 3), std::runtime_error,
                     "compute_rigid_transform: not enough points");
    // The minimum is lowered to 2 so that both sets, of 3 and 2 points, pass the count check and
    // the size comparison is what throws.
    EXPECT_THROW_MSG(PeriodicityMapping::compute_rigid_transform(three, two, 2), std::runtime_error,
                     "compute_rigid_transform: point sets must have equal size");
    // No pair at all has no centroid: a fit would divide by zero and hand back a translation of
    // NaN, whatever the least number asked for.
    for (int least : {0, -1})
        EXPECT_THROW_MSG(PeriodicityMapping::compute_rigid_transform({}, {}, least), std::runtime_error,
                         "compute_rigid_transform: not enough points");

    // A mirror image cannot be reached by a rotation; the fit still returns one.
    std::vector<FixedVector> tetra{FixedVector(0, 0, 0), FixedVector(1, 0, 0), FixedVector(0, 2, 0),
                                   FixedVector(0, 0, 3)};
    std::vector<FixedVector> mirrored;
    // Negating x reverses orientation. The four points span a volume, so no rotation reproduces
    // the image; a flat set would not do, as turning it over equals mirroring it.
    for (auto const& p : tetra) mirrored.emplace_back(-p(0), p(1), p(2));
    EXPECT_NEAR(determinant(PeriodicityMapping::compute_rigid_transform(tetra, mirrored, 3).rotation), 1.0, 1e-12);
}

TEST(PeriodicityMapping, TranslationBetweenOppositeFaces)
{
    auto cube = vornel::test::makeCube(4);
    // The result leads from the first marker to the second: x = 0 to x = 1 gives +1, while y = 1
    // to y = 0 in the next call gives -1.
    expectTranslation(PeriodicityMapping::compute_translation_from_bdr_attrs(cube, xmin, xmax, options), 1, 0, 0);
    expectTranslation(PeriodicityMapping::compute_translation_from_bdr_attrs(cube, ymax, ymin, options), 0, -1, 0);

    auto const vertices = PeriodicityMapping::collect_bdr_vertices(cube, xmin);
    // Four cells along an edge make 5 x 5 = 25 vertices on a face, each listed once although
    // neighbouring elements share it.
    EXPECT_EQ(vertices.size(), 25u);
    EXPECT_TRUE(std::is_sorted(vertices.begin(), vertices.end()));
    for (auto const& p : PeriodicityMapping::extract_points(cube, vertices)) EXPECT_EQ(p(0), 0.0);
}

TEST(PeriodicityMapping, TranslationDoesNotDependOnVertexNumbering)
{
    auto cube = vornel::test::makeCube(4);
    // Partners must be found by position: pairing the sorted vertex lists entry by entry would
    // join the wrong points once one side is numbered differently.
    auto renumbered = vornel::test::renumberVertices(cube, vornel::test::reverseVerticesAtX(cube, 1.0));
    expectTranslation(PeriodicityMapping::compute_translation_from_bdr_attrs(renumbered, xmin, xmax, options), 1, 0,
                      0);
}

TEST(PeriodicityMapping, SidesThatAreNotCopiesAreRefused)
{
    auto cube = vornel::test::makeCube(4);
    // Move one interior vertex of the x = 1 face within the face.
    for (int v = 0; v < cube.GetNV(); ++v)
    {
        double* x = cube.GetVertex(v);
        // Exact comparison works because quarters are exact in binary. Writing through the pointer
        // moves the vertex in the mesh itself, so (1, 0.5, 0.5) ends at y = 0.55 and the point (0,
        // 0.5, 0.5) loses its counterpart.
        if (x[0] == 1.0 && x[1] == 0.5 && x[2] == 0.5) x[1] = 0.55;
    }
    try
    {
        PeriodicityMapping::compute_translation_from_bdr_attrs(cube, xmin, xmax, options);
        ADD_FAILURE() << "expected an error";
    }
    catch (std::runtime_error const& e)
    {
        // The message carries a vertex number, so only its fixed beginning and a later fragment
        // are compared.
        EXPECT_TRUE(std::string(e.what()).starts_with("compute_translation_from_bdr_attrs: vertex ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("has no partner on the other side"), std::string::npos) << e.what();
    }
}

TEST(PeriodicityMapping, TranslationInputChecks)
{
    auto cube = vornel::test::makeCube(2);
    // One pair of markers with the message it must produce.
    struct Case
    {
        Marker a, b;
        char const* message;
    };
    EXPECT_LIBRARY_VERIFY(
        PeriodicityMapping::compute_translation_from_bdr_attrs(cube, Marker(Where::Volume, {1}), xmax, options),
        "bdr_attrs0 must be boundary marker");
    EXPECT_LIBRARY_VERIFY(
        PeriodicityMapping::compute_translation_from_bdr_attrs(cube, xmin, Marker(Where::Volume, {1}), options),
        "bdr_attrs1 must be boundary marker");
    // Each case gets past the checks before it. {5, 3} shares attribute 3 with xmax; 9 occurs
    // nowhere on the cube, so it collects no vertices; xmin and ymin have different attributes,
    // but their faces meet in the edge x = 0, y = 0 and share its three vertices.
    std::vector<Case> const cases{
        {Marker(Where::Boundary, std::vector<int>{}), xmax, "compute_translation_from_bdr_attrs: empty attribute list"},
        {Marker(Where::Boundary, {5, 3}), xmax, "compute_translation_from_bdr_attrs: attribute lists overlap"},
        {Marker(Where::Boundary, {9}), xmax, "compute_translation_from_bdr_attrs: empty boundary vertex set"},
        {xmin, ymin, "compute_translation_from_bdr_attrs: vertex sets overlap"},
    };
    for (auto const& c : cases)
    {
        EXPECT_THROW_MSG(PeriodicityMapping::compute_translation_from_bdr_attrs(cube, c.a, c.b, options),
                         std::runtime_error, c.message);
    }

    // Disjoint sides of different sizes: a quarter of the z = 1 face against the x = 1 face.
    auto strip = vornel::test::makeCube(2);
    // The relabelled quarter has 4 vertices with x at most 0.5, the x = 1 face has 9. They have
    // none in common, so the overlap check passes and the differing counts are reported.
    for (int b = 0; b < strip.GetNBE(); ++b)
    {
        mfem::Array<int> v;
        strip.GetBdrElementVertices(b, v);
        double xs = 0.0;
        for (int k : v) xs += strip.GetVertex(k)[0] / v.Size();
        double ys = 0.0;
        for (int k : v) ys += strip.GetVertex(k)[1] / v.Size();
        // One half of the z = 1 face becomes its own attribute 7.
        if (strip.GetBdrAttribute(b) == 6 && xs < 0.5 && ys < 0.5) strip.SetBdrAttribute(b, 7);
    }
    // Changing an element's attribute does not update the mesh's own list of boundary attributes;
    // without this call 7 would be missing from it.
    strip.SetAttributes();
    EXPECT_THROW_MSG(PeriodicityMapping::compute_translation_from_bdr_attrs(strip, Marker(Where::Boundary, {7}),
                                                                            xmax, options),
                     std::runtime_error, "compute_translation_from_bdr_attrs: boundary vertex counts differ");
}

TEST(PeriodicityMapping, VertexIdentificationClasses)
{
    auto cube = vornel::test::makeCube(2);
    // With no transforms each vertex represents itself.
    auto identity = PeriodicityMapping::create_vertex_mapping_from_marker_transforms(cube, {}, 1e-8);
    for (int v = 0; v < cube.GetNV(); ++v) EXPECT_EQ(identity[v], v);

    // Only one translation component is set on each, so the default must be the identity rotation
    // with zero translation.
    Types::RigidTransform shiftX, shiftY;
    shiftX.translation(0) = 1.0;
    shiftY.translation(1) = 1.0;
    std::vector<MarkerTransform> map{{xmin, xmax, shiftX}, {ymin, ymax, shiftY}};
    auto const classes = PeriodicityMapping::create_vertex_mapping_from_marker_transforms(cube, map, 1e-8);

    std::map<int, int> sizes;
    for (int v = 0; v < cube.GetNV(); ++v)
    {
        // A class is represented by a member with no larger index than the others, and the
        // representative maps to itself, so one lookup suffices. Corner (1, 1) reaches (0, 0) only
        // through both shifts, which a single pass without following links could miss.
        EXPECT_LE(classes[v], v);
        EXPECT_EQ(classes[classes[v]], classes[v]);
        ++sizes[classes[v]];
        // x-y periodicity never relates different heights.
        double const* x = cube.GetVertex(v);
        double const* r = cube.GetVertex(classes[v]);
        EXPECT_EQ(x[2], r[2]);
    }
    // 27 vertices: 3 z-levels of (4 corners in one class, 2 + 2 edge mid-points in two
    // classes, 1 centre alone) = 3 * 4 classes.
    EXPECT_EQ(sizes.size(), 12u);
    // The four corners of a level form its one class of four, so three levels give three.
    int fours = 0;
    for (auto const& [root, size] : sizes) fours += size == 4;
    EXPECT_EQ(fours, 3);

    // With tol 0 an image that misses by a little stays alone.
    Types::RigidTransform almost = shiftX;
    // The image lands 1e-9 beyond the face: within the 1e-8 used above, but outside a tolerance of
    // zero.
    almost.translation(0) = 1.0 + 1e-9;
    auto const alone = PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
        cube, {{xmin, xmax, almost}}, 0.0);
    for (int v = 0; v < cube.GetNV(); ++v) EXPECT_EQ(alone[v], v);
}

TEST(PeriodicityMapping, VertexIdentificationChecks)
{
    auto cube = vornel::test::makeCube(2);
    EXPECT_LIBRARY_VERIFY(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(cube, {}, -1.0),
                     "create_vertex_mapping_from_marker_transforms: tol must be non-negative");
    // NaN compares false with everything, so a test for tol < 0 would let it through; the
    // condition has to require tol >= 0.
    EXPECT_LIBRARY_VERIFY(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
                         cube, {}, std::numeric_limits<double>::quiet_NaN()),
                     "create_vertex_mapping_from_marker_transforms: tol must be non-negative");
    EXPECT_LIBRARY_VERIFY(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
                         cube, {{Marker(Where::Volume, {1}), xmax, {}}}, 1e-8),
                     "marker0 must be boundary marker");
    EXPECT_LIBRARY_VERIFY(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(
                         cube, {{xmin, Marker(Where::Volume, {1}), {}}}, 1e-8),
                     "marker1 must be boundary marker");
    // The dimension is checked even though there is no transform to apply.
    auto square = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL);
    EXPECT_LIBRARY_VERIFY(PeriodicityMapping::create_vertex_mapping_from_marker_transforms(square, {}, 1e-8),
                     "create_vertex_mapping_from_marker_transforms: expects 3D mesh");
}

TEST(PeriodicityMapping, MergedFacesShareTheirDofs)
{
    for (bool renumber : {false, true})
    {
        auto cube = vornel::test::makeCube(4);
        if (renumber) cube = vornel::test::renumberVertices(cube, vornel::test::reverseVerticesAtX(cube, 1.0));
        TempMeshFile file(cube, "merged");
        // A linear space has one unknown per vertex, 5 x 5 x 5 = 125. Merging joins the 25
        // vertices of x = 1 to those of x = 0, leaving 100, whichever way the side is numbered.
        SharedList<MergedInterfaceCondition> merged{std::make_shared<MergedInterfaceCondition>("x", xmin, xmax)};
        Mesh mesh(file.path(), {}, merged);

        mfem::H1_FECollection fec(1, 3);
        mfem::ParFiniteElementSpace space(mesh.getParMesh(), &fec);
        EXPECT_EQ(space.GlobalTrueVSize(), 100) << "renumbered " << renumber;
    }

    // Without merging the same space has 125.
    auto cube = vornel::test::makeCube(4);
    TempMeshFile file(cube, "unmerged");
    Mesh mesh(file.path(), {}, {});
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(mesh.getParMesh(), &fec);
    EXPECT_EQ(space.GlobalTrueVSize(), 125);
}

TEST(PeriodicityMapping, SidesEqualUpToFilePrecisionStillMerge)
{
    // Coordinates of the x = 1 side off by one part in a million, as a file written with
    // few digits leaves them.
    auto cube = vornel::test::makeCube(4);
    for (int v = 0; v < cube.GetNV(); ++v)
    {
        double* x = cube.GetVertex(v);
        // Only vertices inside the face move, so its rim still fits the neighbouring sides. For y
        // = 0.25, 0.5 and 0.75 the z offsets are -2.5e-7, 0 and 2.5e-7: they cancel on average but
        // grow with y, which looks like a slight turn about x.
        if (x[0] == 1.0 && x[1] > 0.0 && x[1] < 1.0 && x[2] > 0.0 && x[2] < 1.0) x[2] += 1e-6 * (x[1] - 0.5);
    }
    auto const t = PeriodicityMapping::compute_translation_from_bdr_attrs(cube, xmin, xmax, options);
    // The least-squares fit turns a little to meet the offsets.
    EXPECT_NEAR(t(0), 1.0, 1e-6);
    EXPECT_NEAR(t(1), 0.0, 1e-6);
    EXPECT_NEAR(t(2), 0.0, 1e-6);

    TempMeshFile file(cube, "nearly");
    SharedList<MergedInterfaceCondition> merged{std::make_shared<MergedInterfaceCondition>("x", xmin, xmax)};
    Mesh mesh(file.path(), {}, merged);
    mfem::H1_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace space(mesh.getParMesh(), &fec);
    // The full 25 pairs must still be found; a single one missed would leave more than 100.
    EXPECT_EQ(space.GlobalTrueVSize(), 100);
}
