/*
 * Checks the building blocks of the partially assembled face terms, in the order in which an
 * integrator would use them. The set-up chooses the rule, the basis tables and the sizes; its face
 * count and points per direction then lay out the coefficient samples, and the face mask uses the
 * same numbering of faces within a type. The jump kernels are tested apart from any mesh, on
 * random tables compared with a plain loop version. Throughout, point q of face f sits at q + nq *
 * f, where f counts just the faces of the requested type in mesh order.
 */
#include "Core/Weakforms/DGMaxwellCommon.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace vornel {
namespace {

namespace dg = Core::WeakForms::dgmaxwell;
using namespace test::dgmaxwell;

// The -7 and null starting values can't come from a successful set-up, so a test can tell an
// output that was written from one left alone.
struct SetupOutputs
{
    int nf = -7;
    mfem::FaceGeometricFactors const* geom = nullptr;
    mfem::DofToQuad const* maps = nullptr;
    int d1d = -7;
    int q1d = -7;
    mfem::IntegrationRule const* rule = nullptr;
};

// If the set-up stops with an error, the exception leaves before the return, and the caller's
// earlier SetupOutputs keeps its starting values.
SetupOutputs faceSetup(mfem::FiniteElementSpace const& fes, mfem::FaceType type, int flags = 12)
{
    SetupOutputs out;
    out.rule = dg::PAJumpSetupCommon(fes, type, mfem::Device::GetDeviceMemoryType(), out.nf, out.geom, out.maps,
                                     out.d1d, out.q1d, flags);
    return out;
}

// The samples of `beta` on the faces of `type`, and in `out` the set-up that lays them out.
mfem::Vector sampleFaces(mfem::Coefficient& beta, mfem::Mesh& mesh, mfem::FiniteElementSpace const& fes,
                         mfem::FaceType type, SetupOutputs& out)
{
    // The set-up has to run first: the sampler is given its rule, face count and points per
    // direction, and the caller needs the same values to index the samples.
    out = faceSetup(fes, type);
    mfem::Vector samples;
    dg::EvaluateBetaAtFaceQPoints(beta, &mesh, out.rule, type, out.nf, out.q1d, samples);
    return samples;
}

// Two unit cubes side by side, the second with its vertex lists turned by a quarter, so that
// the shared face is seen in different local orientations from its two elements.
mfem::Mesh turnedPair()
{
    // Room for 12 vertices and 2 elements in three dimensions. No boundary elements are announced,
    // because FinalizeTopology generates them.
    mfem::Mesh mesh(3, 12, 2, 0, 3);
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) mesh.AddVertex(double(x), double(y), double(z));
    // Matches the order of the AddVertex calls, x fastest and z slowest: v(1, 1, 1) = 1 + 3 * (1 +
    // 2) = 10.
    auto v = [](int x, int y, int z) { return x + 3 * (y + 2 * z); };
    int const first[8] = {v(0, 0, 0), v(1, 0, 0), v(1, 1, 0), v(0, 1, 0),
                          v(0, 0, 1), v(1, 0, 1), v(1, 1, 1), v(0, 1, 1)};
    // The first local axis runs along +y and the second along -x, with z unchanged. That is a
    // rotation and not a reflection, so the element keeps a positive Jacobian.
    int const second[8] = {v(2, 0, 0), v(2, 1, 0), v(1, 1, 0), v(1, 0, 0),
                           v(2, 0, 1), v(2, 1, 1), v(1, 1, 1), v(1, 0, 1)};
    mesh.AddHex(first, 1);
    mesh.AddHex(second, 2);
    mesh.FinalizeTopology();
    mesh.Finalize(true, true);
    return mesh;
}

