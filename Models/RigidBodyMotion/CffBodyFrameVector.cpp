#include "Models/RigidBodyMotion/CffBodyFrameVector.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <utility>

namespace vornel::Models::RigidBodyMotion {

CffBodyFrameVector::CffBodyFrameVector(FixedVector const& body_vector_, std::shared_ptr<MotionTrait const> motion_)
    : body_vector(body_vector_), motion(std::move(motion_))
{
}

CffBodyFrameVector::CffBodyFrameVector(Properties const& properties) : CffVectorVariableInputTrait(properties) {}

CffEnginePtr<CffEngineValueType::Vector> CffBodyFrameVector::getEngine() const
{
    if (!motion)
        throw std::runtime_error("CffBodyFrameVector::getEngine: the function has no motion (motions are not saved; "
                                 "build it again with its motion).");
    return std::make_shared<CffEngine>(body_vector, motion);
}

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
    RigidTransform const P = motion->pose(t);
    V.SetSize(3);
    for (int i = 0; i < 3; ++i)
        V(i) = P.rotation(i, 0) * body_vector(0) + P.rotation(i, 1) * body_vector(1) + P.rotation(i, 2) * body_vector(2);
}

} // namespace vornel::Models::RigidBodyMotion

VORNEL_REGISTER_CLASS(vornel::Models::RigidBodyMotion::CffBodyFrameVector)
