#include "Analysis/Probe.hpp"

#include "Analysis/ReportSampling.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/MemoryRefusal.hpp"

#include <mfem.hpp>

#include <cmath>
#include <cstddef>
#include <format>
#include <stdexcept>

namespace vornel {

Probe Probe::PointProbe(double x, double y, double z)
{
    return Probe({Point(x, y, z)});
}

Probe Probe::LineProbe(Point const& a, Point const& b, unsigned n)
{
    if (n < 2) throw std::runtime_error("Number of points must be at least 2.");
    double const segments = static_cast<double>(n - 1);
    double const dx = (b.x - a.x) / segments, dy = (b.y - a.y) / segments, dz = (b.z - a.z) / segments;
    std::vector<Point> points;
    points.reserve(n);
    for (unsigned i = 0; i < n; ++i)
    {
        double const t = static_cast<double>(i);
        points.emplace_back(std::fma(t, dx, a.x), std::fma(t, dy, a.y), std::fma(t, dz, a.z));
    }
    return Probe(std::move(points));
}

void Probe::load(Properties const& properties)
{
    std::vector<Point> points;
    properties.load(points, "Points");
    points_ = std::move(points);
}

void Probe::save(Properties& properties) const
{
    auto points = nlohmann::json::array();
    for (auto const& point : points_)
    {
        Properties record;
        point.save(record);
        points.push_back(std::move(record.getJson()));
    }
    properties.save("Points", std::move(points));
}

ProbeReport::ProbeReport(std::string name, Probe probe, std::string cffFunctionName)
    : probe_(std::move(probe)), name_(std::move(name)),
      cff_function_name_(std::move(cffFunctionName))
{
}

ProbeReport::ProbeReport(Properties const& properties) : SerializableObject(properties)
{
    load(properties);
}

ProbeReport ProbeReport::SinglePoint(std::string const& name, std::string const& cffFunctionName, double x, double y,
                                     double z)
{
    Admission(Admits, std::format("ProbeReport '{}'", name)).number("x", x).number("y", y).number("z", z);
    return ProbeReport(name, Probe::PointProbe(x, y, z), cffFunctionName);
}

ProbeReport ProbeReport::Line(std::string const& name, std::string const& cffFunctionName,
                              std::array<double, 3> const& a, std::array<double, 3> const& b, unsigned n)
{
    Admission admission(Admits, std::format("ProbeReport '{}'", name));
    admission.vector("start", a).vector("end", b);
    // Fewer than two points are the line's to refuse.
    if (n >= 2) admission.whole("number_points", n);
    // What the line and one evaluation hold for each point: the point, its location, its
    // coordinates and sums as the evaluation gathers them, and its answer.
    constexpr double perPoint = 2 * sizeof(Point) + sizeof(PointLocator::Location) + sizeof(PointValue) +
                                6 * sizeof(double);
    auto const owner = std::format("ProbeReport '{}'", name);
    auto const what = std::format("a line of {} points", n);
    return namingAllocationFailure(owner, what, [&] {
        refuseBeyondMemory(perPoint * static_cast<double>(n), what);
        return ProbeReport(name, Probe::LineProbe(Point(a[0], a[1], a[2]), Point(b[0], b[1], b[2]), n),
                           cffFunctionName);
    });
}

void ProbeReport::relocate(PointLocator& locator, std::uint64_t build) const
{
    auto const& points = probe_.getPoints();
    mfem::DenseMatrix columns(3, static_cast<int>(points.size()));
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        int const c = static_cast<int>(i);
        columns(0, c) = points[i].x;
        columns(1, c) = points[i].y;
        columns(2, c) = points[i].z;
    }
    auto locations = locator.locate(columns);
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        // A point that stays outside is reported once, and again only after it was inside.
        bool const wasOutside = !cached_locations_.empty() && cached_locations_[i].count == 0;
        if (locations[i].count == 0 && !wasOutside)
            print("Warning: ProbeReport '", name_, "': point (", points[i].x, ", ", points[i].y, ", ", points[i].z,
                  ") is outside the mesh.");
    }
    cached_locations_ = std::move(locations);
    locator_build_ = build;
}

