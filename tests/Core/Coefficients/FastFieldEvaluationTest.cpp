#include "Core/Coefficients/FastFieldEvaluation.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cstring>
#include <memory>
#include <random>
#include <thread>

using namespace vornel;

namespace {

// A distorted tetrahedral cube, so that the element maps are not all alike.
mfem::Mesh tetCube()
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double* x = mesh.GetVertex(v);
        x[0] += 0.1 * x[1] * x[2];
        x[2] += 0.05 * x[0];
    }
    return mesh;
}

void smooth(mfem::Vector const& x, mfem::Vector& y)
{
    y.SetSize(3);
    y(0) = std::sin(x(1)) + x(2) * x(2);
    y(1) = x(0) * x(2) - x(1);
    y(2) = std::cos(x(0) + x(1));
}

std::vector<mfem::IntegrationPoint> points()
{
    std::vector<mfem::IntegrationPoint> result;
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> unit(0.0, 0.3);
    for (int k = 0; k < 5; ++k)
    {
        mfem::IntegrationPoint ip;
        ip.Set3(unit(gen), unit(gen), unit(gen));
        result.push_back(ip);
    }
    return result;
}

void expectNear(mfem::Vector const& a, mfem::Vector const& b, char const* what)
{
    ASSERT_EQ(a.Size(), b.Size()) << what;
    for (int i = 0; i < a.Size(); ++i) EXPECT_NEAR(a(i), b(i), 1e-12) << what << " " << i;
}

} // namespace

TEST(FastFieldEvaluation, MatchesTheLibraryOnScalarAndEdgeFields)
{
    auto mesh = tetCube();
    mfem::H1_FECollection h1(3, 3);
    mfem::ND_FECollection nd(2, 3);
    mfem::FiniteElementSpace scalarSpace(&mesh, &h1), edgeSpace(&mesh, &nd);
    mfem::GridFunction u(&scalarSpace), E(&edgeSpace);
    mfem::FunctionCoefficient f([](mfem::Vector const& x) { return std::exp(x(0)) * x(1) - x(2) * x(2); });
    mfem::VectorFunctionCoefficient g(3, smooth);
    u.ProjectCoefficient(f);
    E.ProjectCoefficient(g);

    mfem::Vector fast, library;
    for (int e = 0; e < mesh.GetNE(); ++e)
        for (auto const& ip : points())
        {
            auto* T = mesh.GetElementTransformation(e);
            T->SetIntPoint(&ip);
            ASSERT_TRUE(FastFieldEvaluation::value(u, *T, ip, fast));
            EXPECT_NEAR(fast(0), u.GetValue(*T, ip), 1e-12);
            ASSERT_TRUE(FastFieldEvaluation::gradient(u, *T, ip, fast));
            u.GetGradient(*T, library);
            expectNear(fast, library, "gradient");
            ASSERT_TRUE(FastFieldEvaluation::value(E, *T, ip, fast));
            E.GetVectorValue(*T, ip, library);
            expectNear(fast, library, "edge value");
            ASSERT_TRUE(FastFieldEvaluation::curl(E, *T, ip, fast));
            E.GetCurl(*T, library);
            expectNear(fast, library, "curl");
        }

    // A boundary element of a continuous space.
    auto* B = mesh.GetBdrElementTransformation(3);
    mfem::IntegrationPoint ip;
    ip.Set2(0.2, 0.3);
    B->SetIntPoint(&ip);
    ASSERT_TRUE(FastFieldEvaluation::value(u, *B, ip, fast));
    EXPECT_NEAR(fast(0), u.GetValue(*B, ip), 1e-12);

    // Repeated evaluation reads cached tables and gives identical numbers.
    auto* T = mesh.GetElementTransformation(1);
    T->SetIntPoint(&ip);
    mfem::Vector again;
    FastFieldEvaluation::curl(E, *T, ip, fast);
    FastFieldEvaluation::curl(E, *T, ip, again);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fast(i), again(i));
}

