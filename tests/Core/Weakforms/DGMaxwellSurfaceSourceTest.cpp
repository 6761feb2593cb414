/*
 * Checks the surface source terms of the DG Maxwell form at three levels that build on one
 * another. A current model turns a unit normal and field values into a pair of surface currents J
 * and M, evaluateSurfaceSourceFlux turns that pair into six numbers at a face point, and the
 * integrator spreads the six numbers over the element vectors of a face. The models and the flux
 * are compared with values worked out by hand. The element vectors are compared with
 * evaluateSurfaceSourceFlux itself, so that test relies on the point values being right.
 */
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"
#include "Core/Weakforms/SurfaceCurrentModels.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <cmath>
#include <format>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel {
namespace {

using Core::WeakForms::DGMaxwellSurfaceSourceIntegrator;
using Core::WeakForms::evaluateSurfaceSourceFlux;
using Core::WeakForms::PrescribedFieldCurrent;
using Core::WeakForms::ResistiveCurrent;
using Core::WeakForms::SurfaceCurrentModel;

std::shared_ptr<mfem::VectorCoefficient> constantField(double x, double y, double z)
{
    return std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({x, y, z}));
}

// Any face point will do for fields that are constant.
struct AnyFacePoint
{
    // The mesh is declared first because T refers to a transformation object the mesh owns. That
    // object keeps a pointer to ip once SetAllIntPoints has run, so ip has to live as long as T is
    // used.
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 2.0);
    mfem::IntegrationPoint ip = mfem::Geometries.GetCenter(mfem::Geometry::SQUARE);
    mfem::FaceElementTransformations& T = *mesh.GetFaceElementTransformations(0);
    AnyFacePoint() { T.SetAllIntPoints(&ip); }
};

void expectVector(mfem::Vector const& v, double x, double y, double z)
{
    EXPECT_NEAR(v(0), x, 1e-15);
    EXPECT_NEAR(v(1), y, 1e-15);
    EXPECT_NEAR(v(2), z, 1e-15);
}

TEST(SurfaceCurrentModels, PrescribedFieldAndResistiveSheetTables)
{
    AnyFacePoint at;
    PrescribedFieldCurrent incident(constantField(1, 0, 0), constantField(0, 1, 0));
    {
        // The expected values fit M = n x (first field) and J = -n x (second field): z x x = y
        // gives M = (0, 1, 0), and z x y = -x gives J = (1, 0, 0).
        auto const [J, M] = incident.eval(FixedVector(0, 0, 1), at.T, at.ip);
        expectVector(J, 1, 0, 0);
        expectVector(M, 0, 1, 0);
    }
    {
        // Both currents are odd in the normal, so turning it round flips both signs.
        auto const [J, M] = incident.eval(FixedVector(0, 0, -1), at.T, at.ip);
        expectVector(J, -1, 0, 0);
        expectVector(M, 0, -1, 0);
    }
    {
        // Fields along the normal have no tangential part and so drive no current.
        PrescribedFieldCurrent normal(constantField(0, 0, 2), constantField(0, 0, -3));
        auto const [J, M] = normal.eval(FixedVector(0, 0, 1), at.T, at.ip);
        expectVector(J, 0, 0, 0);
        expectVector(M, 0, 0, 0);
    }

    // The current is the tangential field over the resistance: (3, 4, 0) / 2 = (1.5, 2, 0). It
    // does not depend on which way the normal points, hence the same expectation for both signs.
    ResistiveCurrent sheet(constantField(3, 4, 5), 2.0);
    for (double nz : {1.0, -1.0})
    {
        auto const [J, M] = sheet.eval(FixedVector(0, 0, nz), at.T, at.ip);
        expectVector(J, 1.5, 2, 0);
        expectVector(M, 0, 0, 0);
    }
    ResistiveCurrent normalField(constantField(0, 0, 5), 2.0);
    expectVector(normalField.eval(FixedVector(0, 0, 1), at.T, at.ip).first, 0, 0, 0);

    // An infinite resistance is an open sheet; a NaN one carries NaN currents.
    ResistiveCurrent open(constantField(3, 4, 5), std::numeric_limits<double>::infinity());
    expectVector(open.eval(FixedVector(0, 0, 1), at.T, at.ip).first, 0, 0, 0);
    ResistiveCurrent unknown(constantField(3, 4, 5), std::nan(""));
    EXPECT_TRUE(std::isnan(unknown.eval(FixedVector(0, 0, 1), at.T, at.ip).first(0)));
    // Construction itself has to throw, and the message must quote the rejected value; ADD_FAILURE
    // is reached only if the constructor returns.
    for (double R : {0.0, -2.0})
    {
        try
        {
            ResistiveCurrent bad(constantField(3, 4, 5), R);
            ADD_FAILURE() << "R = " << R << " was taken";
        }
        catch (std::invalid_argument const& e)
        {
            EXPECT_EQ(std::string(e.what()),
                      std::format("ResistiveCurrent: the surface resistance {} is not a positive finite number.", R));
        }
    }
}

// Fixed currents whatever the point and normal.
class FixedCurrents : public SurfaceCurrentModel
{
  public:
    FixedCurrents(FixedVector J, FixedVector M) : J_(J), M_(M) {}
    std::pair<FixedVector, FixedVector> eval(FixedVector const&, mfem::FaceElementTransformations&,
                                             mfem::IntegrationPoint const&) const override
    {
        return {J_, M_};
    }

