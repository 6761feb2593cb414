/*
 * Checks how meshes whose boundary has two matching sides are paired, and how the unknowns on
 * those sides are tied together. The file-local helpers build a cube that is either cut or whole
 * and solve a problem with a known solution on it. Data flows from a pair of boundary markers and
 * a rigid transform to face pairs, then to signed dof pairs from make_dof_pairs, then to a
 * ConstraintProjection that reduces the system and lifts the solution. The later tests take these
 * stages one by one, with small meshes and exact error texts. Counts and failures are combined
 * over MPI processes, so each process has to reach the same reductions.
 */
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/ConstraintProjection.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchDofs.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "MeshTestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

using namespace vornel;

namespace {

// Goes through a file so that the mesh passes through the same loading path as a real one, with
// the interface condition present from the start. The two sides of the cut lie on each other,
// hence the identity transform.
std::unique_ptr<Mesh> loadCut(int n, std::string const& tag, bool reversed = false, double nudge = 0.0)
{
    auto serial = test::cutCube(n, reversed, nudge);
    // The temporary file has to stay in scope until the Mesh constructor has read its path, which
    // the return statement below ensures.
    test::TempMeshFile file(serial, tag);
    auto condition =
        std::make_shared<MatchingInterfaceCondition>("cut", "side0", "side1", Types::RigidTransform());
    return std::make_unique<Mesh>(file.path(), SharedList<MatchingInterfaceCondition>{condition},
                                  SharedList<MergedInterfaceCondition>{});
}

std::unique_ptr<Mesh> loadPlain(int n, std::string const& tag)
{
    auto serial = test::makeCube(n);
    test::TempMeshFile file(serial, tag);
    return std::make_unique<Mesh>(file.path(), SharedList<MatchingInterfaceCondition>{},
                                  SharedList<MergedInterfaceCondition>{});
}

// Vanishes wherever a coordinate is 0 or 1, so a zero grid function already carries the right
// boundary values in the H1 case.
double sines(mfem::Vector const& x)
{
    return std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
}

// Each component depends on a different coordinate than its own, so the divergence is zero and
// curl curl E equals -ΔE = π²E. Unlike the scalar solution, its tangential part is not zero on the
// outer boundary and has to be projected there.
void fieldE(mfem::Vector const& x, mfem::Vector& E)
{
    E.SetSize(3);
    E(0) = std::sin(M_PI * x(1));
    E(1) = std::sin(M_PI * x(2));
    E(2) = std::sin(M_PI * x(0));
}

// Solves A x = b, with the interface constraints eliminated when `projection` is given.
void solve(mfem::HypreParMatrix& A, mfem::Vector& B, mfem::Vector& X, ConstraintProjection const* projection)
{
    std::unique_ptr<mfem::HypreParMatrix> reduced;
    // Points either at A or at the matrix held by `reduced`, which is declared before the solvers
    // and so outlives them.
    mfem::HypreParMatrix* system = &A;
    // Wraps the data of B without copying it, using the row partitioning of A.
    mfem::HypreParVector b(A.GetComm(), A.GetGlobalNumRows(), B.GetData(), A.GetRowStarts());
    // Sized from A in both cases: the reduced matrix keeps a unit row for each slave dof instead
    // of dropping it.
    mfem::HypreParVector rb(A);
    if (projection)
    {
        reduced = projection->reduce(A);
        projection->restrict(b, rb);
        system = reduced.get();
    }
    else
    {
        rb = b;
    }
    mfem::HypreBoomerAMG amg(*system);
    amg.SetPrintLevel(0);
    mfem::HyprePCG pcg(*system);
    // The callers compare two discrete solutions to 1e-10 or 1e-9, so the iteration error has to
    // lie far below that.
    pcg.SetTol(1e-15);
    pcg.SetMaxIter(3000);
    pcg.SetPrintLevel(0);
    pcg.SetPreconditioner(amg);
    // PCG starts from the contents of X. Zero is a valid start because the essential values also
    // reach the system through B.
    X = 0.0;
    pcg.Mult(rb, X);
    // The reduced system leaves slave entries uncoupled from the rest, so their solved values mean
    // nothing until lift recomputes them from their masters.
    if (projection) projection->lift(X);
}

// Filled by position in solveBoth and unpacked by structured bindings, so the order of the members
// matters.
struct Errors
{
    double cut;
    double plain;
};

// L2 errors of -Δu = 3π²u (H1) or curl curl E + E = (π² + 1) E (Nédélec) with the exact
// solution imposed on the outer boundary, on the cut and on the uncut cube.
Errors solveBoth(int n, int order, bool nedelec, bool reversed = false)
{
    // Index 0 is the cut cube, index 1 the uncut one.
    double error[2] = {0.0, 0.0};
    for (int variant = 0; variant < 2; ++variant)
    {
        auto mesh = variant == 0 ? loadCut(n, "cut", reversed) : loadPlain(n, "plain");
        auto& pmesh = *mesh->getParMesh();
        std::unique_ptr<mfem::FiniteElementCollection> fec;
        if (nedelec)
            fec = std::make_unique<mfem::ND_FECollection>(order, 3);
        else
            fec = std::make_unique<mfem::H1_FECollection>(order, 3);
        mfem::ParFiniteElementSpace space(&pmesh, fec.get());

        mfem::Array<int> outer(pmesh.bdr_attributes.Max()), essential;
        outer = 0;
        // Attributes 1 to 6 are the outer faces. The sides of the cut, 7 and 8, keep the flag 0:
        // they are tied by the constraints, not given boundary values.
        for (int a = 1; a <= 6; ++a) outer[a - 1] = 1;
        space.GetEssentialTrueDofs(outer, essential);

        mfem::ParBilinearForm a(&space);
        mfem::ParLinearForm b(&space);
        mfem::ParGridFunction x(&space);
        mfem::FunctionCoefficient u(sines);
        mfem::ProductCoefficient f(3.0 * M_PI * M_PI, u);
        mfem::VectorFunctionCoefficient E(3, fieldE);
        mfem::ScalarVectorProductCoefficient g((M_PI * M_PI + 1.0), E);
        // Supplies the boundary values for H1 and clears the interior entries. The Nédélec branch
        // then overwrites the outer tangential dofs.
        x = 0.0;
        if (nedelec)
        {
            a.AddDomainIntegrator(new mfem::CurlCurlIntegrator);
            a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator);
            b.AddDomainIntegrator(new mfem::VectorFEDomainLFIntegrator(g));
            x.ProjectBdrCoefficientTangent(E, outer);
        }
        else
        {
            a.AddDomainIntegrator(new mfem::DiffusionIntegrator);
            b.AddDomainIntegrator(new mfem::DomainLFIntegrator(f));
        }
        a.Assemble();
        b.Assemble();
        mfem::HypreParMatrix A;
        mfem::Vector X, B;
        a.FormLinearSystem(essential, x, b, A, X, B);

        // Stays null for the uncut cube, which makes solve take the unconstrained path.
        std::unique_ptr<ConstraintProjection> projection;
        if (variant == 0)
            projection = std::make_unique<ConstraintProjection>(
                make_dof_pairs(space, Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8}),
                               Types::RigidTransform()),
                space);
        solve(A, B, X, projection.get());
        // Needs the lifted X, since it spreads the true dofs to the local copies that the error
        // integral reads.
        a.RecoverFEMSolution(X, b, x);
        error[variant] = nedelec ? x.ComputeL2Error(E) : x.ComputeL2Error(u);
    }
    return {error[0], error[1]};
}

} // namespace

