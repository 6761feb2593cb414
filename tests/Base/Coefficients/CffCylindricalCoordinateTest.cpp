/*
 * Evaluates a vector function given by radial, azimuthal and axial components about a frame's z
 * axis, and compares the world vectors it yields with values worked out by hand or from plain
 * geometry. IdentityMap lets a test name a world point directly: it passes the coordinates to mfem
 * as an integration point and hands back the engine's answer. Frames are set entry by entry or
 * built by rotationAbout. The last test follows the function through its saved record and through
 * records with a part missing or of the wrong kind.
 */
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CffCylindricalCoordinate.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <random>

using namespace vornel;

namespace {

// An affine transformation whose world point equals the integration point's coordinates.
class IdentityMap
{
  public:
    IdentityMap()
    {
        // The transformation keeps a pointer to the element, which is why tet is static and
        // outlives every map.
        T.SetFE(&tet);
        auto& points = T.GetPointMat();
        points.SetSize(3, 4);
        points = 0.0;
        // The columns are the vertices (0,0,0), (1,0,0), (0,1,0) and (0,0,1). Their weights are
        // 1-x-y-z, x, y and z, so the sum is (x, y, z) itself, also for points far outside the
        // tetrahedron such as (-3, 0, 0).
        points(0, 1) = points(1, 2) = points(2, 3) = 1.0;
    }

    mfem::Vector at(mfem::VectorCoefficient const& engine, double x, double y, double z)
    {
        ip.Set3(x, y, z);
        // T stores this address and not a copy, so the point is a member that lives as long as T.
        T.SetIntPoint(&ip);
        mfem::Vector v;
        const_cast<mfem::VectorCoefficient&>(engine).Eval(v, T, ip);
        return v;
    }

