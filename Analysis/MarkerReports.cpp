/*
 * Integrates a coefficient function by quadrature over the elements a marker selects, and divides
 * by their measure when an average is asked for. A report's evaluate checks the marker's location
 * and the solution, then calls evaluate_volume_report or evaluate_surface_report, which look the
 * function up by name and choose double or FixedVector arithmetic. Each process gathers its
 * integral and measure in a Partial, and reduce combines these across processes. Named volume
 * reports work through element chunks, while surface reports and volume_integral use a plain loop.
 */
#include "Analysis/MarkerReports.hpp"

#include "Analysis/ElementChunks.hpp"
#include "Analysis/MeshAccess.hpp"
#include "Analysis/ReportSampling.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Types/Value.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>
#include <vector>

namespace vornel {

namespace {

using namespace ReportSampling;

// The local integral of one process and the measure it was taken over.
template <typename T>
struct Partial
{
    // The braces start a double at zero; without them a process with no selected element would
    // hand an indeterminate value to reduce.
    T integral{};
    double measure = 0.0;

    void add(Partial const& other)
    {
        integral += other.integral;
        measure += other.measure;
    }
};

// One element's quadrature: the rule of order w + q for the element's geometry, the
// element sum added to the running integral only after its last point.
template <typename T, typename Engine>
void integrateElement(Engine& engine, mfem::ElementTransformation& transformation, mfem::Geometry::Type geometry,
                      int order, Partial<T>& partial)
{
    auto const& rule = mfem::IntRules.Get(geometry, order);
    T elementSum{};
    T value{};
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        auto const& ip = rule.IntPoint(p);
        // Weight on the next line is evaluated at the point set here, so this has to come first.
        transformation.SetIntPoint(&ip);
        // Scaling by the Jacobian's weight puts the measure in mesh units: for a box of volume 8,
        // the reference cube's weights sum to 1 and the dV to 8.
        double const dV = ip.weight * transformation.Weight();
        sample(engine, transformation, ip, value);
        addWeighted(elementSum, value, dV);
        partial.measure += dV;
    }
    partial.integral += elementSum;
}

// Divides each local integral by the global measure before collecting, so the quotients add up to
// the average. With integrals 6 and 2 over measures 3 and 1, two processes hold 6/4 and 2/4, which
// collect to 2.
template <typename T>
Value reduce(Partial<T> local, bool average)
{
    double measure = local.measure;
    Parallel::Sum(measure, false);
    if (average)
    {
        // Tests the summed measure, so the processes take the same branch and none is left waiting
        // in collect. The negated form also catches NaN.
        if (!(measure > 0.0)) return Value(T{}, ValueStatus::Error);
        local.integral /= measure;
    }
    Value result(local.integral);
    result.collect();
    return result;
}

// Gives each chunk its own partial, so no two chunks write to the same sum, and merges them in
// chunk order, so the order in which chunks finish cannot change the rounding.
template <typename T, typename Function>
Partial<T> integrateVolume(Function const& function, Marker const& marker, mfem::ParMesh& mesh)
{
    int const order = quadratureOrder(*function.getEngine());
    int const elements = mesh.GetNE();
    bool const curved = mesh.GetNodes() != nullptr;
    // The effective-order cache is process-wide and must not be rebuilt inside the loop.
    if (elements >= 1 && curved) cachedEffectiveOrderW(mesh, 0);

    std::vector<Partial<T>> partials(static_cast<std::size_t>(ElementChunks::count(elements)));
    WorkerState<Function> worker;
    ElementChunks::run(elements, [&](int chunk, int first, int last) {
        worker.prepare(function, workerLock<Partial<T>>());
        auto& transformation = worker.transformation();
        for (int e = first; e < last; ++e)
        {
            if (!marker.contains(mesh.GetAttribute(e), mesh)) continue;
            // Fills the worker's own transformation. The overload without this argument returns an
            // object shared through the mesh, which concurrent chunks would overwrite for each
            // other.
            mesh.GetElementTransformation(e, &transformation);
            // The rule must cover the weight's order plus the function's: a straight tetrahedron
            // has a constant weight of order 0, so a function of order 2 gets a rule of order 2.
            int const weightOrder = curved ? cachedEffectiveOrderW(mesh, e) : transformation.OrderW();
            integrateElement(worker.engine(), transformation, mesh.GetElementBaseGeometry(e), weightOrder + order,
                             partials[static_cast<std::size_t>(chunk)]);
        }
    });

    Partial<T> local;
    for (auto const& partial : partials) local.add(partial);
    return local;
}

// Runs serially because the boundary transformation and the engine are shared by the whole loop. A
// process without matching elements still goes on to reduce with an empty partial, since the sums
// there need every process.
template <typename T, typename Engine>
Value surfaceReport(mfem::ParMesh& mesh, Marker const& marker, Engine& engine, int order, bool average)
{
    exchangeForSheets(marker, "Surface report");
    Partial<T> local;
    agreeOnLocalPart("Surface report", [&] {
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (!marker.contains(mesh.GetBdrAttribute(b), mesh)) continue;
            auto& transformation = *mesh.GetBdrElementTransformation(b);
            integrateElement(engine, transformation, mesh.GetBdrElementGeometry(b),
                             transformation.OrderW() + order, local);
        }
    });
    return reduce(local, average);
}