// Quadratic H1 elements have an L2 error of order h³, so halving h should divide the error by
// about 8, and log2(8) = 3. The tolerance of 0.35 accepts ratios from about 6.3 to 10.2.
TEST(MatchingInterface, CutCubeEqualsUncutAndConvergesAtOrderThree)
{
    // Zero means that there is no coarser result yet, so n = 2 has no rate to check.
    double previous = 0.0;
    for (int n : {2, 4, 8})
    {
        auto const [cut, plain] = solveBoth(n, 2, false);
        EXPECT_NEAR(cut, plain, 1e-10) << n;
        if (previous > 0)
        {
            EXPECT_NEAR(std::log2(previous / cut), 3.0, 0.35) << n;
        }
        previous = cut;
    }
}

TEST(MatchingInterface, NedelecEdgeSignsAcrossTheCut)
{
    // Order 2 has face-interior dofs, so the face block is exercised too. With the copies
    // numbered backwards every edge of side 1 runs against its partner.
    for (bool reversed : {false, true})
        for (int order : {1, 2})
        {
            auto const [cut, plain] = solveBoth(4, order, true, reversed);
            EXPECT_NEAR(cut, plain, 1e-9) << order << " " << reversed;
            // An absolute bound as well: agreement between the two cubes alone would also hold if
            // both solutions were equally wrong.
            EXPECT_LT(cut, order == 1 ? 0.1 : 0.01) << order << " " << reversed;
        }

    // The reversed edges pair with a coefficient of -1, the others with +1.
    for (bool reversed : {false, true})
    {
        auto mesh = loadCut(2, "signs", reversed);
        mfem::ND_FECollection nd(1, 3);
        mfem::ParFiniteElementSpace space(mesh->getParMesh(), &nd);
        auto const pairs =
            make_dof_pairs(space, Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8}), Types::RigidTransform());
        int counts[2] = {0, 0}; // coefficient -1, +1
        for (auto const& pair : pairs)
        {
            // Compared exactly, as a sign is expected here and not a rounded ratio.
            ASSERT_EQ(std::abs(pair.coefficient), 1.0);
            ++counts[pair.coefficient > 0 ? 1 : 0];
        }
        MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        // 12 edges on the cut, each paired once (on the process owning both true dofs).
        EXPECT_EQ(counts[reversed ? 0 : 1], 12) << reversed;
        EXPECT_EQ(counts[reversed ? 1 : 0], 0) << reversed;
    }
}