TEST(DGMaxwellFaceSetup, RefusesTwoDimensionalMeshes)
{
    // Must be in place before the failing call, so that the library's error can be caught and read
    // as text rather than ending the test program.
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL);
    mfem::L2_FECollection fec(1, 2, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    for (auto type : {mfem::FaceType::Interior, mfem::FaceType::Boundary})
    {
        SetupOutputs out;
        std::string const text = mfemErrorOf([&] { out = faceSetup(fes, type); });
        EXPECT_EQ(abortMessage(text), "Verification failed: (mesh->Dimension() == 3) is false:\n --> Maxwell DG PA "
                                      "integrators require a 3D mesh.");
        EXPECT_NE(abortFunction(text).find("PAJumpSetupCommon"), std::string::npos);
        // The dimension is checked before any output is assigned.
        EXPECT_EQ(out.nf, -7);
        EXPECT_EQ(out.d1d, -7);
    }
}

// The library's face restriction takes the dofs on a face as the trace there: a basis
// without nodes on the element boundary would give a wrong face operator, so it is refused.
TEST(DGMaxwellFaceSetup, RefusesBasesWithoutBoundaryNodes)
{
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = hexBox(2, 1, 1);
    mfem::L2_FECollection legendre(2, 3, mfem::BasisType::GaussLegendre);
    mfem::FiniteElementSpace fes(&mesh, &legendre, 6);
    SetupOutputs out;
    EXPECT_EQ(abortMessage(mfemErrorOf([&] { out = faceSetup(fes, mfem::FaceType::Interior); })),
              "Verification failed: (mfem::FiniteElement::IsClosedType(basis)) is false:\n --> Maxwell DG PA face "
              "integrators require an L2 basis with nodes on the element boundary (Gauss-Lobatto or positive); the "
              "space's basis is Gauss-Legendre.");
    EXPECT_EQ(out.nf, -7);
    // The accepting half of the check: both closed bases pass, and two cells side by side share
    // exactly one interior face.
    for (int basis : {mfem::BasisType::GaussLobatto, mfem::BasisType::Positive})
    {
        mfem::L2_FECollection closed(2, 3, basis);
        mfem::FiniteElementSpace ok(&mesh, &closed, 6);
        EXPECT_EQ(faceSetup(ok, mfem::FaceType::Interior).nf, 1);
    }
}

TEST(DGMaxwellFaceSetup, CountsFacesAndSharesTheRuleBetweenFaceTypes)
{
    // Eight cells have 8 * 6 = 48 sides. The surface takes 6 * 4 = 24 of them, and the other 24
    // pair up into 12 interior faces.
    mfem::Mesh mesh = hexBox(2, 2, 2, Geometry::Trilinear);
    for (int p = 1; p <= 3; ++p)
    {
        mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace fes(&mesh, &fec, 6);
        SetupOutputs const interior = faceSetup(fes, mfem::FaceType::Interior);
        SetupOutputs const boundary = faceSetup(fes, mfem::FaceType::Boundary);
        EXPECT_EQ(interior.nf, 12);
        EXPECT_EQ(boundary.nf, 24);
        EXPECT_EQ(interior.d1d, p + 1);
        // OrderW is 2 here, so p = 1 asks for order 4. Two Gauss points are exact only to degree 3
        // and three to degree 5, hence q1d = 3 = p + 2.
        EXPECT_EQ(interior.q1d, p + 2); // the trace rule of order OrderW + 2p on trilinear hexahedra
        // Pointers are compared, not contents: both face types must get the very same rule and
        // table objects, while the geometric factors belong to one face type each.
        EXPECT_EQ(interior.rule, boundary.rule);
        EXPECT_EQ(interior.maps, boundary.maps);
        EXPECT_EQ(interior.d1d, boundary.d1d);
        EXPECT_EQ(interior.q1d, boundary.q1d);
        EXPECT_NE(interior.geom, boundary.geom);
        EXPECT_EQ(interior.rule->GetNPoints(), interior.q1d * interior.q1d);
    }
}

