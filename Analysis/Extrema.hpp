#pragma once
// Sampling and reduction steps of extremum searches over a marker's elements. They are
// generic over the value (a real scalar, or a FixedVector compared by its length), the
// engine and the comparison, so that other code can search its own engines the same way,
// for example for the smallest local element size. An engine kind of its own needs an
// overload of ReportSampling::sample (found by argument-dependent lookup).
#include "Analysis/MeshAccess.hpp"
#include "Analysis/ReportSampling.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Core/Types/Value.hpp"

#include <fem/geom.hpp>

#include <functional>
#include <limits>
#include <utility>

namespace vornel {


namespace Extrema_details {

// (key, payload): for a scalar both are the value; for a vector the key is its length.
template <typename T>
using Candidate = std::pair<double, T>;

inline double keyOf(double value)
{
    return value;
}
inline double keyOf(FixedVector const& value)
{
    return value.Norml2();
}

// Samples the element's reference vertices, then the points of the standard rule of the
// given order. A candidate is replaced only when the comparison holds strictly, so equal
// keys keep the earlier sample and a NaN never replaces.
template <typename T, typename Engine, typename Compare>
void sample_element(Engine& engine, mfem::ElementTransformation& transformation, int order, Compare const& better,
                    Candidate<T>& candidate)
{
    using ReportSampling::sample;
    auto const geometry = transformation.GetGeometryType();
    T value{};
    auto visit = [&](mfem::IntegrationPoint const& ip) {
        transformation.SetIntPoint(&ip);
        sample(engine, transformation, ip, value);
        double const key = keyOf(value);
        if (better(key, candidate.first))
        {
            candidate.first = key;
            candidate.second = value;
        }
    };
    auto const& vertices = *mfem::Geometries.GetVertices(geometry);
    for (int i = 0; i < vertices.GetNPoints(); ++i) visit(vertices.IntPoint(i));
    auto const& rule = mfem::IntRules.Get(geometry, order);
    for (int i = 0; i < rule.GetNPoints(); ++i) visit(rule.IntPoint(i));
}

// The best local candidate over the marker's volume or boundary elements, in element
// order, on the mesh's shared transformation. Serial: local to the process.
template <typename T, typename Engine, typename Compare>
Candidate<T> extremum_value(Marker const& marker, Engine& engine, Compare const& better, double init)
{
    auto const access = MeshAccess::getAccess(marker);
    int const order = ReportSampling::quadratureOrder(engine);
    Candidate<T> candidate{init, T{}};
    for (int i = 0; i < access->getNE(); ++i)
        if (marker.contains(access->getAttribute(i)))
            sample_element<T>(engine, access->getTransformation(i), order, better, candidate);
    return candidate;
}

// Collective: the candidate of the process holding the best key (the lowest such rank on
// ties), on every process; an error value of zero when that key is not finite, as it
// stays when the marker selects nothing anywhere.
Value reduce_extremum(Candidate<double> const& candidate, bool isMax);
Value reduce_extremum(Candidate<FixedVector> const& candidate, bool isMax);

} // namespace Extrema_details

// Collective: the vector of largest (smallest) length over the marker.
Value maximum_value(Marker const& marker, mfem::VectorCoefficient& engine);
Value minimum_value(Marker const& marker, mfem::VectorCoefficient& engine);

// Collective: the smallest value of a real engine over the marker, sampled as
// extremum_value samples; an error value of zero when the marker selects nothing anywhere.
template <typename T, typename Engine>
Value minimum_value(Marker const& marker, Engine const& engine)
{
    // The library's Eval is not const; the engines' own evaluations are.
    auto const local = Extrema_details::extremum_value<T>(marker, const_cast<Engine&>(engine), std::less<void>(),
                                                          std::numeric_limits<double>::infinity());
    return Extrema_details::reduce_extremum(local, false);
}

} // namespace vornel
