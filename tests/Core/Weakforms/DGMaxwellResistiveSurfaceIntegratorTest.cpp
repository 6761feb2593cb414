#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellResistiveSurfaceIntegrator;
using namespace test::dgmaxwell;

// Two unit cubes stacked in z: their shared face has the normal (0, 0, 1) out of the lower.
struct StackedPair
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 2.0);
    mfem::L2_FECollection fec{1, 3, mfem::BasisType::GaussLobatto};
    mfem::FiniteElementSpace fes{&mesh, &fec};
    mfem::Vector attributeZ = mfem::Vector({300.0, 500.0});

    StackedPair()
    {
        mesh.SetAttribute(0, 1);
        mesh.SetAttribute(1, 2);
        mesh.SetAttributes();
    }

    int interiorFace() const
    {
        for (int j = 0; j < mesh.GetNumFaces(); ++j)
            if (!mesh.GetFaceInformation(j).IsBoundary()) return j;
        return -1;
    }

    mfem::DenseMatrix faceMatrix(DGMaxwellResistiveSurfaceIntegrator& integ, int face)
    {
        mfem::FaceElementTransformations* T = mesh.GetFaceElementTransformations(face);
        mfem::DenseMatrix M;
        integ.AssembleFaceMatrix(*fes.GetFE(T->Elem1No), *fes.GetFE(T->Elem2No >= 0 ? T->Elem2No : T->Elem1No), *T,
                                 M);
        return M;
    }

    // Side s's face mass matrix, sum of w phi_k phi_l over the integrator's default rule.
    mfem::DenseMatrix sideMass(int face, int side)
    {
        mfem::FaceElementTransformations* T = mesh.GetFaceElementTransformations(face);
        mfem::FiniteElement const& el = *fes.GetFE(side == 0 ? T->Elem1No : T->Elem2No);
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2 + T->Elem1->OrderW());
        int const n = el.GetDof();
        mfem::DenseMatrix m(n);
        m = 0.0;
        mfem::Vector phi(n);
        for (int p = 0; p < rule.GetNPoints(); ++p)
        {
            T->SetAllIntPoints(&rule.IntPoint(p));
            el.CalcShape(side == 0 ? T->GetElement1IntPoint() : T->GetElement2IntPoint(), phi);
            mfem::AddMult_a_VVt(rule.IntPoint(p).weight * T->Weight(), phi, m);
        }
        return m;
    }
};

mfem::DenseMatrix blockOf(mfem::DenseMatrix const& M, int row0, int col0, int n)
{
    mfem::DenseMatrix b(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) b(i, j) = M(row0 + i, col0 + j);
    return b;
}

double maxDifference(mfem::DenseMatrix a, mfem::DenseMatrix const& b, double scale)
{
    a.Add(-scale, b);
    return a.MaxMaxNorm();
}

// Normal (0, 0, 1): electric block diag(-s/2, -s/2, 0); H_x from E_y with -s Z beta / 2 and
// H_y from E_x with +s Z beta / 2; on the upper side the magnetic entries change sign. Both
// sides take the lower element's wave impedance; nothing couples the two elements.
TEST(DGMaxwellResistiveSurface, BlocksOfAFaceWithNormalAlongZ)
{
    StackedPair pair;
    int const face = pair.interiorFace();
    ASSERT_GE(face, 0);
    mfem::FaceElementTransformations* T = pair.mesh.GetFaceElementTransformations(face);
    T->SetAllIntPoints(&mfem::Geometries.GetCenter(mfem::Geometry::SQUARE));
    mfem::Vector normal(3);
    mfem::CalcOrtho(T->Jacobian(), normal);
    ASSERT_GT(normal(2), 0.0) << "the lower cube is the face's first element";

    double const R = 50.0, beta = 0.75;
    double const s = 1.0 / R, Z = pair.attributeZ(0);
    auto impedance = std::make_shared<mfem::PWConstCoefficient>(pair.attributeZ);
    DGMaxwellResistiveSurfaceIntegrator integ(impedance, R, beta);
    mfem::DenseMatrix const M = pair.faceMatrix(integ, face);
    int const n = pair.fes.GetFE(0)->GetDof();
    ASSERT_EQ(M.Height(), 12 * n);

    for (int side = 0; side < 2; ++side)
    {
        mfem::DenseMatrix const m = pair.sideMass(face, side);
        double const flip = side == 0 ? 1.0 : -1.0;
        double expected[6][6] = {};
        expected[0][0] = expected[1][1] = -0.5 * s;
        expected[3][1] = -0.5 * s * Z * beta * flip;
        expected[4][0] = +0.5 * s * Z * beta * flip;
        int const o = 6 * n * side;
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c)
                EXPECT_LT(maxDifference(blockOf(M, o + r * n, o + c * n, n), m, expected[r][c]), 1e-14 * Z * s)
                    << "side " << side << ", row " << r << ", column " << c;
        // No coupling with the other element.
        for (int r = 0; r < 6 * n; ++r)
            for (int c = 0; c < 6 * n; ++c) EXPECT_EQ(M(o + r, 6 * n * (1 - side) + c), 0.0);
    }
}

TEST(DGMaxwellResistiveSurface, ScalesWithTheConductanceAndTheWeight)
{
    StackedPair pair;
    int const face = pair.interiorFace();
    auto impedance = std::make_shared<mfem::ConstantCoefficient>(376.7);
    DGMaxwellResistiveSurfaceIntegrator fifty(impedance, 50.0, 1.0), hundred(impedance, 100.0, 1.0),
        electricOnly(impedance, 50.0, 0.0);
    mfem::DenseMatrix const a = pair.faceMatrix(fifty, face);
    mfem::DenseMatrix b = pair.faceMatrix(hundred, face);
    EXPECT_LT(maxDifference(b, a, 0.5), 1e-15 * a.MaxMaxNorm());

    // beta = 0: no magnetic rows, the electric loss stays.
    mfem::DenseMatrix const e = pair.faceMatrix(electricOnly, face);
    int const n = pair.fes.GetFE(0)->GetDof();
    for (int side = 0; side < 2; ++side)
        for (int r = 0; r < 6 * n; ++r)
            for (int c = 0; c < 12 * n; ++c)
            {
                int const row = 6 * n * side + r;
                EXPECT_EQ(e(row, c), r >= 3 * n ? 0.0 : a(row, c));
            }

    // A boundary face is one-sided.
    int boundary = -1;
    for (int j = 0; j < pair.mesh.GetNumFaces(); ++j)
        if (pair.mesh.GetFaceInformation(j).IsBoundary()) boundary = j;
    EXPECT_EQ(pair.faceMatrix(fifty, boundary).Height(), 6 * n);
}

// The impedance is taken as given: an infinite one is an open sheet, whose conductance 0
// leaves the face without a term, and a negative one flips the sign of the term.
TEST(DGMaxwellResistiveSurface, TakesAnyImpedance)
{
    StackedPair pair;
    int const face = pair.interiorFace();
    auto impedance = std::make_shared<mfem::ConstantCoefficient>(376.7);
    DGMaxwellResistiveSurfaceIntegrator fifty(impedance, 50.0, 1.0), negative(impedance, -50.0, 1.0),
        open(impedance, std::numeric_limits<double>::infinity(), 1.0);
    mfem::DenseMatrix const a = pair.faceMatrix(fifty, face);
    EXPECT_EQ(pair.faceMatrix(open, face).MaxMaxNorm(), 0.0);
    EXPECT_LT(maxDifference(pair.faceMatrix(negative, face), a, -1.0), 1e-15 * a.MaxMaxNorm());
}

} // namespace
} // namespace vornel