TEST(FastFieldEvaluation, UnsupportedCasesFailAndTheWrappersFallBack)
{
    auto mesh = tetCube();
    auto other = tetCube();
    mfem::RT_FECollection rt(1, 3);
    mfem::H1_FECollection h1(2, 3);
    mfem::L2_FECollection l2(1, 3);
    mfem::FiniteElementSpace flux(&mesh, &rt), vector(&mesh, &h1, 3), broken(&mesh, &l2);
    mfem::GridFunction q(&flux), w(&vector), d(&broken);
    mfem::VectorFunctionCoefficient g(3, smooth);
    q.ProjectCoefficient(g);
    w.ProjectCoefficient(g);
    d = 1.0;

    mfem::IntegrationPoint ip;
    ip.Set3(0.2, 0.2, 0.2);
    auto* T = mesh.GetElementTransformation(0);
    T->SetIntPoint(&ip);
    mfem::Vector out, library;
    EXPECT_FALSE(FastFieldEvaluation::value(q, *T, ip, out));  // H(div)
    EXPECT_FALSE(FastFieldEvaluation::gradient(w, *T, ip, out)); // vdim 3
    auto* elsewhere = other.GetElementTransformation(0);
    elsewhere->SetIntPoint(&ip);
    EXPECT_FALSE(FastFieldEvaluation::value(w, *elsewhere, ip, out)); // another mesh
    auto* B = mesh.GetBdrElementTransformation(0);
    EXPECT_FALSE(FastFieldEvaluation::value(d, *B, ip, out)); // discontinuous on a boundary element

    FastVectorGridFunctionCoefficient fallback(&q);
    fallback.Eval(out, *T, ip);
    q.GetVectorValue(*T, ip, library);
    expectNear(out, library, "H(div) fallback");

    // A vector H1 field through the scalar wrapper: component 1.
    FastGridFunctionCoefficient first(&w);
    EXPECT_NEAR(first.Eval(*T, ip), w.GetValue(*T, ip, 1), 1e-12);

    // A planar mesh has no fast path: the wrapper gives the library's value.
    auto square = mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::TRIANGLE);
    mfem::H1_FECollection h1plane(2, 2);
    mfem::FiniteElementSpace plane(&square, &h1plane);
    mfem::GridFunction p(&plane);
    mfem::FunctionCoefficient f([](mfem::Vector const& x) { return x(0) * x(1); });
    p.ProjectCoefficient(f);
    auto* S = square.GetElementTransformation(2);
    mfem::IntegrationPoint ip2;
    ip2.Set2(0.3, 0.3);
    S->SetIntPoint(&ip2);
    EXPECT_FALSE(FastFieldEvaluation::value(p, *S, ip2, out));
    FastGridFunctionCoefficient planar(&p);
    EXPECT_EQ(planar.Eval(*S, ip2), p.GetValue(*S, ip2));
}

TEST(FastFieldEvaluation, ThreadsAgreeAndTheCacheStartsOverWhenFull)
{
    auto mesh = tetCube();
    mfem::ND_FECollection nd(1, 3);
    mfem::FiniteElementSpace space(&mesh, &nd);
    mfem::GridFunction E(&space);
    mfem::VectorFunctionCoefficient g(3, smooth);
    E.ProjectCoefficient(g);

    // Each thread uses its own transformations and sweeps more distinct points than the
    // cache holds; all must agree with the library's values computed beforehand.
    int const perElement = 16384 / mesh.GetNE() + 50;
    std::vector<mfem::Vector> expected;
    std::vector<std::pair<int, mfem::IntegrationPoint>> where;
    for (int e = 0; e < mesh.GetNE(); ++e)
        for (int k = 0; k < perElement; ++k)
        {
            mfem::IntegrationPoint ip;
            double const s = (k + 1.0) / (perElement + 2.0);
            ip.Set3(0.25 * s, 0.5 * s, 0.2);
            where.emplace_back(e, ip);
            auto* T = mesh.GetElementTransformation(e);
            T->SetIntPoint(&where.back().second);
            mfem::Vector value;
            E.GetCurl(*T, value);
            expected.push_back(value);
        }

    auto const before = FastFieldEvaluation::internal::tableCounts();
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            mfem::IsoparametricTransformation T;
            FastCurlGridFunctionCoefficient curl(&E);
            mfem::Vector out;
            for (std::size_t k = t; k < where.size(); k += 1)
            {
                mesh.GetElementTransformation(where[k].first, &T);
                T.SetIntPoint(&where[k].second);
                curl.Eval(out, T, where[k].second);
                for (int i = 0; i < 3; ++i)
                    if (std::abs(out(i) - expected[k](i)) > 1e-12) ++mismatches[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << t;
    // Every missing table was computed on a thread's own copy of the element, never on the
    // element the space shares between threads.
    auto const after = FastFieldEvaluation::internal::tableCounts();
    EXPECT_GT(after.onCopies, before.onCopies);
    EXPECT_EQ(after.onShared, before.onShared);
}

// Tensor-product bases too (their one-dimensional tables are the library's shared ones),
// on nodal meshes, whose maps use the nodes' element: four threads, all missing.
TEST(FastFieldEvaluation, ThreadsComputeMissingTablesOnTheirOwnElementCopies)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    mesh.SetCurvature(2);
    mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
        y = x;
        y(0) += 0.05 * x(1) * x(1);
    });
    mfem::H1_FECollection h1(3, 3);
    mfem::FiniteElementSpace space(&mesh, &h1);
    mfem::GridFunction u(&space);
    mfem::FunctionCoefficient f([](mfem::Vector const& x) { return std::sin(x(0)) + x(1) * x(2); });
    u.ProjectCoefficient(f);
    std::vector<std::pair<int, mfem::IntegrationPoint>> where;
    std::vector<mfem::Vector> expected;
    for (int e = 0; e < mesh.GetNE(); ++e)
        for (int k = 0; k < 40; ++k)
        {
            mfem::IntegrationPoint ip;
            ip.Set3(0.013 * k + 0.001 * e, 0.5 - 0.01 * k, 0.3);
            where.emplace_back(e, ip);
            auto* T = mesh.GetElementTransformation(e);
            T->SetIntPoint(&ip);
            mfem::Vector g;
            u.GetGradient(*T, g);
            expected.push_back(g);
        }
    auto const before = FastFieldEvaluation::internal::tableCounts();
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            mfem::IsoparametricTransformation T;
            mfem::Vector out;
            for (std::size_t k = 0; k < where.size(); ++k)
            {
                mesh.GetElementTransformation(where[k].first, &T);
                T.SetIntPoint(&where[k].second);
                if (!FastFieldEvaluation::gradient(u, T, where[k].second, out))
                {
                    ++mismatches[t];
                    continue;
                }
                for (int i = 0; i < 3; ++i)
                    if (std::abs(out(i) - expected[k](i)) > 1e-11) ++mismatches[t];
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << t;
    auto const after = FastFieldEvaluation::internal::tableCounts();
    EXPECT_GT(after.onCopies, before.onCopies);
    EXPECT_EQ(after.onShared, before.onShared);
}

