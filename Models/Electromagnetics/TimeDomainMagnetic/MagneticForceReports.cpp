#include "Models/Electromagnetics/TimeDomainMagnetic/MagneticForceReports.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/Value.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/BodyHatFunction.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MatchingInterfaceCondition.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <format>
#include <mutex>
#include <string>
#include <stdexcept>
#include <vector>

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

// The faces of the body's local cells with no cell beyond them: on the mesh's boundary, or
// on one side of an interface whose sides the mesh does not join (the sliding cylinder).
// Two kinds are not counted: a side of a matching interface, which carries the body across
// to the cells on its other side, and a flux wall (B.n = 0), a plane of symmetry or an end
// of an extruded model, where the stress is a pressure normal to the wall that belongs to
// the mirror image's share.
int facesWithNothingBeyond(mfem::ParMesh& mesh, Marker const& body,
                           std::vector<BodyHatFunction::MatchingInterface> const& interfaces,
                           std::vector<Marker> const& walls)
{
    std::vector<char> beyond(static_cast<std::size_t>(mesh.GetNumFaces()), 0);
    // On a nonconforming partition the shared faces include the finer cells' faces across it,
    // numbered past the local faces; those are no face of this process.
    for (int s = 0; s < mesh.GetNSharedFaces(); ++s)
        if (int const face = mesh.GetSharedFace(s); face >= 0 && face < mesh.GetNumFaces())
            beyond[static_cast<std::size_t>(face)] = 1;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        int const attribute = mesh.GetBdrAttribute(b);
        bool covered = std::ranges::any_of(walls, [&](Marker const& wall) { return wall.contains(attribute); });
        for (auto const& matching : interfaces)
            covered = covered || matching.marker0.contains(attribute) || matching.marker1.contains(attribute);
        if (covered) beyond[static_cast<std::size_t>(mesh.GetBdrElementFaceIndex(b))] = 1;
    }
    int open = 0;
    mfem::Array<int> faces, orientations;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!body.contains(mesh.GetAttribute(e))) continue;
        mesh.GetElementFaces(e, faces, orientations);
        for (int f : faces)
            if (!beyond[static_cast<std::size_t>(f)] && mesh.GetFaceInformation(f).IsBoundary()) ++open;
    }
    return open;
}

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
    // An empty marker is a body of no cells, whose hat function is zero everywhere: no force.
    Validators::requireMarkedParts({Validators::markedPart(std::format("Report '{}'", name_), marker_,
                                                           MarkerNeed{Where::Volume, false, true})});
    std::string const owner = std::format("{} '{}'", moment ? "MagneticTorqueReport" : "MagneticForceReport", name_);
    auto const& models = *Simulation::getInstance().getModelManager();
    models.requireInitializationSucceeded(owner);
    auto const& mesh = *marker_.getDomain()->getMesh();
    auto model = models.has<TimeDomainMagneticModel>(true);

    // Both reports carry the body across the model's matching interfaces: a force and a
    // torque of one body must see the same body.
    std::vector<BodyHatFunction::MatchingInterface> interfaces;
    std::vector<Marker> walls;
    for (auto const& condition : model->getConditions())
    {
        if (auto const* matching = dynamic_cast<MatchingInterfaceCondition const*>(condition.get()))
            interfaces.push_back({matching->getMarker(), matching->getMarker1(), matching->getTransform()});
        if (auto const* wall = dynamic_cast<TangentialMagneticFluxBoundaryCondition const*>(condition.get()))
            walls.push_back(wall->getMarker());
    }
    mfem::ParMesh& pmesh = *mesh.getParMesh();
    // The integral stands for the stress over the body's surface only where the layer of
    // cells around it is complete: a side without cells would be missed without a word.
    if (int const open = Parallel::GetSum(facesWithNothingBeyond(pmesh, marker_, interfaces, walls)); open > 0)
        throw std::runtime_error(std::format(
            "{} '{}': the body {} has {} face{} on the mesh boundary or on an interface with no cell beyond {}, so "
            "the stress integral over the layer of cells around the body would miss {} side{}. Surround the body "
            "with at least one layer of cells on every side (a flux wall, where B is tangential, and a matching "
            "interface condition need none).",
            getClassName(), name_, marker_, open, open == 1 ? "" : "s", open == 1 ? "it" : "them",
            open == 1 ? "that" : "those", open == 1 ? "" : "s"));
    BodyHatFunction hat(marker_, mesh, interfaces);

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