  private:
    FixedVector J_, M_;
};

TEST(DGMaxwellSurfaceSource, PointValues)
{
    FixedVector const n(0, 0, 1), J(1, 2, 3), M(-1, 0.5, 2);
    double const Z = 4.0;
    // The first three entries are -J/2 - beta/(2Z) n x M, the last three -M/2 + beta Z/2 n x J.
    // With Z = 4 the factors are 0.125 and 2, so the first entry is -0.5 + 0.0625 = -0.4375 and
    // the fourth is 0.5 - 4 = -3.5.
    auto const v = evaluateSurfaceSourceFlux(n, J, M, Z, 1.0);
    // n x M = (-0.5, -1, 0), n x J = (-2, 1, 0).
    double const expected[6] = {-0.5 - 0.125 * -0.5, -1.0 - 0.125 * -1.0, -1.5, 0.5 + 2.0 * -2.0, -0.25 + 2.0 * 1.0,
                                -1.0};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(v[k], expected[k], 1e-15) << k;

    // beta = 0: the half currents alone.
    auto const half = evaluateSurfaceSourceFlux(n, J, M, Z, 0.0);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(half[k], -0.5 * J(k));
        EXPECT_EQ(half[3 + k], -0.5 * M(k));
    }

    // A prescribed field seen from the other side: half currents negated, cross terms kept.
    AnyFacePoint at;
    PrescribedFieldCurrent incident(constantField(0.3, -1.2, 0.7), constantField(0.9, 0.4, -0.2));
    FixedVector const m(0.6, 0.0, 0.8), minus(-0.6, 0.0, -0.8);
    auto const [J1, M1] = incident.eval(m, at.T, at.ip);
    auto const [J2, M2] = incident.eval(minus, at.T, at.ip);
    auto const first = evaluateSurfaceSourceFlux(m, J1, M1, Z, 1.0);
    auto const second = evaluateSurfaceSourceFlux(minus, J2, M2, Z, 1.0);
    for (int k = 0; k < 3; ++k)
    {
        // Negating the normal and both currents leaves n x M and n x J as they were, while -J/2
        // becomes +J/2. The two sides therefore differ by exactly one whole current.
        EXPECT_NEAR(second[k], first[k] + J1(k), 1e-14);
        EXPECT_NEAR(second[3 + k], first[3 + k] + M1(k), 1e-14);
    }
}

// Element vectors of a unit cube's faces: with constant currents, component c of the
// element vector sums to the point value times the face area (the nodal basis sums to one).
TEST(DGMaxwellSurfaceSource, ElementVectorsOnBoundaryAndInteriorFaces)
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 2.0);
    mfem::L2_FECollection fec(2, 3, mfem::BasisType::GaussLobatto);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    int const nd = fes.GetFE(0)->GetDof();
    FixedVector const J(1, 2, 3), M(-1, 0.5, 2);
    auto model = std::make_shared<FixedCurrents>(J, M);
    DGMaxwellSurfaceSourceIntegrator integ(model, std::make_shared<mfem::ConstantCoefficient>(4.0), 1.0);

    // The overload for a volume element must leave the vector alone. Two entries with known values
    // would reveal either a resize or a zeroing.
    mfem::Vector untouched({7.0, 8.0});
    integ.AssembleRHSElementVect(*fes.GetFE(0), *mesh.GetElementTransformation(0), untouched);
    ASSERT_EQ(untouched.Size(), 2);
    EXPECT_EQ(untouched(0), 7.0);

    for (int j = 0; j < mesh.GetNumFaces(); ++j)
    {
        mfem::FaceElementTransformations& Tr = *mesh.GetFaceElementTransformations(j);
        bool const interior = Tr.Elem2No >= 0;
        mfem::Vector elvect;
        if (interior)
            integ.AssembleRHSElementVect(*fes.GetFE(Tr.Elem1No), *fes.GetFE(Tr.Elem2No), Tr, elvect);
        else
            integ.AssembleRHSElementVect(*fes.GetFE(Tr.Elem1No), Tr, elvect);
        ASSERT_EQ(elvect.Size(), 6 * nd * (interior ? 2 : 1));
        // Assembly has moved the transformation to its own quadrature points, so a point is set
        // again before the Jacobian is read. The faces are flat, so the centre gives the normal of
        // the whole face.
        Tr.SetAllIntPoints(&mfem::Geometries.GetCenter(mfem::Geometry::SQUARE));
        FixedVector n;
        // CalcOrtho returns a normal whose length is the area scale, pointing out of the first
        // element; the flux function is given a unit vector.
        mfem::CalcOrtho(Tr.Jacobian(), n);
        n /= n.Norml2();
        for (int side = 0; side < (interior ? 2 : 1); ++side)
        {
            FixedVector const nu = side == 0 ? n : FixedVector(-n(0), -n(1), -n(2));
            auto const value = evaluateSurfaceSourceFlux(nu, J, M, 4.0, 1.0);
            for (int c = 0; c < 6; ++c)
            {
                double sum = 0.0;
                // The layout is side, then component, then node. With nd = 27, component 2 of the
                // second side starts at 162 + 54 = 216. Each face has area 1, so the sum equals
                // the point value directly.
                for (int i = 0; i < nd; ++i) sum += elvect(6 * nd * side + c * nd + i);
                EXPECT_NEAR(sum, value[c], 1e-13) << "face " << j << ", side " << side << ", component " << c;
            }
        }
    }
}

} // namespace
} // namespace vornel