// Raised before any collective call: the registry is the same on every process.
std::runtime_error notFound(std::string const& name)
{
    return std::runtime_error(std::format("Coefficient function \"{}\" not found.", name));
}

void requireVolume(Marker const& marker, std::string const& cffFunctionName)
{
    if (marker.getWhere() != Where::Volume)
        throw std::runtime_error(
            std::format("Volume report on coefficient \"{}\" requires a volume marker.", cffFunctionName));
}

// Refuses just Where::Volume, so locations other than Boundary pass as well; exchangeForSheets
// does nothing for those.
void requireSurface(Marker const& marker, std::string const& cffFunctionName)
{
    if (marker.getWhere() == Where::Volume)
        throw std::runtime_error(
            std::format("Surface report on coefficient \"{}\" requires a surface marker.", cffFunctionName));
}

} // namespace

MarkerReport::MarkerReport(std::string name, Marker marker, std::string cffFunctionName)
    : name_(std::move(name)), marker_(std::move(marker)),
      cff_function_name_(std::move(cffFunctionName))
{
}

// The keys must stay the same as those written by save.
MarkerReport::MarkerReport(Properties const& properties) : SerializableObject(properties)
{
    properties.load(marker_, "Marker");
    properties.load(name_, "Name");
    properties.load(cff_function_name_, "CffFunctionName");
}

void MarkerReport::load(Properties const&) {}

void MarkerReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", std::string(getName()));
    properties.save("Marker", marker_);
    properties.save("CffFunctionName", cff_function_name_);
}

void MarkerReport::requireLocation(bool volume) const
{
    volume ? requireVolume(marker_, cff_function_name_) : requireSurface(marker_, cff_function_name_);
}

// Comparing the address of `evaluation` tells requireLocation which marker to demand. For
// SurfaceAverageReport the comparison is false, so requireSurface runs, and `true` travels on as
// `average` to reduce. The location is checked before the solution, so a wrong marker is the error
// raised first.
#define VORNEL_MARKER_REPORT(Class, average, evaluation)                                                         \
    Class::Class(std::string name, Marker marker, std::string cffFunctionName)                                   \
        : MarkerReport(std::move(name), std::move(marker), std::move(cffFunctionName))                   \
    {                                                                                                            \
    }                                                                                                            \
    Class::Class(Properties const& properties) : MarkerReport(properties) {}                             \
    Value Class::evaluate() const                                                                                \
    {                                                                                                            \
        requireLocation(&evaluation == &evaluate_volume_report);                                                 \
        requireSolution(std::format("{} '{}'", ClassKey, getName()));                                            \
        return evaluation(getMarker(), getCffFunctionName(), average);                                           \
    }

