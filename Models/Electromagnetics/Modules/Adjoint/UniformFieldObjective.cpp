/*
 * Computes the mean squared deviation of a directed flux density from a target value over a marked
 * region, volume or boundary. evaluate() finds the registered magnetic model, builds a deviation
 * engine on it and lets forEachTargetPoint feed that engine the quadrature points of the process's
 * own elements. The engine goes through directedFluxDensity, so boundary points read the field
 * from a neighbouring volume element. Integral and measure accumulate locally and are combined
 * over the processes at the end. The remaining code validates, restores and saves the objective's
 * settings.
 */
#include "Models/Electromagnetics/Modules/Adjoint/UniformFieldObjective.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>
#include <vector>

namespace vornel::Electromagnetics::Optimization {

double directedFluxDensity(mfem::VectorCoefficient& B, std::array<double, 3> const& d, mfem::ElementTransformation& T,
                           mfem::IntegrationPoint const& ip)
{
    mfem::Vector value(3);
    value = 0.0;
    auto volume = [&](mfem::ElementTransformation& element, mfem::IntegrationPoint const& point) {
        B.Eval(value, element, point);
    };
    // A false return from onAdjacentVolume means the lambda's result is not to be used, so B is
    // evaluated on T itself. The predicate accepts every attribute, so no neighbour is ruled out
    // by its region.
    if (!onAdjacentVolume(T, [](int) { return true; }, volume)) B.Eval(value, T, ip);
    // A plain dot product, so the length of d scales the result: d = (0, 0, 2) with B = (0, 0,
    // 0.5) gives 1, not 0.5.
    return d[0] * value(0) + d[1] * value(1) + d[2] * value(2);
}

void forEachTargetPoint(mfem::ParFiniteElementSpace& space, Marker const& target,
                        std::function<void(mfem::ElementTransformation&, mfem::IntegrationPoint const&, double)> const& visit)
{
    auto& mesh = *space.GetParMesh();
    bool const boundary = target.getWhere() == Where::Boundary;
    int const count = boundary ? mesh.GetNBE() : mesh.GetNE();
    // A transformation owned by this call. The mesh's own one is shared and would be overwritten
    // if a visitor asked the mesh for another element.
    mfem::IsoparametricTransformation T;
    for (int e = 0; e < count; ++e)
    {
        int const attribute = boundary ? mesh.GetBdrAttribute(e) : mesh.GetAttribute(e);
        // Skipped elements cost nothing further, and a process holding no part of the target never
        // calls visit.
        if (!target.contains(attribute, mesh)) continue;
        mfem::FiniteElement const* fe = boundary ? space.GetBE(e) : space.GetFE(e);
        if (boundary)
            mesh.GetBdrElementTransformation(e, &T);
        else
            mesh.GetElementTransformation(e, &T);
        auto const& rule = mfem::IntRules.Get(fe->GetGeomType(), fe->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            // Must precede both T.Weight() and the visitor, since the Jacobian is taken at the
            // point set here.
            T.SetIntPoint(&ip);
            visit(T, ip, ip.weight * T.Weight());
        }
    }
}

CffSquaredFieldDeviationEngine::CffSquaredFieldDeviationEngine(TimeDomainMagneticModel const& model,
                                                               std::array<double, 3> direction, double target)
    : flux_density_(std::make_shared<TimeDomainMagnetic::CffMagneticFluxDensity::CffEngine>(model)),
      direction_(direction), target_(target)
{
}

// The deviation is squared, so its sign is lost: a directed flux density of 0.7 or 0.3 against a
// target of 0.5 gives 0.04 either way.
double CffSquaredFieldDeviationEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    double const deviation = directedFluxDensity(*flux_density_, direction_, T, ip) - target_;
    return deviation * deviation;
}

UniformFieldObjective::UniformFieldObjective(std::string name, Marker const& target, double targetValue,
                                             std::array<double, 3> direction)
    : name_(std::move(name)), target_(target), target_value_(targetValue), direction_(direction)
{
    // The message uses the member name_, because the parameter name has already been moved from.
    Admission(Admits, std::format("UniformFieldObjective '{}'", name_))
        .number("target_value", targetValue)
        .vector("sampling_direction", direction_);
}

UniformFieldObjective::UniformFieldObjective(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name_, "Name");
    properties.load(target_, "Marker");
    properties.load(target_value_, "TargetValue");
    // The key is optional; without it the direction keeps its member default, the z axis. The
    // numbers go through a vector so that a wrong count is refused before the fixed array of three
    // is filled.
    if (properties.hasKey("SamplingDirection"))
    {
        std::vector<double> direction;
        properties.load(direction, "SamplingDirection");
        if (direction.size() != 3)
            throw std::invalid_argument(std::format(
                "UniformFieldObjective '{}': \"SamplingDirection\" must hold three numbers, not {}.", name_,
                direction.size()));
        direction_ = {direction[0], direction[1], direction[2]};
    }
}

void UniformFieldObjective::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", target_);
    properties.save("TargetValue", target_value_);
    properties.save("SamplingDirection", std::vector<double>(direction_.begin(), direction_.end()));
}

Value UniformFieldObjective::evaluate() const
{
    auto const& models = *Simulation::getInstance().getModelManager();
    models.requireInitializationSucceeded(std::format("UniformFieldObjective '{}'", name_));
    auto const model = models.has<TimeDomainMagneticModel>(false);
    if (!model)
        throw std::runtime_error(
            "UniformFieldObjective::evaluate: a TimeDomainMagneticModel must be registered before evaluating");
    CffSquaredFieldDeviationEngine engine(*model, direction_, target_value_);
    double integral = 0.0;
    double measure = 0.0;
    forEachTargetPoint(model->getFeSpace(), target_,
                       [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, double dV) {
                           integral += engine.evaluate(T, ip) * dV;
                           measure += dV;
                       });
    double total = measure;
    // Sums a copy, leaving the local measure untouched. The global value is needed before
    // dividing, because a process may hold no target elements and have a zero measure of its own.
    Parallel::Sum(total, false);
    // Written as a negated comparison so that a NaN measure is rejected along with zero.
    if (!(total > 0.0)) return Value(0.0, ValueStatus::Error);
    // Each process contributes its local integral over the global measure, so the shares add up to
    // the mean. With integrals 2 and 4 and measures 1 and 2, the shares 2/3 and 4/3 sum to 2,
    // which is 6/3.
    Value result(integral / total);
    result.collect();
    return result;
}

} // namespace vornel::Electromagnetics::Optimization

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::Optimization::UniformFieldObjective)
