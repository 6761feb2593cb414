#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/BodyHatFunction.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

constexpr int maxChunks = 1024;

// The engines of one evaluation; built under a lock, since building engines reads the
// model and the simulation.
struct StressIntegrand
{
    CffElectromechanicalStressTensor::CffEngine stress;
    std::shared_ptr<BodyHatFunction::CffGrad::CffEngine> grad;

    // -S grad(phi), and with `moment` its moment x x f about the origin.
    void evaluate(FixedVector& f, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, bool moment)
    {
        FixedMatrix S;
        FixedVector g;
        stress.Eval(S, T, ip);
        g = 0.0;
        grad->Eval(g, T, ip);
        FixedVector Sg;
        S.Mult(g, Sg);
        if (!moment)
        {
            for (int i = 0; i < 3; ++i) f(i) = -Sg(i);
            return;
        }
        FixedVector x;
        x = 0.0;
        T.Transform(ip, x);
        f(0) = -(x(1) * Sg(2) - x(2) * Sg(1));
        f(1) = -(x(2) * Sg(0) - x(0) * Sg(2));
        f(2) = -(x(0) * Sg(1) - x(1) * Sg(0));
    }
};

std::mutex& integrandLock(bool moment)
{
    static std::mutex force;
    static std::mutex torque;
    return moment ? torque : force;
}

} // namespace

MagneticBodyReport::MagneticBodyReport(Properties const& properties) : SerializableObject(properties)
{
    properties.load(marker_, "Marker");
    properties.load(name_, "Name");
}

void MagneticBodyReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
}

Value MagneticBodyReport::integrate(bool moment) const
{
    auto const& mesh = *marker_.getDomain()->getMesh();
    auto model = Simulation::getInstance().getModelManager()->has<TimeDomainMagneticModel>(true);

    // Both reports carry the body across the model's matching interfaces: a force and a
    // torque of one body must see the same body.
    std::vector<BodyHatFunction::MatchingInterface> interfaces;
    for (auto const& condition : model->getConditions())
        if (auto const* matching = dynamic_cast<MatchingInterfaceCondition const*>(condition.get()))
            interfaces.push_back({matching->getMarker(), matching->getMarker1(), matching->getTransform()});
    BodyHatFunction hat(marker_, mesh, interfaces);

    mfem::ParMesh& pmesh = *mesh.getParMesh();
    int const elements = pmesh.GetNE();
    int const p = model->getOrder();
    bool const curved = pmesh.GetNodes() != nullptr;
    if (elements > 0 && curved) (void)cachedEffectiveOrderW(pmesh, 0);

    int const chunks = std::min(elements, maxChunks);
    std::vector<FixedVector> partial(static_cast<std::size_t>(chunks));
    for (auto& sum : partial) sum = 0.0;
    std::exception_ptr failure;
    std::unique_ptr<StressIntegrand> integrand;
    try
    {
        std::lock_guard lock(integrandLock(moment));
        integrand.reset(new StressIntegrand{CffElectromechanicalStressTensor::CffEngine(*model), hat.getGrad()});
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    for (int c = 0; c < chunks && !failure; ++c)
    {
        try
        {
            auto const first = static_cast<int>(static_cast<std::int64_t>(c) * elements / chunks);
            auto const last = static_cast<int>(static_cast<std::int64_t>(c + 1) * elements / chunks);
            for (int e = first; e < last; ++e)
            {
                if (marker_.contains(pmesh.GetAttribute(e))) continue;
                mfem::ElementTransformation* T = pmesh.GetElementTransformation(e);
                int const geometric = curved ? cachedEffectiveOrderW(pmesh, e) : T->OrderW();
                auto const& rule = mfem::IntRules.Get(pmesh.GetElementGeometry(e), geometric + 2 * p + (moment ? 1 : 0));
                FixedVector cell;
                cell = 0.0;
                FixedVector f;
                for (int q = 0; q < rule.GetNPoints(); ++q)
                {
                    auto const& ip = rule.IntPoint(q);
                    T->SetIntPoint(&ip);
                    double const w = ip.weight * T->Weight();
                    integrand->evaluate(f, *T, ip, moment);
                    cell.Add(w, f);
                }
                partial[static_cast<std::size_t>(c)] += cell;
            }
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    // A failure on one process reaches all of them before the sum, so none waits alone.
    Parallel::agreeOnFailure(failure, "");
    FixedVector total;
    total = 0.0;
    for (auto const& sum : partial) total += sum;
    Value value(total);
    value.collect();
    return value;
}

Value MagneticForceReport::evaluate() const
{
    return integrate(false);
}

Value MagneticTorqueReport::evaluate() const
{
    return integrate(true);
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticForceReport)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::MagneticTorqueReport)