// Coefficients read several fields at each point: more fields than the element lists held
// at once, read in turn, each give their own values, element after element.
TEST(FastFieldEvaluation, FieldsReadInTurnEachGiveTheirOwnValues)
{
    auto mesh = tetCube();
    mfem::H1_FECollection first(1, 3), second(2, 3), third(3, 3);
    mfem::FunctionCoefficient f([](mfem::Vector const& x) { return std::exp(x(0)) * x(1) - x(2) * x(2); });
    std::vector<std::unique_ptr<mfem::FiniteElementSpace>> spaces;
    std::vector<std::unique_ptr<mfem::GridFunction>> fields;
    for (auto* collection : {&first, &second, &third})
        for (int vdim : {1, 2})
        {
            spaces.push_back(std::make_unique<mfem::FiniteElementSpace>(&mesh, collection, vdim));
            fields.push_back(std::make_unique<mfem::GridFunction>(spaces.back().get()));
            fields.back()->Randomize(static_cast<int>(fields.size()));
        }
    mfem::Vector fast, library;
    for (int e = 0; e < mesh.GetNE(); e += 3)
        for (auto const& ip : points())
            for (int pass = 0; pass < 2; ++pass)
                for (auto const& u : fields)
                {
                    auto* T = mesh.GetElementTransformation(e);
                    T->SetIntPoint(&ip);
                    ASSERT_TRUE(FastFieldEvaluation::value(*u, *T, ip, fast));
                    u->GetVectorValue(*T, ip, library);
                    expectNear(fast, library, "value");
                }
}

// A space made at a dead one's address over another mesh carries the same sequence; the
// held dof list of the element asked for before must not be reused for it.
TEST(FastFieldEvaluation, ASpaceAtADeadOnesAddressGetsItsOwnDofs)
{
    auto first = tetCube();
    // The same cells numbered the other way round: as many dofs, other lists.
    auto second = tetCube();
    mfem::Array<int> reversed(second.GetNE());
    for (int e = 0; e < second.GetNE(); ++e) reversed[e] = second.GetNE() - 1 - e;
    second.ReorderElements(reversed);
    mfem::H1_FECollection h1(2, 3);
    mfem::FunctionCoefficient f([](mfem::Vector const& x) { return x(0) * x(0) + 2.0 * x(1) - x(2) * x(0); });
    alignas(mfem::FiniteElementSpace) unsigned char storage[sizeof(mfem::FiniteElementSpace)];
    mfem::IntegrationPoint ip;
    ip.Set3(0.2, 0.3, 0.1);
    for (auto* mesh : {&first, &second})
    {
        auto* space = new (storage) mfem::FiniteElementSpace(mesh, &h1);
        {
            mfem::GridFunction u(space);
            u.ProjectCoefficient(f);
            int const e = 40;
            auto* T = mesh->GetElementTransformation(e);
            T->SetIntPoint(&ip);
            mfem::Vector out;
            ASSERT_TRUE(FastFieldEvaluation::value(u, *T, ip, out));
            EXPECT_NEAR(out(0), u.GetValue(*T, ip), 1e-12);
        }
        space->~FiniteElementSpace();
    }
}

