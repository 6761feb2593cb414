/*
 * Evaluates a constant vector turned by the rotation of a motion's pose at the current time. The
 * function holds the vector and the motion, and getEngine passes both to an engine that asks the
 * simulation's "Time" function for the time at each evaluation. A function loaded from a record
 * owns a separate copy of its motion, so getEngine first looks for the motion of the same name in
 * the running simulation.
 */
#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <array>
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <utility>

namespace vornel::Models::RigidBodyMotion {

CffBodyFrameVector::CffBodyFrameVector(FixedVector const& body_vector_, std::shared_ptr<MotionTrait const> motion_)
    : body_vector(body_vector_), motion(std::move(motion_))
{
    Admission(Admits, "CffBodyFrameVector").vector("body_vector", std::array{body_vector(0), body_vector(1), body_vector(2)});
}

CffBodyFrameVector::CffBodyFrameVector(Properties const& properties) : CffVectorVariableInputTrait(properties)
{
    // A record of only "ClassName" (the function's first saved form) still loads: the zero
    // vector and no motion, which its engine then refuses by name.
    if (properties.hasKey("BodyVector")) properties.load(body_vector, "BodyVector");
    Admission(Admits, "CffBodyFrameVector")
        .fromRecord()
        .vector("body_vector", std::array{body_vector(0), body_vector(1), body_vector(2)});
    if (properties.hasKey("Motion"))
    {
        // The member points to a const motion, so the record is read through a non-const pointer
        // and then moved over.
        std::shared_ptr<MotionTrait> copy;
        Serialization::restore(properties, copy, "Motion");
        motion = std::move(copy);
        // Set only with a motion present, which lets liveMotion read its name without a null
        // check.
        restored = motion != nullptr;
    }
}

void CffBodyFrameVector::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("BodyVector", body_vector);
    if (motion)
        properties.save("Motion", *motion);
    else
        properties.save("Motion", nlohmann::json(nullptr));
}

// Matches by name, and the first hit in model order wins. Without a simulation, a model manager or
// a match, the function's own motion is returned.
std::shared_ptr<MotionTrait const> CffBodyFrameVector::liveMotion() const
{
    if (!restored || !Simulation::hasInstance()) return motion;
    auto const& models = Simulation::getInstance().getModelManager();
    if (!models) return motion;
    for (auto const& model : models->getModelsInOrder())
        if (auto const* moving = dynamic_cast<RigidBodyMotionModel const*>(model.get()))
            for (auto const& candidate : moving->getMotions())
                if (candidate->getName() == motion->getName()) return candidate;
    return motion;
}

CffEnginePtr<CffEngineValueType::Vector> CffBodyFrameVector::getEngine() const
{
    if (!motion)
        throw std::runtime_error("CffBodyFrameVector: the function has no motion (its saved record holds "
                                 "none; build it again with its motion).");
    return std::make_shared<CffEngine>(body_vector, liveMotion());
}

// Needs a simulation with a "Time" scalar registered, even where liveMotion could do without one.
CffBodyFrameVector::CffEngine::CffEngine(FixedVector const& body_vector_, std::shared_ptr<MotionTrait const> motion_)
    : VectorEngine(3), body_vector(body_vector_), motion(std::move(motion_)),
      time_engine(Simulation::getInstance().getCoefficientManager()->getCffScalar("Time")->getEngine())
{
}

void CffBodyFrameVector::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                             mfem::IntegrationPoint const& ip) const
{
    // The runner's time engine is re-entrant: it only reads the time it was last given.
    double const t = const_cast<mfem::Coefficient&>(*time_engine).Eval(T, ip);
    // Only the rotation enters. For a quarter turn about z, rotation(1, 0) is 1 and rotation(0, 0)
    // is 0, so (1, 0, 0) becomes (0, 1, 0).
    RigidTransform const P = motion->pose(t);
    V.SetSize(3);
    for (int i = 0; i < 3; ++i)
        V(i) = P.rotation(i, 0) * body_vector(0) + P.rotation(i, 1) * body_vector(1) + P.rotation(i, 2) * body_vector(2);
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::CffBodyFrameVector)