// Random masters, lifted and distributed to every process's copies: on each matched face of
// each process both sides hold the same values, at dofs owned here and elsewhere alike.
TEST(MatchingInterface, LiftedValuesAgreeAcrossTheCutOnEveryProcess)
{
    auto mesh = loadCut(4, "lifted", true);
    auto& pmesh = *mesh->getParMesh();
    Marker const side0(Where::Boundary, {7}), side1(Where::Boundary, {8});
    Types::RigidTransform const T;
    for (bool nedelec : {false, true})
    {
        std::unique_ptr<mfem::FiniteElementCollection> fec;
        if (nedelec)
            fec = std::make_unique<mfem::ND_FECollection>(1, 3);
        else
            fec = std::make_unique<mfem::H1_FECollection>(2, 3);
        mfem::ParFiniteElementSpace space(&pmesh, fec.get());
        ConstraintProjection const projection(make_dof_pairs(space, side0, side1, T), space);
        mfem::Vector x(space.GetTrueVSize());
        // A different seed on each process keeps values from agreeing across processes by chance.
        x.Randomize(7 + test::worldRank());
        projection.lift(x);
        mfem::ParGridFunction field(&space);
        // Copies the owned values to each process that shares the dof, so the comparison below
        // also covers dofs owned elsewhere.
        field.SetFromTrueDofs(x);
        // A negative entry encodes a dof with the opposite sign: -4 stands for dof 3 and yields
        // -field(3).
        auto value = [&](int dof) { return dof >= 0 ? field(dof) : -field(-1 - dof); };

        int compared = 0;
        mfem::Array<int> d0, d1;
        for (auto const& [be0, be1] : MeshIteratorMatchingInterface(pmesh, side0, side1, T))
        {
            space.GetBdrElementVDofs(be0, d0);
            space.GetBdrElementVDofs(be1, d1);
            // The two lists come in each face's own order and edge directions. This rearranges d1
            // and adjusts its signs so that entry i of both lists refers to the same place.
            MatchDofsHelper::matchDofs(d0, d1, space, be0, be1, T, 1e-12);
            for (int i = 0; i < d0.Size(); ++i, ++compared)
                EXPECT_NEAR(value(d1[i]), value(d0[i]), 1e-14) << nedelec << " face " << be0 << " dof " << i;
        }
        MPI_Allreduce(MPI_IN_PLACE, &compared, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        // Guards against a loop that compared nothing: 16 faces, each with 4 edge dofs for
        // lowest-order Nédélec or 9 nodes for quadratic H1.
        EXPECT_EQ(compared, 16 * (nedelec ? 4 : 9)) << nedelec;
    }
}

TEST(MatchingInterface, AFaceThatFailsToMatchOnOneProcessStopsEveryProcess)
{
    // Only the face at the nudged corner fails, on the one process that holds it.
    auto mesh = loadCut(4, "nudged", false, 1e-9);
    mfem::H1_FECollection h1(1, 3);
    mfem::ParFiniteElementSpace space(mesh->getParMesh(), &h1);
    int ownFailures = 0;
    try
    {
        make_dof_pairs(space, Marker(Where::Boundary, {7}), Marker(Where::Boundary, {8}), Types::RigidTransform());
        ADD_FAILURE() << "the nudged face matched";
    }
    catch (std::runtime_error const& e)
    {
        std::string const message = e.what();
        // The exact text separates the process where matching failed from those that were merely
        // told about it.
        ownFailures = message == "matchDofs: could not find a unique geometric match within tolerance" ? 1 : 0;
        if (ownFailures == 0)
        {
            EXPECT_EQ(message, "make_dof_pairs: matching the interface's dofs failed on another process.");
        }
    }
    // Every process has to leave make_dof_pairs by an exception to get here with the test intact;
    // the sum then shows that exactly one failure was local.
    MPI_Allreduce(MPI_IN_PLACE, &ownFailures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(ownFailures, 1);
}

TEST(MatchingInterface, DofPairsRefuseSidesWhoseCountsDisagree)
{
    // The counts are sums over processes, which count a shared vertex on each of them:
    // their texts are checked on one process.
    VORNEL_SERIAL_ONLY();
    auto cube = test::makeCube(2);
    mfem::Array<int> vertices;
    for (int b = 0; b < cube.GetNBE(); ++b)
        if (cube.GetBdrAttribute(b) == 3)
        {
            cube.GetBdrElementVertices(b, vertices);
            // The copy reuses existing vertices, so markers {3, 9} select 5 faces but still 9
            // vertices. That passes the vertex check and reaches the face check.
            cube.AddBdrQuad(vertices.GetData(), 9); // a second face on one of side 1's
            break;
        }
    // Rebuilds the topology with the added face; false means that no boundary elements are
    // generated.
    cube.FinalizeTopology(false);
    mfem::ParMesh mesh(MPI_COMM_WORLD, cube);
    mfem::H1_FECollection h1(1, 3);
    mfem::ParFiniteElementSpace space(&mesh, &h1);
    Types::RigidTransform shift;
    shift.translation(0) = -1.0;
    Marker const x0(Where::Boundary, {5}), x1(Where::Boundary, {3}), x1AndCopy(Where::Boundary, {3, 9}),
        both(Where::Boundary, {3, 5});
    // Each side is a 2 x 2 grid of faces with 3 x 3 vertices, and order 1 has one dof per vertex.
    EXPECT_EQ(make_dof_pairs(space, x0, x1, shift).size(), 9u);
    // The two opposite sides share no vertex, so their union has 18. The face counts differ too, 4
    // against 8, which shows that vertices are checked first.
    EXPECT_THROW_MSG(make_dof_pairs(space, x0, both, shift), std::runtime_error,
                     "make_dof_pairs: vertex counts disagree across the matching interface (marker0 has 9, marker1 "
                     "has 18; counts are summed across MPI ranks and may double-count shared vertices in parallel)");
    EXPECT_THROW_MSG(make_dof_pairs(space, x0, x1AndCopy, shift), std::runtime_error,
                     "make_dof_pairs: boundary-face counts disagree across the matching interface (marker0 has 4, "
                     "marker1 has 5; counts summed across MPI ranks)");
    // Both counts agree here, but without the shift the sides lie one unit apart and no face finds
    // a partner.
    EXPECT_THROW_MSG(make_dof_pairs(space, x0, x1, Types::RigidTransform()), std::runtime_error,
                     "make_dof_pairs: the matching iterator found 0 face pairs globally but each side has 4 boundary "
                     "faces — pairs may have been split across MPI ranks by partitioning (mesh-load matching "
                     "conditions are required for parallel runs) or the meshes are non-conforming / the "
                     "rotation/translation argument is wrong");
}

TEST(MatchingInterface, PairsFollowTheTransformAndIgnoreVertexOrder)
{
    VORNEL_SERIAL_ONLY();
    auto cube = test::makeCube(4);
    // Side 1 is x = 1 (attribute 3), carried onto side 0, x = 0 (attribute 5).
    Types::RigidTransform shift;
    shift.translation(0) = -1.0;
    MeshIteratorMatchingInterface pairs(cube, Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}), shift);
    ASSERT_EQ(pairs.size(), 16u);
    int last = -1;
    mfem::Vector c0(3), c1(3);
    for (auto [be0, be1] : pairs)
    {
        // Pairs come in strictly increasing order of the side 0 element.
        EXPECT_GT(be0, last);
        last = be0;
        EXPECT_EQ(cube.GetBdrAttribute(be0), 5);
        EXPECT_EQ(cube.GetBdrAttribute(be1), 3);
        cube.GetBdrElementTransformation(be0)->Transform(mfem::Geometries.GetCenter(mfem::Geometry::SQUARE), c0);
        // The mesh reuses one transformation object for these calls, so each centre is computed
        // before the next request.
        cube.GetBdrElementTransformation(be1)->Transform(mfem::Geometries.GetCenter(mfem::Geometry::SQUARE), c1);
        EXPECT_NEAR(c1(1), c0(1), 1e-14);
        EXPECT_NEAR(c1(2), c0(2), 1e-14);
    }

    // Positions that agree to 2e-12 but lie on both sides of a rounding midpoint of the
    // key grid still pair.
    auto shifted = test::makeCube(1);
    for (int v = 0; v < shifted.GetNV(); ++v) shifted.GetVertex(v)[1] += 0.5e-5 - 1e-12;
    // With a grid of 1e-5, side 0 has y = 0.5e-5 - 1e-12, which rounds to cell 0, while side 1
    // moves to 0.5e-5 + 1e-12, which rounds to cell 1. Comparing rounded keys for equality alone
    // would miss this pair.
    shift.translation(1) = 2e-12;
    MeshIteratorMatchingInterface midpoint(shifted, Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                                           shift);
    EXPECT_EQ(midpoint.size(), 1u);

    // Coincident faces: two copies on side 1 go to the first two of three copies on side 0.
    auto copies = test::makeCube(1);
    mfem::Array<int> vertices;
    std::vector<int> side0, side1;
    // Taken before the loop because AddBdrQuad raises the element count, and the copies must not
    // be copied again.
    int const original = copies.GetNBE();
    for (int b = 0; b < original; ++b)
    {
        int const attribute = copies.GetBdrAttribute(b);
        if (attribute != 3 && attribute != 5) continue;
        copies.GetBdrElementVertices(b, vertices);
        // Two extra copies make three faces on side 0, one extra makes two on side 1.
        for (int k = 0; k < (attribute == 5 ? 2 : 1); ++k) copies.AddBdrQuad(vertices.GetData(), attribute);
    }
    copies.FinalizeTopology(false);
    for (int b = 0; b < copies.GetNBE(); ++b)
    {
        if (copies.GetBdrAttribute(b) == 5) side0.push_back(b);
        if (copies.GetBdrAttribute(b) == 3) side1.push_back(b);
    }
    // Drops the offset left over from the midpoint case.
    shift.translation(1) = 0.0;
    MeshIteratorMatchingInterface coincident(copies, Marker(Where::Boundary, {5}), Marker(Where::Boundary, {3}),
                                             shift);
    ASSERT_EQ(side0.size(), 3u);
    // Coincident faces pair in index order, and the third copy on side 0 stays without a partner.
    std::vector<std::pair<int, int>> const expected{{side0[0], side1[0]}, {side0[1], side1[1]}};
    std::vector<std::pair<int, int>> const found(coincident.begin(), coincident.end());
    EXPECT_EQ(found, expected);
}

