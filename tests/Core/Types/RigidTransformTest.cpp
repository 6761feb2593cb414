/*
 * Checks rigid motions made of a rotation matrix and a translation vector: their inverse, their
 * JSON form and the matrix products they rely on. A motion turns a point first and then shifts it,
 * and the inverse is tested by sending a point there and back. rotationAboutZ builds sample
 * motions and expectEqual compares all twelve numbers. Loading must be complete or leave the
 * target as it was, so the same target is reused after each failed load.
 */
#include "Core/Serialization/Properties.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "TestUtils.hpp"

#include <cmath>

using vornel::FixedMatrix;
using vornel::FixedVector;
using vornel::Properties;
using vornel::Types::RigidTransform;

namespace {

// Positive angles turn x towards y. The four entries that are not set rely on a new FixedMatrix
// starting at zero.
RigidTransform rotationAboutZ(double angle, FixedVector const& t)
{
    FixedMatrix r;
    r(0, 0) = std::cos(angle);
    r(0, 1) = -std::sin(angle);
    r(1, 0) = std::sin(angle);
    r(1, 1) = std::cos(angle);
    r(2, 2) = 1.0;
    return RigidTransform(r, t);
}

// A tolerance of 0.0 demands equal numbers, though 0.0 and -0.0 still match, which matters for
// negated translations.
void expectEqual(RigidTransform const& a, RigidTransform const& b, double tol)
{
    for (int i = 0; i < 3; ++i)
    {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.rotation(i, j), b.rotation(i, j), tol) << i << "," << j;
        EXPECT_NEAR(a.translation(i), b.translation(i), tol) << i;
    }
}

} // namespace

TEST(RigidTransform, DefaultIsIdentityAndItsOwnInverse)
{
    RigidTransform identity;
    expectEqual(identity, RigidTransform(FixedMatrix::Identity, FixedVector::Null), 0.0);
    expectEqual(inverse(identity), identity, 0.0);
}

TEST(RigidTransform, InverseUndoesTheMotion)
{
    auto t = rotationAboutZ(0.7, FixedVector(1.0, -2.0, 0.5));
    expectEqual(inverse(inverse(t)), t, 1e-15);

    // T⁻¹(T(x)) = x
    auto inv = inverse(t);
    FixedVector x(0.3, 0.2, -1.1);
    // The rotation must be applied before the translation; the inverse is a motion of the same
    // form, so it is applied in the same order.
    FixedVector y = dot(t.rotation, x);
    y += t.translation;
    FixedVector back = dot(inv.rotation, y);
    back += inv.translation;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back(i), x(i), 1e-14);

    // This half turn about z is its own inverse, but the translation becomes the negated,
    // turned-back vector: (1, 2, 3) turns to (-1, -2, 3), and its negative is (1, 2, -3).
    RigidTransform flip(FixedMatrix::Orthotropic(-1.0, -1.0, 1.0), FixedVector(1.0, 2.0, 3.0));
    expectEqual(inverse(flip), RigidTransform(FixedMatrix::Orthotropic(-1.0, -1.0, 1.0), FixedVector(1.0, 2.0, -3.0)),
                0.0);
}

TEST(RigidTransform, SavedFormNamesRowThenColumnAndReadsBackExactly)
{
    // This matrix is not a rotation. Its nine different entries expose swapped keys, and thirds
    // and sevenths expose any digits lost in the text.
    FixedMatrix r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = 0.1 * (3 * i + j) + 1.0 / 3.0;
    RigidTransform t(r, FixedVector(1.0 / 7.0, -2.0, 1e-300));

    Properties record;
    record.save("Transform", nlohmann::json(t));
    auto const& json = record.getJson()["Transform"];
    // Here "XY" is row X, column Y, the reverse of the key order in a FixedMatrix's own record, so
    // the two forms cannot be read as one another.
    EXPECT_EQ(json["Rotation"]["XY"].get<double>(), r(0, 1));
    EXPECT_EQ(json["Rotation"]["ZX"].get<double>(), r(2, 0));
    EXPECT_EQ(json["Translation"]["Y"].get<double>(), -2.0);

    // Going through text and back checks the written digits too, not just the values held in
    // memory.
    Properties reread(nlohmann::json::parse(record.getJson().dump()));
    RigidTransform loaded;
    reread.load(loaded, "Transform");
    expectEqual(loaded, t, 0.0);
}

TEST(RigidTransform, IncompleteRecordFailsAndKeepsTheTarget)
{
    auto const original = rotationAboutZ(0.3, FixedVector(4.0, 5.0, 6.0));

    nlohmann::json json = RigidTransform();
    json["Translation"].erase("Z");
    // The changed entry would show up in the target if the rotation were stored before the missing
    // Z was noticed.
    json["Rotation"]["XX"] = 2; // integers are accepted as numbers
    Properties record(nlohmann::json{{"Transform", json}});
    RigidTransform target = original;
    EXPECT_THROW(record.load(target, "Transform"), nlohmann::json::out_of_range);
    expectEqual(target, original, 0.0);

    // A missing record is reported by Properties itself as a runtime_error, while a missing member
    // inside the record gives the JSON library's own exception above.
    EXPECT_THROW_MSG(Properties(nlohmann::json::object()).load(target, "Transform"), std::runtime_error,
                     "Unknown key \"Transform\" encountered during deserialization.");
    expectEqual(target, original, 0.0);

    // Whatever is not a number, a boolean too, is the library's type error.
    for (nlohmann::json const& notANumber : {nlohmann::json("one"), nlohmann::json(true)})
    {
        json["Translation"]["Z"] = notANumber;
        EXPECT_THROW(Properties(nlohmann::json{{"Transform", json}}).load(target, "Transform"),
                     nlohmann::json::type_error);
        expectEqual(target, original, 0.0);
    }

    // With Z restored as an integer the record is complete, so this load succeeds and also brings
    // in the 2 set earlier.
    json["Translation"]["Z"] = 3;
    Properties(nlohmann::json{{"Transform", json}}).load(target, "Transform");
    EXPECT_EQ(target.rotation(0, 0), 2.0);
    EXPECT_EQ(target.translation(2), 3.0);
}

TEST(RigidTransform, OuterProductAndMatrixProduct)
{
    // Entry (i, j) is the i-th entry of the first vector times the j-th of the second: (0, 1) is 1
    // * 5 = 5, but (1, 0) is 2 * 4 = 8, so swapped arguments would show.
    auto m = vornel::outer(FixedVector(1.0, 2.0, 3.0), FixedVector(4.0, 5.0, 6.0));
    EXPECT_EQ(m(0, 0), 4.0);
    EXPECT_EQ(m(0, 1), 5.0);
    EXPECT_EQ(m(0, 2), 6.0);
    EXPECT_EQ(m(1, 0), 8.0);
    EXPECT_EQ(m(2, 0), 12.0);

    FixedMatrix a, b;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            // All entries are small whole numbers, so products and sums are exact and the order of
            // summation cannot change the result.
            a(i, j) = i + 2.0 * j;
            b(i, j) = 1.0 - i * j;
        }
    FixedMatrix c = a * b;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
        {
            double expected = 0.0;
            for (int k = 0; k < 3; ++k) expected += a(i, k) * b(k, j);
            EXPECT_EQ(c(i, j), expected);
        }
}
