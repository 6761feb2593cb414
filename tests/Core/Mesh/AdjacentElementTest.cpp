// A boundary point seen from its volume element must be the same physical point, whatever
// the face's orientation in the element, the element shape or the curvature.
#include "Core/Mesh/AdjacentElement.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>

using namespace vornel;

namespace {

// The unit cube of `type`, its nodes quadratic and moved off the straight positions, with
// volume attribute 2 on the half x > 0.5 and boundary attribute 7 on the internal face x = 0.5,
// each of its elements the face as its first element sees it, or turned over (`flipped`),
// its vertices then started `rotated` places on.
mfem::Mesh distortedCube(mfem::Element::Type type, bool flipped = false, int rotated = 0)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, type, 1.0, 1.0, 1.0);
    mfem::Vector centre(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, centre);
        mesh.SetAttribute(e, centre(0) > 0.5 ? 2 : 1);
    }
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e2 < 0 || mesh.GetAttribute(e1) == mesh.GetAttribute(e2)) continue;
        auto* sheet = mesh.GetFace(f)->Duplicate(&mesh);
        int* vertices = sheet->GetVertices();
        int const count = sheet->GetNVertices();
        if (flipped) std::reverse(vertices + 1, vertices + count);
        std::rotate(vertices, vertices + rotated % count, vertices + count);
        mesh.AddBdrElement(sheet);
        mesh.SetBdrAttribute(mesh.GetNBE() - 1, 7);
    }
    mesh.FinalizeTopology();
    mesh.Finalize();
    mesh.SetAttributes();
    mesh.SetCurvature(2);
    mesh.Transform([](mfem::Vector const& y, mfem::Vector& x) {
        x = y;
        x(0) += 0.05 * std::sin(3.0 * y(1)) * y(2);
        x(1) += 0.04 * y(0) * y(0) * std::cos(2.0 * y(2));
        x(2) += 0.03 * y(0) * y(1);
    });
    return mesh;
}

} // namespace

TEST(AdjacentElement, ABoundaryPointIsTheSamePointInTheVolumeElement)
{
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON, mfem::Element::WEDGE})
    {
        SCOPED_TRACE(static_cast<int>(type));
        auto mesh = distortedCube(type);
        int internal = 0;
        // The second case asks for the side with attribute 2: on the internal face that is
        // the face's second element for half of the faces.
        for (int wanted : {1, 2})
            for (int b = 0; b < mesh.GetNBE(); ++b)
            {
                auto& boundary = *mesh.GetBdrElementTransformation(b);
                auto const& rule = mfem::IntRules.Get(mesh.GetBdrElementGeometry(b), 4);
                for (int p = 0; p < rule.GetNPoints(); ++p)
                {
                    boundary.SetIntPoint(&rule.IntPoint(p));
                    mfem::Vector expected(3);
                    boundary.Transform(rule.IntPoint(p), expected);
                    int attribute = 0;
                    bool const called = onAdjacentVolume(
                        boundary, [&](int a) { return a == wanted; },
                        [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                            mfem::Vector x(3);
                            volume.Transform(point, x);
                            x -= expected;
                            EXPECT_LT(x.Normlinf(), 1e-11) << "boundary element " << b;
                            EXPECT_EQ(&volume.GetIntPoint(), &point);
                            attribute = volume.Attribute;
                        });
                    ASSERT_TRUE(called);
                    if (mesh.GetBdrAttribute(b) == 7)
                    {
                        EXPECT_EQ(attribute, wanted);
                        ++internal;
                    }
                }
            }
        EXPECT_GT(internal, 0);
    }
}

TEST(AdjacentElement, AVolumeTransformationIsLeftAlone)
{
    auto mesh = distortedCube(mfem::Element::HEXAHEDRON);
    auto& volume = *mesh.GetElementTransformation(0);
    EXPECT_FALSE(onAdjacentVolume(volume, [](int) { return true; },
                                  [](mfem::ElementTransformation&, mfem::IntegrationPoint const&) { FAIL(); }));
}

