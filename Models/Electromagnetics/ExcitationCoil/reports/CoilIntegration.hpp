#pragma once
// The integral of a scalar density over the cells of one coil, as the coil reports take
// it: a fixed summation order (elements in order inside at most 1024 chunks, chunks in
// order), so the result depends on the number of local elements only, and a worker engine
// of its own, built under the lock of its integration site. `globalIntegral` turns the
// local part into the value of all processes after agreeing on a failure of any of them.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Types/Value.hpp"

#include <fem/eltrans.hpp>
#include <fem/intrules.hpp>
#include <mesh/pmesh.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <format>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vornel::Electromagnetics::ExcitationCoil {

// One lock per integration site, held only while a worker engine is built.
template <typename Site>
std::mutex& integrationLock()
{
    static std::mutex lock;
    return lock;
}

// Adds `cell(e, T, sums)` over this process's cells whose attribute `marker` holds, T being
// the cell's transformation. Each of at most 1024 chunks of consecutive cells keeps sums of
// its own and the chunks are added in order, so the result depends on the number of local
// cells only, not on how a later change regroups the work. The first exception of the loop
// is rethrown after it.
template <std::size_t Count, typename Cell>
std::array<double, Count> sumOverCells(mfem::ParMesh& mesh, Marker const& marker, Cell&& cell)
{
    std::array<double, Count> total{};
    int const elements = mesh.GetNE();
    if (elements <= 0) return total;
    int const chunks = std::min(elements, 1024);
    std::vector<std::array<double, Count>> sums(static_cast<std::size_t>(chunks), std::array<double, Count>{});
    std::exception_ptr failure;
    mfem::IsoparametricTransformation T;
    for (int c = 0; c < chunks && !failure; ++c)
    {
        try
        {
            auto const first = static_cast<int>(static_cast<std::int64_t>(c) * elements / chunks);
            auto const last = static_cast<int>(static_cast<std::int64_t>(c + 1) * elements / chunks);
            auto& sum = sums[static_cast<std::size_t>(c)];
            for (int e = first; e < last; ++e)
            {
                if (!marker.contains(mesh.GetAttribute(e), mesh)) continue;
                mesh.GetElementTransformation(e, &T);
                cell(e, T, sum);
            }
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    for (auto const& sum : sums)
        for (std::size_t s = 0; s < Count; ++s) total[s] += sum[s];
    return total;
}

// This process's part of the integral of the engine that `make()` builds, over the local
// cells whose attribute `marker` holds; each cell takes the rule of its weight order plus
// `order`.
template <typename Site, typename Make>
double integrateOverMarker(mfem::ParMesh& mesh, Marker const& marker, Make&& make, int order)
{
    if (mesh.GetNE() <= 0) return 0.0;
    bool const curved = mesh.GetNodes() != nullptr;
    // The effective-order cache is process-wide and must not be rebuilt inside the loop.
    if (curved) (void)cachedEffectiveOrderW(mesh, 0);
    auto const engine = [&] {
        std::lock_guard guard(integrationLock<Site>());
        return make();
    }();
    return sumOverCells<1>(mesh, marker,
                           [&](int e, mfem::IsoparametricTransformation& T, std::array<double, 1>& sum) {
                               int const weightOrder = curved ? cachedEffectiveOrderW(mesh, e) : T.OrderW();
                               auto const& rule =
                                   mfem::IntRules.Get(mesh.GetElementBaseGeometry(e), weightOrder + order);
                               double s = 0.0;
                               for (int k = 0; k < rule.GetNPoints(); ++k)
                               {
                                   auto const& ip = rule.IntPoint(k);
                                   T.SetIntPoint(&ip);
                                   double const d = T.Weight();
                                   s = std::fma(engine->Eval(T, ip), d * ip.weight, s);
                               }
                               sum[0] += s;
                           })[0];
}

// The same with the quadrature order that the engine reports; an engine without one fails
// before any cell is visited.
template <typename Site, typename Make>
double integrateOverMarker(mfem::ParMesh& mesh, Marker const& marker, Make&& make)
{
    int const order = coefficientOrderOf(*make());
    if (order < 0) throw std::runtime_error("Coefficient does not report a polynomial order for quadrature sizing.");
    return integrateOverMarker<Site>(mesh, marker, make, order);
}

// The sum over all processes of `local()`. A failure on some processes reaches all of them
// before the sum, which would otherwise wait for the failing ones forever.
template <typename Local>
double globalIntegral(std::string_view owner, Local&& local)
{
    double part = 0.0;
    Parallel::agreeOnFailure(std::format("{}: the integration failed on another process.", owner),
                             [&] { part = local(); });
    Value value(part);
    value.collect();
    return value.Scalar();
}

} // namespace vornel::Electromagnetics::ExcitationCoil