TEST(MatchingInterface, AFaceKeyIsTheSortedGridOfItsMovedVertices)
{
    VORNEL_SERIAL_ONLY();
    auto cube = test::makeCube(1);
    Types::RigidTransform shift;
    shift.translation(0) = -1.0;
    shift.translation(2) = 0.25;
    mfem::Array<int> vertices;
    for (int b = 0; b < cube.GetNBE(); ++b)
    {
        if (cube.GetBdrAttribute(b) != 3) continue; // the face x = 1
        cube.GetBdrElementVertices(b, vertices);
        FaceKey expected;
        for (int v : vertices)
        {
            double const* x = cube.GetVertex(v);
            // The transform is applied before rounding, so the key describes where the vertex
            // lands. Each coordinate becomes a whole number of 1e-5 steps.
            expected.push_back({std::llround((x[0] - 1.0) / 1e-5), std::llround(x[1] / 1e-5),
                                std::llround((x[2] + 0.25) / 1e-5)});
        }
        // Sorting makes the key independent of the order in which the face lists its vertices.
        std::ranges::sort(expected);
        EXPECT_EQ(make_face_key(cube, b, 1e-5, shift), expected);
        // The corner (1, 0, 0) moves to (0, 0, 0.25) and sorts first.
        EXPECT_EQ(expected.front(), (std::array<std::int64_t, 3>{0, 0, 25000}));
    }
}