// A space made at a dead one's address over the same mesh holds the same dof lists, but the
// orientation of its edge and face dofs is an object of its own: the dead space's, freed and
// written over, must not be read for it.
TEST(FastFieldEvaluation, ASpaceAtADeadOnesAddressTakesItsOwnOrientation)
{
    auto mesh = tetCube();
    mfem::ND_FECollection nd(2, 3);
    mfem::VectorFunctionCoefficient f(3, smooth);
    alignas(mfem::FiniteElementSpace) unsigned char storage[sizeof(mfem::FiniteElementSpace)];
    mfem::IntegrationPoint ip;
    ip.Set3(0.2, 0.3, 0.1);
    std::vector<void*> overwritten;
    for (int pass = 0; pass < 2; ++pass)
    {
        auto* space = new (storage) mfem::FiniteElementSpace(&mesh, &nd);
        {
            mfem::GridFunction u(space);
            u.ProjectCoefficient(f);
            // The element asked for last on the dead space comes first on the new one.
            for (int const e : pass == 0 ? std::vector{17, 40} : std::vector{40, 17})
            {
                auto* T = mesh.GetElementTransformation(e);
                T->SetIntPoint(&ip);
                mfem::Vector fast, library;
                ASSERT_TRUE(FastFieldEvaluation::curl(u, *T, ip, fast));
                u.GetCurl(*T, library);
                expectNear(fast, library, "curl");
            }
        }
        space->~FiniteElementSpace();
        // The allocator hands the freed orientation objects' memory out again: here, zeroed.
        for (int k = 0; k < 64 && pass == 0; ++k)
        {
            overwritten.push_back(::operator new(sizeof(mfem::ND_TetDofTransformation)));
            std::memset(overwritten.back(), 0, sizeof(mfem::ND_TetDofTransformation));
        }
    }
    for (void* p : overwritten) ::operator delete(p);
}

// A sheet inside the mesh carries boundary elements of its own; the library reaches a field
// on a boundary element through the face's boundary transformations, which such a face lacks.
// The wrappers read the field in the volume element beside the face instead.
TEST(FastFieldEvaluation, TheWrappersReadAFieldOnAnInnerSheetInTheVolumeBesideIt)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
    int sheet[4];
    int found = 0;
    for (int v = 0; v < mesh.GetNV() && found < 4; ++v)
        if (mesh.GetVertex(v)[0] == 0.5) sheet[found++] = v;
    ASSERT_EQ(found, 4);
    std::swap(sheet[2], sheet[3]); // (y, z) = (0, 0), (1, 0), (1, 1), (0, 1) round the square
    mesh.AddBdrQuad(sheet, 7);
    mesh.FinalizeTopology(false);
    mesh.Finalize();
    int const inner = mesh.GetNBE() - 1;
    ASSERT_EQ(mesh.GetBdrAttribute(inner), 7);

    // E = (0, 0, x) lies in the lowest-order edge space of a box: curl E = (0, -1, 0).
    mfem::ND_FECollection nd(1, 3);
    mfem::FiniteElementSpace space(&mesh, &nd);
    mfem::GridFunction E(&space);
    mfem::VectorFunctionCoefficient field(3, [](mfem::Vector const& x, mfem::Vector& y) {
        y.SetSize(3);
        y = 0.0;
        y(2) = x(0);
    });
    E.ProjectCoefficient(field);

    mfem::IntegrationPoint ip;
    ip.Set2(0.3, 0.6);
    auto* T = mesh.GetBdrElementTransformation(inner);
    T->SetIntPoint(&ip);
    mfem::Vector x(3), value, curl;
    T->Transform(ip, x);
    FastVectorGridFunctionCoefficient values(&E);
    values.Eval(value, *T, ip);
    ASSERT_EQ(value.Size(), 3);
    EXPECT_NEAR(value(0), 0.0, 1e-12);
    EXPECT_NEAR(value(1), 0.0, 1e-12);
    EXPECT_NEAR(value(2), x(0), 1e-12);
    FastCurlGridFunctionCoefficient curls(&E);
    curls.Eval(curl, *T, ip);
    ASSERT_EQ(curl.Size(), 3);
    EXPECT_NEAR(curl(0), 0.0, 1e-12);
    EXPECT_NEAR(curl(1), -1.0, 1e-12);
    EXPECT_NEAR(curl(2), 0.0, 1e-12);
}
