/*
 * Evaluation takes the query point into the local frame, finds its angle about the z axis, turns
 * the child's components by that angle and then rotates the result into the world. The function
 * object holds the transform and the child function; getEngine gives a new engine a copy of the
 * transform and the child's engine, so a later load does not reach engines already made.
 */
#include "Base/Coefficients/CffCylindricalCoordinate.hpp"

#include <mfem.hpp>

#include <cmath>
#include <stdexcept>

namespace vornel {

// A null vector is accepted here and only refused by getEngine.
CffCylindricalCoordinate::CffCylindricalCoordinate(Types::RigidTransform const& transform,
                                                   std::shared_ptr<CffVectorVariableInputTrait> vector)
    : transform_(transform), vector_(std::move(vector))
{
    Admission admission(Admits, std::string(ClassKey));
    Types::admitTransform(admission, transform_);
}

CffCylindricalCoordinate::CffCylindricalCoordinate(Properties const& properties)
    : CffVectorVariableInputTrait(properties)
{
    load(properties);
}

CffCylindricalCoordinate::~CffCylindricalCoordinate() = default;

std::string_view CffCylindricalCoordinate::getName() const { return ClassKey; }

CffEnginePtr<CffEngineValueType::Vector> CffCylindricalCoordinate::getEngine() const
{
    if (!vector_) throw std::runtime_error("CffCylindricalCoordinate: no vector function is set.");
    return std::make_shared<CffEngine>(transform_, vector_->getEngine());
}

void CffCylindricalCoordinate::load(Properties const& properties)
{
    // Read into locals so that a failed restore leaves the function as it was.
    Types::RigidTransform transform = Types::loadTransform(properties, "Transform");
    Admission admission(Admits, std::string(ClassKey));
    Types::admitTransform(admission.fromRecord(), transform);
    std::shared_ptr<CffVectorVariableInputTrait> vector;
    Serialization::restore(properties, vector, "Vector");
    transform_ = transform;
    vector_ = std::move(vector);
}

void CffCylindricalCoordinate::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Transform", nlohmann::json(transform_));
    // A missing child is written as an explicit null, so the "Vector" key is in the record either
    // way.
    if (vector_)
        properties.save("Vector", static_cast<SerializationTrait const&>(*vector_));
    else
        properties.save("Vector", nlohmann::json(nullptr));
}

// The inverse is computed once here rather than at each point. The rotation is kept apart because
// evaluate applies it to a vector, which must not be shifted by the translation.
CffCylindricalCoordinate::CffEngine::CffEngine(Types::RigidTransform const& transform,
                                               std::shared_ptr<mfem::VectorCoefficient const> child)
    : VectorEngine<CffEngine>(3), transform_(transform), inverse_(Types::inverse(transform)),
      rotation_(transform.rotation, FixedVector::Null), child_(std::move(child))
{
}

void CffCylindricalCoordinate::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                   mfem::IntegrationPoint const& ip) const
{
    // Three coordinates; a plane mesh leaves the third at zero.
    FixedVector x;
    T.Transform(ip, x);
    double const xyz[3] = {x[0], x[1], x.Size() > 2 ? x[2] : 0.0};

    auto const& Rt = inverse_.rotation;
    auto const& s = inverse_.translation;
    double p[2];
    // Only local x and y are needed, as the angle does not depend on z. With no rotation and a
    // translation of (1, 0, 0), the world point (1, 2, 0) becomes p = (0, 2).
    for (int i = 0; i < 2; ++i) p[i] = Rt(i, 0) * xyz[0] + Rt(i, 1) * xyz[1] + Rt(i, 2) * xyz[2] + s[i];

    FixedVector c;
    // MFEM declares Eval non-const, hence the cast on a child held as const.
    const_cast<mfem::VectorCoefficient&>(*child_).Eval(c, T, ip);

    double const rho = std::hypot(p[0], p[1]);
    // On the axis the angle is undefined; these defaults take it as zero, so the radial direction
    // is local x and nothing is divided by zero.
    double cosPhi = 1.0, sinPhi = 0.0;
    if (rho > 0.0)
    {
        cosPhi = p[0] / rho;
        sinPhi = p[1] / rho;
    }
    // For p = (0, 2) the cosine is 0 and the sine 1, so child components (3, 0, 5) become (0, 3,
    // 5).
    double const l[3] = {cosPhi * c[0] - sinPhi * c[1], sinPhi * c[0] + cosPhi * c[1], c[2]};

    auto const& R = rotation_.rotation;
    V.SetSize(3);
    for (int i = 0; i < 3; ++i) V[i] = R(i, 0) * l[0] + R(i, 1) * l[1] + R(i, 2) * l[2];
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::CffCylindricalCoordinate)