// Between two volumes of the model a sheet reads the one its normal points away from, whether
// that is the face's first element or not.
TEST(AdjacentElement, ASheetReadsTheVolumeItsNormalPointsAwayFrom)
{
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON, mfem::Element::WEDGE})
        for (bool flipped : {false, true})
        {
            SCOPED_TRACE(std::to_string(static_cast<int>(type)) + (flipped ? " flipped" : ""));
            auto mesh = distortedCube(type, flipped);
            int sheets = 0;
            for (int b = 0; b < mesh.GetNBE(); ++b)
            {
                if (mesh.GetBdrAttribute(b) != 7) continue;
                auto& boundary = *mesh.GetBdrElementTransformation(b);
                boundary.SetIntPoint(&mfem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b)));
                mfem::Vector normal(3), x(3), read(3);
                mfem::CalcOrtho(boundary.Jacobian(), normal);
                boundary.Transform(boundary.GetIntPoint(), x);
                ASSERT_TRUE(onAdjacentVolume(
                    boundary, [](int) { return true; },
                    [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                        volume.Transform(point, read);
                        EXPECT_EQ(volume.Attribute, normal(0) > 0.0 ? 1 : 2);
                    }));
                read -= x;
                EXPECT_LT(read.Normlinf(), 1e-11);
                ++sheets;
            }
            EXPECT_GT(sheets, 0);
        }
}

namespace {

// Checks, at each sheet element's centre, that the outward sign turns its normal out of the
// volumes of `wanted` attribute (the half x < 1/2 for 1, the other for 2: the face bends
// little, so its normal's x component tells the side), and that on the outer boundary and
// on a sheet inside or outside the model the sign is 1. Returns the sheet elements seen.
int expectOutward(mfem::Mesh& mesh)
{
    int sheets = 0;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        EXPECT_EQ(outwardSign(mesh, b, [](int) { return true; }), 1);
        EXPECT_EQ(outwardSign(mesh, b, [](int) { return false; }), 1);
        for (int wanted : {1, 2})
        {
            int const sign = outwardSign(mesh, b, [wanted](int a) { return a == wanted; });
            if (mesh.GetBdrAttribute(b) != 7)
            {
                EXPECT_EQ(sign, 1) << "outer boundary element " << b;
                continue;
            }
            auto& boundary = *mesh.GetBdrElementTransformation(b);
            boundary.SetIntPoint(&mfem::Geometries.GetCenter(mesh.GetBdrElementGeometry(b)));
            mfem::Vector normal(3);
            mfem::CalcOrtho(boundary.Jacobian(), normal);
            EXPECT_GT(sign * normal(0) * (wanted == 1 ? 1.0 : -1.0), 0.0) << "boundary element " << b;
        }
        if (mesh.GetBdrAttribute(b) == 7) ++sheets;
    }
    return sheets;
}

} // namespace

// Where the model ends at a face inside the mesh, whichever of its vertex orders the face was
// written in, and whichever of its volumes is the face's first element.
TEST(AdjacentElement, TheOutwardSignTurnsAFaceWhereTheModelEndsOutOfTheModel)
{
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON, mfem::Element::WEDGE})
        for (bool flipped : {false, true})
            for (int rotated = 0; rotated < 4; ++rotated)
            {
                SCOPED_TRACE(std::to_string(static_cast<int>(type)) + (flipped ? " flipped " : " ") +
                             std::to_string(rotated));
                auto mesh = distortedCube(type, flipped, rotated);
                EXPECT_GT(expectOutward(mesh), 0);
            }
}

// A nonconforming mesh refined on one side of the face: the boundary elements lie on faces
// whose cell across is a coarser one, or on the coarse face the finer cells hang from.
TEST(AdjacentElement, TheOutwardSignHoldsOnHangingFaces)
{
    for (int refined : {1, 2})
        for (bool flipped : {false, true})
        {
            SCOPED_TRACE(std::to_string(refined) + (flipped ? " flipped" : ""));
            auto mesh = distortedCube(mfem::Element::HEXAHEDRON, flipped);
            mesh.EnsureNCMesh();
            mfem::Array<int> cells;
            for (int e = 0; e < mesh.GetNE(); ++e)
                if (mesh.GetAttribute(e) == refined) cells.Append(e);
            mesh.GeneralRefinement(cells, 1);
            int hanging = 0;
            for (int b = 0; b < mesh.GetNBE(); ++b)
                if (mesh.GetBdrAttribute(b) == 7 &&
                    !mesh.GetFaceInformation(mesh.GetBdrElementFaceIndex(b)).IsConforming())
                    ++hanging;
            EXPECT_GT(hanging, 0);
            EXPECT_GT(expectOutward(mesh), 0);
        }
}