TEST(DGMaxwellFaceSetup, PeriodicMeshHasNoBoundaryFaces)
{
    mfem::Mesh box = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    std::vector<mfem::Vector> translations = {mfem::Vector({1.0, 0.0, 0.0}), mfem::Vector({0.0, 1.0, 0.0}),
                                              mfem::Vector({0.0, 0.0, 1.0})};
    mfem::Mesh mesh = mfem::Mesh::MakePeriodic(box, box.CreatePeriodicVertexMapping(translations));
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    SetupOutputs const boundary = faceSetup(fes, mfem::FaceType::Boundary);
    // With no faces of the type the set-up reports nf = 0 and null pointers but leaves d1d and q1d
    // unwritten. A caller therefore has to test nf before using the sizes.
    EXPECT_EQ(boundary.rule, nullptr);
    EXPECT_EQ(boundary.nf, 0);
    EXPECT_EQ(boundary.geom, nullptr);
    EXPECT_EQ(boundary.maps, nullptr);
    EXPECT_EQ(boundary.d1d, -7);
    EXPECT_EQ(boundary.q1d, -7);
    // Each of the 27 cells has six sides, all shared with a neighbour: 27 * 6 / 2 = 81.
    EXPECT_EQ(faceSetup(fes, mfem::FaceType::Interior).nf, 81);
}

TEST(DGMaxwellFaceSampling, ConstantCoefficientIsOneValue)
{
    mfem::Mesh mesh = hexBox(2, 1, 1);
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    SetupOutputs const out = faceSetup(fes, mfem::FaceType::Interior);
    mfem::ConstantCoefficient constant(2.5);
    mfem::Vector samples;
    // The face count is not even compared for a constant.
    dg::EvaluateBetaAtFaceQPoints(constant, &mesh, out.rule, mfem::FaceType::Interior, 999, out.q1d, samples);
    // The result shrinks to a single entry in place of nq * nf, so code that reads samples must
    // look at the size before indexing by point and face.
    ASSERT_EQ(samples.Size(), 1);
    EXPECT_EQ(samples(0), 2.5);
}

TEST(DGMaxwellFaceSampling, InteriorFacesTakeTheMeanAndBoundaryFacesTheirElementsValue)
{
    mfem::Mesh mesh = hexBox(2, 1, 1);
    mesh.SetAttribute(0, 1);
    mesh.SetAttribute(1, 2);
    mesh.SetAttributes();
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    // The piecewise constant is looked up by attribute minus one, so cell 0 has the value 1 and
    // cell 1 the value 3. Their mean, 2, differs from both, which exposes a one-sided sample, and
    // all three are exact in floating point, which allows EXPECT_EQ.
    mfem::Vector values({1.0, 3.0});
    mfem::PWConstCoefficient beta(values);

    SetupOutputs interior;
    mfem::Vector samples = sampleFaces(beta, mesh, fes, mfem::FaceType::Interior, interior);
    ASSERT_EQ(samples.Size(), interior.q1d * interior.q1d);
    for (int i = 0; i < samples.Size(); ++i) EXPECT_EQ(samples(i), 2.0);

    SetupOutputs boundary;
    samples = sampleFaces(beta, mesh, fes, mfem::FaceType::Boundary, boundary);
    int const nq = boundary.q1d * boundary.q1d;
    // Two cubes have twelve sides, and the two that are glued together are not on the boundary,
    // which leaves ten.
    ASSERT_EQ(samples.Size(), nq * 10);
    // Advances on boundary faces only, so it is the position within the type and not the mesh face
    // number j.
    int f = 0;
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
    {
        auto const info = mesh.GetFaceInformation(j);
        if (!info.IsBoundary()) continue;
        double const expected = values(mesh.GetAttribute(info.element[0].index) - 1);
        for (int q = 0; q < nq; ++q) EXPECT_EQ(samples(q + nq * f), expected) << "face " << j;
        ++f;
    }
}

