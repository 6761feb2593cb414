#pragma once
// A vector given in cylindrical components (v_r, v_phi, v_z) about the z axis of a frame
// placed in the world by a rigid transform, turned into Cartesian world components at the
// query point. The components come from another vector function, the child.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Types/RigidTransform.hpp"

#include <memory>

namespace vornel {

class CffCylindricalCoordinate : public CffVectorVariableInputTrait
{
  public:
    VORNEL_CLASS_KEY("CffCylindricalCoordinate")
    static constexpr auto Admits = admits(Range::finite("translation"), Range::finite("rotation"));

    class CffEngine;

    CffCylindricalCoordinate(Types::RigidTransform const& transform, std::shared_ptr<CffVectorVariableInputTrait> vector);
    explicit CffCylindricalCoordinate(Properties const& properties);
    ~CffCylindricalCoordinate() override;

    std::string_view getName() const override;
    // Fails when there is no child (a record restored with a null "Vector").
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    Types::RigidTransform transform_;
    std::shared_ptr<CffVectorVariableInputTrait> vector_;
};

class CffCylindricalCoordinate::CffEngine : public VectorEngine<CffCylindricalCoordinate::CffEngine>
{
  public:
    CffEngine(Types::RigidTransform const& transform, std::shared_ptr<mfem::VectorCoefficient const> child);
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    Types::RigidTransform transform_;
    Types::RigidTransform inverse_;
    Types::RigidTransform rotation_;
    std::shared_ptr<mfem::VectorCoefficient const> child_;
};

} // namespace vornel
