#include "Analysis/MinMaxReport.hpp"


#include "Analysis/ElementChunks.hpp"
#include "Analysis/Extrema.hpp"
#include "Analysis/MeshAccess.hpp"
#include "Analysis/ReportSampling.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Types/Value.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <limits>
#include <vector>

namespace vornel {

namespace {

using namespace ReportSampling;
using Extrema_details::Candidate;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The chunk candidates are combined in chunk order, a later one winning only when
// strictly better.
template <typename T, typename Function, typename Compare>
Candidate<T> volumeExtremum(Function const& function, Marker const& marker, mfem::ParMesh& mesh,
                            Compare const& better, double init)
{
    int const order = quadratureOrder(*function.getEngine());
    int const elements = mesh.GetNE();
    std::vector<Candidate<T>> candidates(static_cast<std::size_t>(ElementChunks::count(elements)),
                                         Candidate<T>{init, T{}});
    WorkerState<Function> worker;
    ElementChunks::run(elements, [&](int chunk, int first, int last) {
        worker.prepare(function, workerLock<MinMaxReport, T, Compare>());
        auto& transformation = worker.transformation();
        for (int e = first; e < last; ++e)
        {
            if (!marker.contains(mesh.GetAttribute(e), mesh)) continue;
            mesh.GetElementTransformation(e, &transformation);
            Extrema_details::sample_element<T>(worker.engine(), transformation, order, better,
                                               candidates[static_cast<std::size_t>(chunk)]);
        }
    });
    Candidate<T> best{init, T{}};
    for (auto const& candidate : candidates)
        if (better(candidate.first, best.first)) best = candidate;
    return best;
}

template <typename T, typename Function, typename Compare>
Value search(Function const& function, Marker const& marker, std::string const& owner, Compare const& better,
             double init, bool isMax)
{
    exchangeForSheets(marker, "MinMaxReport");
    Candidate<T> local{init, T{}};
    agreeOnLocalPart(owner, [&] {
        if (marker.getWhere() == Where::Volume)
        {
            local = volumeExtremum<T>(function, marker, markerParMesh(marker, "MinMaxReport"), better, init);
            return;
        }
        auto const engine = function.getEngine();
        using Engine = typename WorkerState<Function>::Engine;
        local = Extrema_details::extremum_value<T>(marker, const_cast<Engine&>(*engine), better, init);
    });
    return Extrema_details::reduce_extremum(local, isMax);
}

template <typename Compare>
Value complexHalfExtremum(Marker const& marker, mfem::VectorCoefficient& engine, Compare const& better, double init,
                          bool isMax)
{
    exchangeForSheets(marker, "MinMaxReport");
    Candidate<FixedVector> local{init, FixedVector()};
    agreeOnLocalPart("Extremum search",
                     [&] { local = Extrema_details::extremum_value<FixedVector>(marker, engine, better, init); });
    return Extrema_details::reduce_extremum(local, isMax);
}

int rootOf(double key, bool isMax)
{
    return isMax ? Parallel::GetRankOfMax(key) : Parallel::GetRankOfMin(key);
}

} // namespace

namespace Extrema_details {

Value reduce_extremum(Candidate<double> const& candidate, bool isMax)
{
    // For a scalar the payload is the key itself.
    double key = candidate.first;
    MPI_Bcast(&key, 1, MPI_DOUBLE, rootOf(candidate.first, isMax), MPI_COMM_WORLD);
    if (!std::isfinite(key)) return Value(0.0, ValueStatus::Error);
    return Value(key);
}

Value reduce_extremum(Candidate<FixedVector> const& candidate, bool isMax)
{
    int const root = rootOf(candidate.first, isMax);
    double key = candidate.first;
    MPI_Bcast(&key, 1, MPI_DOUBLE, root, MPI_COMM_WORLD);
    if (!std::isfinite(key)) return Value(FixedVector(), ValueStatus::Error);
    FixedVector payload = candidate.second;
    MPI_Bcast(payload.GetData(), 3, MPI_DOUBLE, root, MPI_COMM_WORLD);
    return Value(payload);
}

} // namespace Extrema_details

Value maximum_value(Marker const& marker, mfem::VectorCoefficient& engine)
{
    return complexHalfExtremum(marker, engine, std::greater<double>(), -infinity, true);
}

Value minimum_value(Marker const& marker, mfem::VectorCoefficient& engine)
{
    return complexHalfExtremum(marker, engine, std::less<double>(), infinity, false);
}

MinMaxReport::MinMaxReport(std::string name, Marker marker, std::string cffFunctionName, Mode mode)
    : name_(std::move(name)), marker_(std::move(marker)),
      cff_function_name_(std::move(cffFunctionName)), mode_(mode)
{
}

MinMaxReport::MinMaxReport(Properties const& properties) : SerializableObject(properties)
{
    load(properties);
}

Value MinMaxReport::evaluate() const
{
    requireSolution(std::format("MinMaxReport '{}'", getName()));
    auto const& manager = functionManager();
    auto const function = find(manager, cff_function_name_);
    auto const half = function ? nullptr : manager.resolveComplexVectorHalf(cff_function_name_);
    // The registry is the same on every process: all of them answer so, without a collective
    // call, and the answer is no value rather than one that looks like a value.
    if (!function && !half)
    {
        if (!warned_)
            print("Warning: MinMaxReport '", name_, "': coefficient function \"", cff_function_name_, "\" not found.");
        warned_ = true;
        return Value(0.0, ValueStatus::Error);
    }

    bool const isMax = mode_ == Mode::Maximum;
    if (half)
    {
        auto& engine = const_cast<mfem::VectorCoefficient&>(*half);
        return isMax ? maximum_value(marker_, engine) : minimum_value(marker_, engine);
    }
    std::string const owner = "MinMaxReport '" + name_ + "'";
    if (function.scalar)
        return isMax ? search<double>(*function.scalar, marker_, owner, std::greater<double>(), -infinity, true)
                     : search<double>(*function.scalar, marker_, owner, std::less<double>(), infinity, false);
    return isMax ? search<FixedVector>(*function.vector, marker_, owner, std::greater<double>(), -infinity, true)
                 : search<FixedVector>(*function.vector, marker_, owner, std::less<double>(), infinity, false);
}

void MinMaxReport::load(Properties const& properties)
{
    properties.load(marker_, "Marker");
    properties.load(name_, "Name");
    properties.load(cff_function_name_, "CffFunctionName");
    if (properties.hasKey("Mode")) properties.load(mode_, "Mode");
}

void MinMaxReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
    properties.save("CffFunctionName", cff_function_name_);
    properties.save("Mode", mode_);
}

} // namespace vornel

VORNEL_REGISTER_CLASS(vornel::MinMaxReport)