// A face between two media takes their mean on every partition: here the processes are cut at
// the interface x = 2 of a row of four cells (1 on x < 2, 3 beyond), so that beyond one
// process the interface face is shared, and the side of the other process must count as well.
TEST(DGMaxwellFaceSampling, AFaceThePartitionCutsTakesTheMeanOfBothSides)
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    mfem::Mesh serial = hexBox(4, 1, 1);
    for (int e = 0; e < 4; ++e) serial.SetAttribute(e, e < 2 ? 1 : 2);
    serial.SetAttributes();
    std::vector<int> partition(4);
    // Cells 0 and 1 stay on process 0. Two processes give 0, 0, 1, 1 and three give 0, 0, 1, 2; in
    // each case the cut at x = 2 is kept.
    for (int e = 0; e < 4; ++e)
        partition[static_cast<std::size_t>(e)] = size == 1 || e < 2 ? 0 : 1 + (e - 2) * (size - 1) / 2;
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial, partition.data());
    // Makes the neighbour's elements across shared faces available locally. The sampler needs them
    // for the other side's value, so this comes before the sampling.
    mesh.ExchangeFaceNbrData();
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace fes(&mesh, &fec);
    mfem::Vector values({1.0, 3.0});
    mfem::PWConstCoefficient beta(values);

    SetupOutputs interior;
    mfem::Vector const samples = sampleFaces(beta, mesh, fes, mfem::FaceType::Interior, interior);
    int const nq = interior.q1d * interior.q1d;
    ASSERT_EQ(samples.Size(), nq * interior.nf);
    int f = 0;
    // Walks the faces as the samples are expected to be laid out. A shared face counts as interior
    // on both processes that touch it, so each of the two checks the mean.
    for (int j = 0; j < mesh.GetNumFacesWithGhost(); ++j)
    {
        auto const info = mesh.GetFaceInformation(j);
        if (info.IsNonconformingCoarse() || !info.IsOfFaceType(mfem::FaceType::Interior)) continue;
        mfem::Array<int> vertices;
        mesh.GetFaceVertices(j, vertices);
        double x = 0.0;
        // The average of the vertex positions gives the plane of the face. In a row of cells the
        // interior faces lie at x = 1, 2 and 3, expected to hold 1, 2 and 3; the tolerance below
        // absorbs rounding in the average.
        for (int v : vertices) x += mesh.GetVertex(v)[0] / vertices.Size();
        double const expected = std::abs(x - 2.0) < 1e-12 ? 2.0 : (x < 2.0 ? 1.0 : 3.0);
        for (int q = 0; q < nq; ++q) EXPECT_EQ(samples(q + nq * f), expected) << "face at x = " << x;
        ++f;
    }
    EXPECT_EQ(f, interior.nf);
}

// The samples land where the library's face factors put the same points, also on a face
// that its two elements see in different orientations.
TEST(DGMaxwellFaceSampling, PointsFollowTheFaceFactorsOrder)
{
    // A smooth function has the same value from both sides, so averaging changes nothing and a
    // mismatch can only come from points placed in another order.
    mfem::FunctionCoefficient beta(smoothBeta);
    mfem::Mesh turned = turnedPair();
    mfem::Mesh bent = hexBox(2, 2, 1, Geometry::Curved);
    for (mfem::Mesh* mesh : {&turned, &bent})
        for (auto type : {mfem::FaceType::Interior, mfem::FaceType::Boundary})
        {
            mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
            mfem::FiniteElementSpace fes(mesh, &fec);
            SetupOutputs const out = faceSetup(fes, type);
            mfem::Vector samples;
            dg::EvaluateBetaAtFaceQPoints(beta, mesh, out.rule, type, out.nf, out.q1d, samples);
            auto const* coords = mesh->GetFaceGeometricFactors(*out.rule, mfem::FaceGeometricFactors::COORDINATES, type);
            int const nq = out.q1d * out.q1d;
            for (int f = 0; f < out.nf; ++f)
                for (int q = 0; q < nq; ++q)
                {
                    mfem::Vector x(3);
                    // Coordinates are stored by point, then component, then face. With nq = 16,
                    // the z value of point q on face 1 is at q + 16 * (2 + 3) = q + 80.
                    for (int d = 0; d < 3; ++d) x(d) = coords->X(q + nq * (d + 3 * f));
                    EXPECT_NEAR(samples(q + nq * f), smoothBeta(x), 1e-13) << "face " << f << ", point " << q;
                }
        }
}