VORNEL_MARKER_REPORT(VolumeIntegralReport, false, evaluate_volume_report)
VORNEL_MARKER_REPORT(VolumeAverageReport, true, evaluate_volume_report)
VORNEL_MARKER_REPORT(SurfaceIntegralReport, false, evaluate_surface_report)
VORNEL_MARKER_REPORT(SurfaceAverageReport, true, evaluate_surface_report)
#undef VORNEL_MARKER_REPORT

Value evaluate_volume_report(Marker const& marker, std::string const& cffFunctionName, bool average)
{
    requireVolume(marker, cffFunctionName);
    auto const function = find(functionManager(), cffFunctionName);
    if (!function) throw notFound(cffFunctionName);
    auto& mesh = markerParMesh(marker, "Volume report");

    std::string const owner = std::format("Volume report on coefficient \"{}\"", cffFunctionName);
    if (function.scalar)
    {
        Partial<double> local;
        agreeOnLocalPart(owner, [&] { local = integrateVolume<double>(*function.scalar, marker, mesh); });
        return reduce(local, average);
    }
    // Reached when the function found has no scalar form; the vector form is then dereferenced
    // without a further test.
    Partial<FixedVector> local;
    agreeOnLocalPart(owner, [&] { local = integrateVolume<FixedVector>(*function.vector, marker, mesh); });
    return reduce(local, average);
}

Value evaluate_surface_report(Marker const& marker, std::string const& cffFunctionName, bool average)
{
    requireSurface(marker, cffFunctionName);
    auto const function = find(functionManager(), cffFunctionName);
    if (!function) throw notFound(cffFunctionName);
    auto& mesh = markerParMesh(marker, "Surface report");

    // The engine is held until the evaluation returns.
    if (function.scalar)
    {
        // MFEM evaluates coefficients through non-const methods, hence the const_cast on the
        // engine below.
        auto const engine = function.scalar->getEngine();
        return surface_average(mesh, marker, const_cast<mfem::Coefficient&>(*engine), quadratureOrder(*engine),
                               average);
    }
    auto const engine = function.vector->getEngine();
    return surface_average(mesh, marker, const_cast<mfem::VectorCoefficient&>(*engine), quadratureOrder(*engine),
                           average);
}

// Takes the engine directly, with no lookup by name and no check of the marker's location.
Value volume_integral(mfem::ParMesh& mesh, Marker const& marker, mfem::Coefficient& engine, int order,
                      bool complement, bool average)
{
    Partial<double> local;
    agreeOnLocalPart("Volume integral", [&] {
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            // Skips an element when membership equals `complement`: with false, those outside the
            // marker are skipped; with true, those inside it.
            if (marker.contains(mesh.GetAttribute(e), mesh) == complement) continue;
            auto& transformation = *mesh.GetElementTransformation(e);
            integrateElement(engine, transformation, mesh.GetElementBaseGeometry(e),
                             transformation.OrderW() + order, local);
        }
    });
    return reduce(local, average);
}

// Despite the name, this returns the plain integral when `average` is false. The overload chosen
// by engine type fixes the result type.
Value surface_average(mfem::ParMesh& mesh, Marker const& marker, mfem::Coefficient& engine, int order, bool average)
{
    return surfaceReport<double>(mesh, marker, engine, order, average);
}

Value surface_average(mfem::ParMesh& mesh, Marker const& marker, mfem::VectorCoefficient& engine, int order,
                      bool average)
{
    return surfaceReport<FixedVector>(mesh, marker, engine, order, average);
}

} // namespace vornel

// A report class added through the macro above needs its own registration here.
VORNEL_REGISTER_CLASS(vornel::VolumeIntegralReport)
VORNEL_REGISTER_CLASS(vornel::VolumeAverageReport)
VORNEL_REGISTER_CLASS(vornel::SurfaceIntegralReport)
VORNEL_REGISTER_CLASS(vornel::SurfaceAverageReport)