  private:
    static inline mfem::Linear3DFiniteElement const tet;
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
};

std::shared_ptr<CffVectorVariableInputTrait> constant(double x, double y, double z)
{
    return std::make_shared<CffConstantVector>(x, y, z);
}

void expectVector(mfem::Vector const& v, std::array<double, 3> const& expected, double tolerance = 1e-15)
{
    // A failed ASSERT leaves this helper before v is indexed, but the calling test goes on.
    ASSERT_EQ(v.Size(), 3);
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(v[d], expected[d], tolerance) << "component " << d;
}

// Rodrigues' formula, R = I + sin(angle) K + (1 - cos(angle)) K^2, with K the cross-product matrix
// of the unit axis. About z by 90 degrees, K^2 is diag(-1, -1, 0), so R(1, 0) = 1 and R(0, 0) = 0:
// x turns into y. The axis may have any length but zero, which would divide by zero.
Types::RigidTransform rotationAbout(std::array<double, 3> axis, double angle, FixedVector const& t)
{
    double n = std::hypot(axis[0], axis[1], axis[2]);
    for (auto& a : axis) a /= n;
    double c = std::cos(angle), s = std::sin(angle);
    FixedMatrix R;
    // Must follow the normalisation, since K built from a longer axis would give no rotation.
    auto const [x, y, z] = axis;
    double const K[3][3] = {{0, -z, y}, {z, 0, -x}, {-y, x, 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            double kk = 0.0;
            for (int k = 0; k < 3; ++k) kk += K[i][k] * K[k][j];
            R(i, j) = (i == j ? 1.0 : 0.0) + s * K[i][j] + (1 - c) * kk;
        }
    return Types::RigidTransform(R, t);
}

} // namespace

TEST(CffCylindricalCoordinate, IdentityFrame)
{
    IdentityMap map;
    Types::RigidTransform identity;
    auto radial = CffCylindricalCoordinate(identity, constant(1, 0, 0)).getEngine();
    // Here cos phi = 0 and sin phi = 1, so the radial direction is y; the height 5 plays no part.
    expectVector(map.at(*radial, 0, 2, 5), {0, 1, 0});
    expectVector(map.at(*radial, -3, 0, 0), {-1, 0, 0});

    auto azimuthal = CffCylindricalCoordinate(identity, constant(0, 1, 0)).getEngine();
    // The azimuthal direction is (-sin phi, cos phi, 0), which gives y at phi = 0 and -x at phi =
    // 90 degrees.
    expectVector(map.at(*azimuthal, 1, 0, 0), {0, 1, 0});
    expectVector(map.at(*azimuthal, 0, 1, 0), {-1, 0, 0});

    // On the axis the frame's x and y axes stand in for the radial and azimuthal directions.
    auto general = CffCylindricalCoordinate(identity, constant(2, 3, 4)).getEngine();
    expectVector(map.at(*general, 0, 0, 7), {2, 3, 4});
}

TEST(CffCylindricalCoordinate, RotatedAndTranslatedFrames)
{
    IdentityMap map;
    FixedMatrix R;
    R(0, 2) = 1.0; // third column (1, 0, 0): the cylinder axis is the world x axis
    R(1, 1) = 1.0;
    R(2, 0) = -1.0;
    auto axial = CffCylindricalCoordinate(Types::RigidTransform(R, FixedVector::Null), constant(0, 0, 1)).getEngine();
    // A purely axial value is R e_z at any point, even at the origin, where the angle is
    // undefined.
    expectVector(map.at(*axial, 0.3, -2, 5), {1, 0, 0});
    expectVector(map.at(*axial, 0, 0, 0), {1, 0, 0});

    Types::RigidTransform shifted(FixedMatrix::Identity, FixedVector(1, 1, 0));
    auto radial = CffCylindricalCoordinate(shifted, constant(1, 0, 0)).getEngine();
    // Relative to the frame the point is (2, 1, 0) - (1, 1, 0) = (1, 0, 0), so the radial
    // direction is x. Without the shift it would be (2, 1, 0)/sqrt 5.
    expectVector(map.at(*radial, 2, 1, 0), {1, 0, 0});

    // Against plain geometry: the radial direction is the part of (x - t) across the axis
    // R e_z, the azimuthal one the axis crossed with it.
    auto frame = rotationAbout({1, 2, -0.5}, 0.9, FixedVector(0.2, -0.4, 1.0));
    FixedVector axis(frame.rotation(0, 2), frame.rotation(1, 2), frame.rotation(2, 2));
    auto mixed = CffCylindricalCoordinate(frame, constant(2, -3, 0.5)).getEngine();
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> coordinate(-2.0, 2.0);
    for (int n = 0; n < 20; ++n)
    {
        double x[3] = {coordinate(generator), coordinate(generator), coordinate(generator)};
        double d[3];
        for (int i = 0; i < 3; ++i) d[i] = x[i] - frame.translation[i];
        double along = d[0] * axis[0] + d[1] * axis[1] + d[2] * axis[2];
        double r[3];
        for (int i = 0; i < 3; ++i) r[i] = d[i] - along * axis[i];
        double rn = std::hypot(r[0], r[1], r[2]);
        for (auto& ri : r) ri /= rn;
        // Axis cross radial, in this order, makes radial, azimuthal and axial a right-handed
        // triple; swapping the factors would flip the sign.
        double phi[3] = {axis[1] * r[2] - axis[2] * r[1], axis[2] * r[0] - axis[0] * r[2], axis[0] * r[1] - axis[1] * r[0]};
        std::array<double, 3> expected;
        for (int i = 0; i < 3; ++i) expected[i] = 2 * r[i] - 3 * phi[i] + 0.5 * axis[i];
        // The two routes round differently, hence a wider tolerance than the default.
        expectVector(map.at(*mixed, x[0], x[1], x[2]), expected, 1e-13);
    }
}

// A frame whose matrix is not orthonormal is used as given: the point enters the frame by
// R transposed, p = R^T (x - t), and the result leaves it by R. Only entries that are not
// finite are refused, which no record could hold.
TEST(CffCylindricalCoordinate, AFrameThatIsNoRotationIsUsedAsGiven)
{
    IdentityMap map;
    FixedMatrix sheared = FixedMatrix::Identity;
    // With this entry the transpose and the inverse differ: x - t = (1, 1, 0) becomes (1, 2, 0) by
    // R^T but would be (0, 1, 0) by the inverse.
    sheared(0, 1) = 1.0;
    Types::RigidTransform const frame(sheared, FixedVector(0, 0, 1));
    auto radial = CffCylindricalCoordinate(frame, constant(1, 0, 0)).getEngine();
    // p = (1, 2, 0): cos phi = 1/sqrt 5, sin phi = 2/sqrt 5, and R (cos phi, sin phi, 0).
    double const root5 = std::sqrt(5.0);
    expectVector(map.at(*radial, 1, 1, 1), {3 / root5, 2 / root5, 0}, 1e-15);
    EXPECT_THROW_MSG(CffCylindricalCoordinate(Types::RigidTransform(FixedMatrix::Identity, FixedVector(std::nan(""), 0, 0)),
                                              constant(1, 0, 0)),
                     ValueRefused, "CffCylindricalCoordinate: translation is (nan, 0, 0); it must be a finite number.");
    FixedMatrix broken = FixedMatrix::Identity;
    // Row 1, column 1 is entry 3 * 1 + 1 = 4 of the flat numbering that the message uses.
    broken(1, 1) = std::numeric_limits<double>::infinity();
    EXPECT_THROW_MSG(CffCylindricalCoordinate(Types::RigidTransform(broken, FixedVector::Null), constant(1, 0, 0)),
                     ValueRefused, "CffCylindricalCoordinate: rotation[4] is inf; it must be a finite number.");
}

TEST(CffCylindricalCoordinate, RecordsRoundTrip)
{
    auto frame = rotationAbout({0, 1, 1}, 0.4, FixedVector(1, 2, 3));
    CffCylindricalCoordinate function(frame, constant(1, 0.5, 2));
    EXPECT_EQ(function.getName(), "CffCylindricalCoordinate");
    Properties record;
    function.save(record);
    auto const& json = record.getJson();
    EXPECT_EQ(json["ClassName"], "CffCylindricalCoordinate");
    // Two entries off the diagonal, compared exactly: a record that stored the transpose would
    // fail here.
    EXPECT_EQ(json["Transform"]["Rotation"]["XY"].get<double>(), frame.rotation(0, 1));
    EXPECT_EQ(json["Transform"]["Rotation"]["ZX"].get<double>(), frame.rotation(2, 0));
    EXPECT_EQ(json["Transform"]["Translation"]["Z"].get<double>(), 3.0);
    EXPECT_EQ(json["Vector"]["ClassName"], "CffConstantVector");

    Properties parent;
    // restore looks a child up by its key, so the record is first placed under one in a parent.
    parent.save("Cff", json);
    std::shared_ptr<CffVectorVariableInputTrait> restored;
    Serialization::restore(parent, restored, "Cff");
    ASSERT_TRUE(dynamic_cast<CffCylindricalCoordinate*>(restored.get()));
    Properties again;
    restored->save(again);
    EXPECT_EQ(again.getJson(), json);

    IdentityMap map;
    auto a = function.getEngine();
    auto b = restored->getEngine();
    for (auto const& p : {std::array<double, 3>{0.3, 0.1, -1}, {2, -1, 0.5}})
    {
        auto va = map.at(*a, p[0], p[1], p[2]);
        auto vb = map.at(*b, p[0], p[1], p[2]);
        for (int d = 0; d < 3; ++d) EXPECT_EQ(va[d], vb[d]);
    }

    auto noChild = json;
    // A null child still loads and fails when an engine is asked for, while a missing key, tested
    // below, already fails in the constructor.
    noChild["Vector"] = nullptr;
    CffCylindricalCoordinate empty{Properties(noChild)};
    EXPECT_THROW_MSG(empty.getEngine(), std::runtime_error, "CffCylindricalCoordinate: no vector function is set.");

    auto noKey = json;
    noKey["Transform"]["Rotation"].erase("YY");
    EXPECT_ANY_THROW(CffCylindricalCoordinate{Properties(noKey)});
    auto noVector = json;
    noVector.erase("Vector");
    EXPECT_ANY_THROW(CffCylindricalCoordinate{Properties(noVector)});
    auto scalarChild = json;
    scalarChild["Vector"] = {{"ClassName", "CffConstantScalar"}, {"Value", 1.0}};
    EXPECT_ANY_THROW(CffCylindricalCoordinate{Properties(scalarChild)});
}