TEST(DGMaxwellFaceSampling, WrongFaceCountsStop)
{
    ThrowOnMfemError throwing;
    mfem::Mesh mesh = hexBox(2, 1, 1);
    mfem::L2_FECollection fec(1, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    SetupOutputs const out = faceSetup(fes, mfem::FaceType::Boundary);
    mfem::FunctionCoefficient beta(smoothBeta);
    dg::FaceCouplingOverride override;
    // The mesh has ten boundary faces, so 9 and 11 are tried: a count that is too small must be
    // caught as well as one that is too large.
    for (int nf : {out.nf - 1, out.nf + 1})
    {
        mfem::Vector samples, mask;
        EXPECT_EQ(abortMessage(mfemErrorOf([&] {
                      dg::EvaluateBetaAtFaceQPoints(beta, &mesh, out.rule, mfem::FaceType::Boundary, nf, out.q1d,
                                                    samples);
                  })),
                  "Verification failed: (f_ind == nf) is false:\n --> EvaluateBetaAtFaceQPoints: incorrect face count.");
        EXPECT_EQ(abortMessage(mfemErrorOf(
                      [&] { dg::BuildFaceMask(override, &mesh, mfem::FaceType::Boundary, nf, mask); })),
                  "Verification failed: (f_ind == nf) is false:\n --> BuildFaceMask: incorrect face count.");
    }
}

TEST(DGMaxwellFaceMask, EntriesFollowTheFacePositionWithinItsType)
{
    mfem::Mesh mesh = hexBox(3, 1, 1);
    int const interiorFaces = mesh.GetNFbyType(mfem::FaceType::Interior);
    ASSERT_EQ(interiorFaces, 2);
    std::vector<int> interior, boundary;
    // The override names faces by mesh face number, while the mask is indexed by position within
    // the type. These lists translate one into the other.
    for (int j = 0; j < mesh.GetNumFaces(); ++j)
        (mesh.GetFaceInformation(j).IsBoundary() ? boundary : interior).push_back(j);

    struct Case
    {
        std::unordered_set<int> faces;
        std::vector<double> expected;
    };
    std::vector<Case> const cases = {
        {{}, {0.0, 0.0}},
        {{interior[1]}, {0.0, 1.0}},
        {{interior[0], interior[1]}, {1.0, 1.0}},
        {{boundary.begin(), boundary.end()}, {0.0, 0.0}}, // faces of the other type leave no trace
    };
    for (Case const& c : cases)
    {
        // With the set {interior[1]}, only the second interior face is marked, so the mask is {0,
        // 1} even though the mesh number of that face need not be 1.
        dg::FaceCouplingOverride override{1.0, 0.0, std::make_shared<std::unordered_set<int> const>(c.faces)};
        mfem::Vector mask;
        dg::BuildFaceMask(override, &mesh, mfem::FaceType::Interior, interiorFaces, mask);
        ASSERT_EQ(mask.Size(), 2);
        for (int f = 0; f < 2; ++f) EXPECT_EQ(mask(f), c.expected[f]);
    }
}

// Reference face-jump operator, straight from its definition.
mfem::Vector jumpReference(int nf, int D, int Q, mfem::Array<double> const& B, mfem::Vector const& op,
                           mfem::Vector const& x, bool transpose)
{
    // Written as plain loops, without the kernels' transposed table or templates, so that it
    // shares no code with what it checks.
    mfem::Vector y(x.Size());
    y = 0.0;
    int const nq = Q * Q, nd = D * D;
    for (int f = 0; f < nf; ++f)
    {
        // Values of both sides at the points, side s starting at s * nq. The tensor indices are
        // unpacked with the first direction fastest: for Q = 3, point q = 5 is (2, 1).
        std::vector<double> t(2 * nq, 0.0);
        for (int s = 0; s < 2; ++s)
            for (int q = 0; q < nq; ++q)
                for (int d = 0; d < nd; ++d)
                    t[s * nq + q] += B[q % Q + Q * (d % D)] * B[q / Q + Q * (d / D)] * x(d + nd * (s + 2 * f));
        for (int i = 0; i < 2; ++i)
            for (int q = 0; q < nq; ++q)
            {
                double v = 0.0;
                for (int j = 0; j < 2; ++j)
                {
                    // Each point carries a 2 x 2 block stored by columns, with i the output side
                    // and j the input side. For i = 0 and j = 1 the plain operator reads entry 2
                    // and the transposed one entry 1. Only this index changes, because
                    // interpolation before the block and its transpose after it already mirror
                    // each other.
                    int const k = transpose ? j + 2 * i : i + 2 * j;
                    v += op(q + nq * (k + 4 * f)) * t[j * nq + q];
                }
                for (int d = 0; d < nd; ++d)
                    y(d + nd * (i + 2 * f)) += B[q % Q + Q * (d % D)] * B[q / Q + Q * (d / D)] * v;
            }
    }
    return y;
}

TEST(DGMaxwellFaceJumpKernels, MembersApplyTheFaceJumpAndItsTranspose)
{
    int const nf = 3;
    // The first eight pairs have D from 2 to 5 with Q equal to D or D + 1. The last four fall
    // outside that range, among them (4, 3), which has fewer points than dofs.
    std::vector<std::pair<int, int>> sizes = {{2, 2}, {2, 3}, {3, 3}, {3, 4}, {4, 4}, {4, 5}, {5, 5}, {5, 6},
                                              {1, 2}, {6, 7}, {3, 5}, {4, 3}};
    for (auto [D, Q] : sizes)
    {
        SCOPED_TRACE("d1d " + std::to_string(D) + ", q1d " + std::to_string(Q));
        // A random table has no symmetry and its rows don't sum to one, so a kernel that swapped
        // indices or relied on such a property would be noticed.
        mfem::Vector const b = randomVector(Q * D, 11u + D * 7 + Q);
        mfem::Array<double> B(Q * D), Bt(Q * D);
        for (int q = 0; q < Q; ++q)
            for (int d = 0; d < D; ++d)
            {
                B[q + Q * d] = b(q + Q * d);
                // Same entries with the index order reversed. Both tables must describe one
                // matrix, or the kernels' interpolation and its transpose would no longer match.
                Bt[d + D * q] = b(q + Q * d);
            }
        mfem::Vector const op = randomVector(4 * Q * Q * nf, 23u);
        mfem::Vector const g = randomVector(2 * D * D * nf, 29u);
        mfem::Vector const h = randomVector(2 * D * D * nf, 31u);

        for (bool transpose : {false, true})
        {
            // The kernels add to their output, so they start from random content that is also
            // added to the reference. A kernel that overwrote y would fail here.
            mfem::Vector const before = randomVector(g.Size(), 37u);
            // One copy goes through the size dispatch and the other through the kernel with zero
            // template sizes, which takes D and Q from its arguments.
            mfem::Vector dispatched(before), runtime(before);
            if (transpose)
            {
                dg::PAJumpApplyDispatch3D<true>(nf, B, Bt, op, g, dispatched, D, Q);
                dg::PAJumpApply3D<0, 0, 1, true>(nf, B, Bt, op, g, runtime, D, Q);
            }
            else
            {
                dg::PAJumpApplyDispatch3D<false>(nf, B, Bt, op, g, dispatched, D, Q);
                dg::PAJumpApply3D<0, 0, 1, false>(nf, B, Bt, op, g, runtime, D, Q);
            }
            mfem::Vector expected = jumpReference(nf, D, Q, B, op, g, transpose);
            expected += before;
            EXPECT_LT(relativeDifference(dispatched, expected), 1e-13) << "transpose " << transpose;
            EXPECT_LT(relativeDifference(runtime, expected), 1e-13) << "transpose " << transpose;
        }

        // <h, A g> = <A^T h, g>.
        mfem::Vector Ag(g.Size()), Ath(h.Size());
        // Both outputs must start from zero since the kernels accumulate; leftover values would
        // enter the two inner products.
        Ag = 0.0;
        Ath = 0.0;
        dg::PAJumpApplyDispatch3D<false>(nf, B, Bt, op, g, Ag, D, Q);
        dg::PAJumpApplyDispatch3D<true>(nf, B, Bt, op, h, Ath, D, Q);
        // The product of two vectors is their dot product. The tolerance is relative for large
        // values and does not drop below 1e-12 when the product is small.
        EXPECT_NEAR(h * Ag, Ath * g, 1e-12 * std::max(1.0, std::abs(h * Ag)));
    }
}

TEST(DGMaxwellFaceJumpKernels, SizesBeyondTheDeviceLimitsStopBeforeTouchingTheOutput)
{
    ThrowOnMfemError throwing;
    int const limit = mfem::DeviceDofQuadLimits::Get().MAX_D1D;
    // The sizes 24 and 25 used below are written out as numbers, so the test stops here if the
    // limit is a different one.
    ASSERT_EQ(limit, 24);
    struct Case
    {
        int d1d, q1d;
        std::string condition;
    };
    // The first case breaks the dof limit, whose check is reported first although q1d is too large
    // as well. The second keeps d1d at the limit, so that only the check on points can fail.
    for (Case const& c : {Case{25, 25, "D1D <= mfem::DeviceDofQuadLimits::Get().MAX_D1D"},
                          Case{24, 25, "Q1D <= mfem::DeviceDofQuadLimits::Get().MAX_Q1D"}})
    {
        mfem::Array<double> B(c.q1d * c.d1d), Bt(c.q1d * c.d1d);
        B = 0.5;
        Bt = 0.5;
        mfem::Vector op(4 * c.q1d * c.q1d), x(2 * c.d1d * c.d1d), y(2 * c.d1d * c.d1d);
        op = 1.0;
        x = 1.0;
        // A recognisable fill: minimum and maximum both still being 3 afterwards shows that no
        // entry was changed.
        y = 3.0;
        std::string const text =
            mfemErrorOf([&] { dg::PAJumpApplyDispatch3D<false>(1, B, Bt, op, x, y, c.d1d, c.q1d); });
        EXPECT_EQ(abortMessage(text), "Verification failed: (" + c.condition + ") is false:\n --> ");
        EXPECT_NE(abortFunction(text).find("PAJumpApply3D"), std::string::npos);
        EXPECT_TRUE(abortFile(text).ends_with("Core/Weakforms/DGMaxwellCommon.cpp")) << text;
        // The template argument in the function name shows that the dispatch passed these sizes on
        // to the kernel with run-time sizes.
        EXPECT_NE(abortFunction(text).find("T_D1D = 0"), std::string::npos);
        EXPECT_EQ(y.Min(), 3.0);
        EXPECT_EQ(y.Max(), 3.0);
    }

    // The largest sizes the host allows run.
    int const n = 24;
    mfem::Array<double> B(n * n), Bt(n * n);
    B = 0.0;
    Bt = 0.0;
    // With as many points as dofs and an identity table, interpolation returns the dofs
    // themselves.
    for (int i = 0; i < n; ++i) B[i + n * i] = Bt[i + n * i] = 1.0;
    mfem::Vector op(4 * n * n), x = randomVector(2 * n * n, 3u), y(2 * n * n);
    op = 0.0;
    // Entries 0 and 3 are the diagonal of each 2 x 2 block, and the off-diagonal ones stay zero,
    // so the sides don't mix and y must reproduce x.
    for (int q = 0; q < n * n; ++q) op(q) = op(q + 3 * n * n) = 1.0; // identity blocks
    y = 0.0;
    dg::PAJumpApplyDispatch3D<false>(1, B, Bt, op, x, y, n, n);
    EXPECT_LT(relativeDifference(y, x), 1e-15);
}

} // namespace
} // namespace vornel