TEST(MatchingInterface, MatchDofsReordersNodesAndFlipsReversedEdges)
{
    VORNEL_SERIAL_ONLY();
    // One edge carrying two boundary segments that list its ends in opposite orders.
    mfem::Mesh mesh(2, 4, 2, 2, 2);
    double const points[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (auto const& p : points) mesh.AddVertex(p[0], p[1]);
    int const t0[3] = {0, 1, 2}, t1[3] = {1, 3, 2};
    mesh.AddTriangle(t0, 1);
    mesh.AddTriangle(t1, 2);
    int const s0[2] = {0, 1}, s1[2] = {1, 0}; // the edge y = 0, listed both ways
    mesh.AddBdrSegment(s0, 1);
    mesh.AddBdrSegment(s1, 2);
    mesh.FinalizeTopology();
    mesh.Finalize();
    mfem::H1_FECollection h1(3, 2);
    mfem::FiniteElementSpace scalar(&mesh, &h1);
    mfem::Array<int> d0, d1;
    scalar.GetBdrElementDofs(0, d0);
    scalar.GetBdrElementDofs(1, d1);
    // Both segments lie on the same edge and so have the same dofs: once matched, d1 must equal
    // the list that d0 held before the call.
    auto expected = d0;
    MatchDofsHelper::matchDofs(d0, d1, scalar, 0, 1, Types::RigidTransform(), 1e-12);
    for (int i = 0; i < d0.Size(); ++i) EXPECT_EQ(d1[i], expected[i]) << i;

    // One entry short; its contents are not set, as the length alone has to be refused.
    mfem::Array<int> shorter(d1.Size() - 1);
    EXPECT_THROW_MSG(MatchDofsHelper::matchDofs(d0, shorter, scalar, 0, 1, Types::RigidTransform(), 1e-12),
                     std::runtime_error, "matchDofs: size mismatch");
    Types::RigidTransform away;
    away.translation(1) = 1e-3;
    // Fetched again because the first call reordered d1. The shift of 1e-3 is then far beyond the
    // tolerance of 1e-12.
    scalar.GetBdrElementDofs(1, d1);
    EXPECT_THROW_MSG(MatchDofsHelper::matchDofs(d0, d1, scalar, 0, 1, away, 1e-12), std::runtime_error,
                     "matchDofs: could not find a unique geometric match within tolerance");
}

// The library reads a boundary element's index without a check, on both paths and for a
// face block: an index outside the mesh is refused before anything is read.
TEST(MatchingInterface, BoundaryElementsOutsideTheMeshAreRefused)
{
    VORNEL_SERIAL_ONLY();
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
    int const nbe = mesh.GetNBE();
    mfem::H1_FECollection h1(1, 3);
    mfem::ND_FECollection nd(2, 3);
    for (mfem::FiniteElementCollection const* collection : {static_cast<mfem::FiniteElementCollection const*>(&h1),
                                                            static_cast<mfem::FiniteElementCollection const*>(&nd)})
    {
        mfem::FiniteElementSpace space(&mesh, collection);
        // One index of each pair is valid; the other is just below the range or, with nbe, just
        // past its end. Both argument positions are tried.
        for (auto [be0, be1] : {std::pair{0, -1}, std::pair{-1, 0}, std::pair{0, nbe}, std::pair{nbe, 0}})
        {
            mfem::Array<int> d0, d1;
            space.GetBdrElementDofs(0, d0);
            space.GetBdrElementDofs(0, d1);
            auto const before = d1;
            EXPECT_THROW_MSG(MatchDofsHelper::matchDofs(d0, d1, space, be0, be1, Types::RigidTransform(), 1e-12),
                             std::runtime_error, "matchDofs: mesh.GetBdrElement returned nullptr");
            // A refused call must leave the caller's list as it was.
            for (int i = 0; i < d1.Size(); ++i) EXPECT_EQ(d1[i], before[i]);
            // The face block reports a bad index through its result, where matchDofs throws.
            EXPECT_FALSE(MatchDofsHelper::matchFaceDofBlock(space, be0, be1, Types::RigidTransform()));
        }
    }
}

TEST(ConstraintProjection, PairsBuildTheProjections)
{
    auto serial = mfem::Mesh::MakeCartesian3D(3, 3, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection fec(2, 3);
    mfem::ParFiniteElementSpace space(&mesh, &fec);
    int const n = space.GetTrueVSize();
    // The pairs below use local true dofs up to 5 on each process.
    ASSERT_GE(n, 6);

    int const owned = space.GetLocalTDofNumber(0);
    // Entry -1 decodes to dof -1 - (-1) = 0 with the sign -1, so it has the same true dof as entry
    // 0.
    EXPECT_EQ(get_local_dof(space, -1), std::make_pair(owned, -1.0));
    EXPECT_EQ(get_local_dof(space, 0), std::make_pair(owned, 1.0));
    EXPECT_THROW_MSG(MeshIteratorCell(mesh, Marker(Where::Boundary, {1})), ApplicationException,
                     "MeshIteratorCell: Marker must be defined on volume elements.");

    ConstraintProjection none({}, space);
    EXPECT_EQ(none.getCompactSize(), n);
    mfem::Vector x(n), y;
    x.Randomize(1);
    y = x;
    none.lift(y);
    for (int i = 0; i < n; ++i) EXPECT_EQ(y(i), x(i));

    // A pair is master, slave, coefficient. Two pairs with the same slave add up: x5 = -x0 + 2 x1.
    ConstraintProjection two({{0, 5, -1.0}, {1, 5, 2.0}}, space);
    // An arbitrary value that lift has to overwrite, not add to.
    x(5) = 123.0;
    two.lift(x);
    EXPECT_DOUBLE_EQ(x(5), -x(0) + 2.0 * x(1));
    mfem::Vector compact, back;
    two.packCompact(x, compact);
    // The compact form drops the single slave; liftCompact restores it from the masters.
    EXPECT_EQ(compact.Size(), n - 1);
    two.liftCompact(compact, back);
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(back(i), x(i)) << i;

    // Reducing the identity: the slave row becomes a unit row, the master diagonals grow
    // by the squared coefficients.
    mfem::SparseMatrix eye(n, n);
    for (int i = 0; i < n; ++i) eye.Set(i, i, 1.0);
    // The parallel matrix needs the finished CSR form and refers to its arrays, so `eye` has to
    // outlive it.
    eye.Finalize();
    mfem::HypreParMatrix I(space.GetComm(), space.GlobalTrueVSize(), space.GetTrueDofOffsets(), &eye);
    auto const reduced = two.reduce(I);
    mfem::SparseMatrix diagonal;
    reduced->GetDiag(diagonal);
    // Master 0 gains (-1)² on its diagonal, 1 + 1 = 2; master 1 gains 2², 1 + 4 = 5. Dof 2 takes
    // part in no pair and keeps 1.
    EXPECT_DOUBLE_EQ(diagonal(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(diagonal(1, 1), 5.0);
    EXPECT_DOUBLE_EQ(diagonal(5, 5), 1.0);
    EXPECT_DOUBLE_EQ(diagonal(2, 2), 1.0);

    // The pairs are wrong on the last process only; every process stops.
    bool const failingHere = test::worldRank() == test::worldSize() - 1;
    // The chain is given in both orders, so detection cannot depend on which pair comes first.
    // Index n is one past the last local dof. In the last case both indices are bad, and the
    // expected text shows that the slave is checked first.
    for (auto const& [pairs, message] : std::vector<std::pair<std::vector<DofPair>, std::string>>{
             {{{0, 1, 1.0}, {1, 2, 1.0}}, "ConstraintProjection: master_tdof appears as slave (chain not allowed)"},
             {{{1, 2, 1.0}, {0, 1, 1.0}}, "ConstraintProjection: master_tdof appears as slave (chain not allowed)"},
             {{{n, 1, 1.0}}, "ConstraintProjection: master_tdof out of range (off-rank masters not yet supported)"},
             {{{n, -1, 1.0}}, "ConstraintProjection: slave_tdof out of range"}})
        EXPECT_THROW_MSG(ConstraintProjection(failingHere ? pairs : std::vector<DofPair>{{0, 5, 1.0}}, space),
                         std::runtime_error,
                         failingHere ? message
                                     : "ConstraintProjection: the constraint pairs are invalid on another process.");
}

// Every interior face of the whole mesh is met once: on its process when both cells are
// there, else as a face shared between two processes, which the iteration leaves out.
TEST(MeshIteratorIFaceCell, VisitsEachLocalInteriorFaceOnceInFaceOrder)
{
    struct Case
    {
        char const* name;
        mfem::Mesh serial;
        int interior;
    };
    // A 3 x 3 grid has 2 inner lines of 3 edges in each direction, 12 in total. The 2 x 2 x 3 box
    // has 6 + 6 + 8 = 20 inner faces.
    Case cases[] = {{"quadrilaterals", mfem::Mesh::MakeCartesian2D(3, 3, mfem::Element::QUADRILATERAL), 12},
                    {"hexahedra", mfem::Mesh::MakeCartesian3D(2, 2, 3, mfem::Element::HEXAHEDRON), 20}};
    for (auto& c : cases)
    {
        mfem::ParMesh mesh(MPI_COMM_WORLD, c.serial);
        int visited = 0;
        int previous = -1;
        MeshIteratorIFaceCell faces(mesh);
        // An explicit iterator is needed because the face number comes from it and not from the
        // pair it yields.
        for (auto it = faces.begin(); it != faces.end(); ++it)
        {
            auto const [first, second] = *it;
            int e1 = -1, e2 = -1;
            mesh.GetFaceElements(it.face(), &e1, &e2);
            EXPECT_GT(it.face(), previous) << c.name;
            EXPECT_EQ(first, e1) << c.name;
            EXPECT_EQ(second, e2) << c.name;
            EXPECT_TRUE(first >= 0 && second >= 0 && first != second) << c.name;
            previous = it.face();
            ++visited;
        }
        int const shared = Parallel::GetSum(mesh.GetNSharedFaces());
        // A shared face is counted by both of its processes, hence the half. For example, 9
        // visited faces and a shared sum of 6 give 9 + 3 = 12.
        EXPECT_EQ(Parallel::GetSum(visited) + shared / 2, c.interior) << c.name;
    }
}
