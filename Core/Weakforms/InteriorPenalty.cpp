#include "Core/Weakforms/InteriorPenalty.hpp"

#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace vornel {

namespace {

// n_f / 2 · C_tr · r of one shape.
double shapeFactor(mfem::Geometry::Type geometry, int order)
{
    double const p = order;
    switch (geometry)
    {
    case mfem::Geometry::SEGMENT:
        return 1.0 * (p + 1.0) * (p + 1.0);
    case mfem::Geometry::TRIANGLE:
        return 1.5 * (p + 1.0) * (p + 2.0) / 2.0 * 2.0;
    case mfem::Geometry::SQUARE:
        return 2.0 * (p + 1.0) * (p + 1.0);
    case mfem::Geometry::TETRAHEDRON:
        return 2.0 * (p + 1.0) * (p + 3.0) / 3.0 * 3.0;
    case mfem::Geometry::CUBE:
        return 3.0 * (p + 1.0) * (p + 1.0);
    case mfem::Geometry::PRISM:
        // Through a triangle the normal is the prism's axis, (p+1)² with r = 1; through a
        // square it lies in the triangle, (p+1)(p+2)/2 with r = 2.
        return 2.5 * std::max((p + 1.0) * (p + 1.0), (p + 1.0) * (p + 2.0));
    case mfem::Geometry::PYRAMID:
        return 2.5 * (p + 1.0) * (p + 3.0) / 3.0 * 3.0;
    default:
        throw std::logic_error("interiorPenalty: no trace bound for geometry " + std::to_string(geometry) + ".");
    }
}

// max |J| / min |J| over the element: the face terms weigh by |J| at the face, while the
// element's mass, which the trace bound must hold against, is as small as |J| anywhere.
double jacobianSpread(mfem::Mesh const& mesh, int e)
{
    mfem::IsoparametricTransformation T;
    mesh.GetElementTransformation(e, &T);
    auto const& rule = mfem::IntRules.Get(mesh.GetElementBaseGeometry(e), 2 * T.Order() + 2);
    double smallest = std::numeric_limits<double>::max();
    double largest = 0.0;
    for (int k = 0; k < rule.GetNPoints(); ++k)
    {
        T.SetIntPoint(&rule.IntPoint(k));
        double const w = std::abs(T.Weight());
        smallest = std::min(smallest, w);
        largest = std::max(largest, w);
    }
    return smallest > 0.0 ? largest / smallest : 1.0;
}

} // namespace

double interiorPenalty(mfem::ParMesh const& mesh, int order)
{
    double kappa = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        kappa = std::max(kappa, shapeFactor(mesh.GetElementBaseGeometry(e), order) * jacobianSpread(mesh, e));
    Parallel::GlobalMax(kappa);
    return kappa;
}

} // namespace vornel