namespace {

// Sums over this process's hits of each point the engine's value divided by the point's
// count, so that the sum over all processes is the mean over every element holding it.
template <typename Engine, typename T>
void accumulateHits(Engine& engine, mfem::ParMesh& mesh, std::vector<PointLocator::Location> const& locations,
                    std::vector<double>& sums)
{
    constexpr int width = std::is_same_v<T, double> ? 1 : 3;
    T value{};
    for (std::size_t i = 0; i < locations.size(); ++i)
    {
        auto const& location = locations[i];
        if (location.count == 0) continue;
        double const weight = 1.0 / location.count;
        for (auto const& hit : location.samples)
        {
            auto& transformation = *mesh.GetElementTransformation(hit.element);
            transformation.SetIntPoint(&hit.ip);
            ReportSampling::sample(engine, transformation, hit.ip, value);
            if constexpr (width == 1)
                sums[i] += weight * value;
            else
                for (int c = 0; c < 3; ++c) sums[3 * i + static_cast<std::size_t>(c)] += weight * value(c);
        }
    }
}

} // namespace

std::vector<ProbeReport::PointValue> ProbeReport::evaluateAll() const
{
    ReportSampling::requireSolution(std::format("ProbeReport '{}'", getName()));
    auto const& points = probe_.getPoints();
    auto const& manager = ReportSampling::functionManager();
    // Scalars first, then one half of a complex vector, then a plain vector.
    std::shared_ptr<mfem::Coefficient const> scalar;
    std::shared_ptr<mfem::VectorCoefficient const> vector;
    if (manager.hasCffScalar(cff_function_name_))
        scalar = manager.getCffScalar(cff_function_name_)->getEngine();
    else if (auto half = manager.resolveComplexVectorHalf(cff_function_name_))
        vector = std::move(half);
    else if (manager.hasCffVector(cff_function_name_))
        vector = manager.getCffVector(cff_function_name_)->getEngine();

    std::vector<PointValue> result;
    result.reserve(points.size());
    // The registry is the same on every process, so all of them take this path, which makes
    // no collective call; the error status tells the caller that no value was found.
    if (!scalar && !vector)
    {
        if (!warned_)
            print("Warning: ProbeReport '", name_, "': coefficient function \"", cff_function_name_, "\" not found.");
        warned_ = true;
        for (auto const& point : points) result.emplace_back(point, Value(0.0, ValueStatus::Error));
        return result;
    }
    if (points.empty()) return result;

    auto const mesh = Simulation::getInstance().getMesh();
    if (!mesh || mesh->getParMesh() == nullptr)
        throw std::runtime_error("ProbeReport '" + name_ + "': the simulation has no mesh loaded.");
    auto& parMesh = *mesh->getParMesh();
    auto& locator = mesh->getPointLocator();
    std::uint64_t const build = locator.update(parMesh, mesh->getTimeStamp());
    if (build != locator_build_) relocate(locator, build);

    int const width = scalar ? 1 : 3;
    std::vector<double> sums(static_cast<std::size_t>(width) * points.size(), 0.0);
    ReportSampling::agreeOnLocalPart("ProbeReport '" + name_ + "'", [&] {
        // Engines are reentrant; the library's interface merely lacks the const.
        if (scalar)
            accumulateHits<mfem::Coefficient, double>(const_cast<mfem::Coefficient&>(*scalar), parMesh,
                                                      cached_locations_, sums);
        else
            accumulateHits<mfem::VectorCoefficient, FixedVector>(const_cast<mfem::VectorCoefficient&>(*vector),
                                                                 parMesh, cached_locations_, sums);
    });
    Parallel::AllReduce(sums.data(), static_cast<int>(sums.size()));

    for (std::size_t i = 0; i < points.size(); ++i)
    {
        auto const status = cached_locations_[i].count > 0 ? ValueStatus::Valid : ValueStatus::Error;
        if (scalar)
            result.emplace_back(points[i], Value(sums[i], status));
        else
            result.emplace_back(points[i], Value(FixedVector(sums[3 * i], sums[3 * i + 1], sums[3 * i + 2]), status));
    }
    return result;
}

Value ProbeReport::evaluate() const
{
    if (probe_.getPoints().size() > 1)
        throw std::runtime_error("ProbeReport::evaluate(): probe carries multiple points; use evaluateAll() instead.");
    auto all = evaluateAll();
    if (all.empty()) return Value(0.0, ValueStatus::Error);
    return std::move(all.front().second);
}

void ProbeReport::load(Properties const& properties)
{
    properties.load(probe_, "Probe");
    properties.load(name_, "Name");
    properties.load(cff_function_name_, "CffFunctionName");
    locator_build_ = 0;
    cached_locations_.clear();
}

void ProbeReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("CffFunctionName", cff_function_name_);
    properties.save("Probe", probe_);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::ProbeReport)
