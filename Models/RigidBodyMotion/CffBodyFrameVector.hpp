#pragma once
// A constant vector fixed in a moving body: given in the body's frame at t = 0, its value
// at the simulation time t is R(t)·b, R(t) the rotation of the motion's pose. Used for
// vector material properties that turn with a part (the remanence of a rotating magnet).
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include <memory>
#include <string_view>

namespace vornel::Models::RigidBodyMotion {

class CffBodyFrameVector : public CffVectorVariableInputTrait
{
  public:
    VORNEL_CLASS_KEY("CffBodyFrameVector")
    static constexpr auto Admits = admits(Range::finite("body_vector"));

    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(FixedVector const& body_vector, std::shared_ptr<MotionTrait const> motion);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        FixedVector body_vector;
        std::shared_ptr<MotionTrait const> motion;
        std::shared_ptr<mfem::Coefficient const> time_engine; // the runner's "Time"
    };

    CffBodyFrameVector(FixedVector const& body_vector, std::shared_ptr<MotionTrait const> motion);
    // The vector and the motion's record. A restored function turns with the motion of the
    // same name that the simulation's motion model holds, which steps with the run, and
    // else with its own copy. A record without them restores a function that refuses to
    // make an engine.
    explicit CffBodyFrameVector(Properties const& properties);

    std::string_view getName() const override { return ClassKey; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

  private:
    std::shared_ptr<MotionTrait const> liveMotion() const;

    FixedVector body_vector;
    std::shared_ptr<MotionTrait const> motion;
    bool restored = false; // the motion is a saved copy: look for the live one by name
};

} // namespace vornel::Models::RigidBodyMotion
