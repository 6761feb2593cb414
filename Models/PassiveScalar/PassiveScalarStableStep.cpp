// The stable step of the explicit passive-scalar integration (three-stage SSP Runge-Kutta on
// upwind DG advection and symmetric interior-penalty diffusion), from the mesh, the flow and
// the diffusivity as they are.
//
// Each element contributes the rate |J⁻¹u|₁ / ν + D ‖J⁻¹‖²_F / δ at its quadrature points,
// J the Jacobian from the library's reference element; the step is the reciprocal of the
// largest rate. On a Cartesian brick the upwind operator is a sum of one-dimensional ones,
// one per direction scaled by u_i / h_i, so |J⁻¹u|₁ with the one-dimensional Courant number ν
// is its exact limit, and likewise ‖J⁻¹‖²_F = Σ 1/h_i² for the diffusion. ν is the Courant
// number of periodic upwind DG from its Fourier symbol (the classic RKDG values): the
// eigenvalues of a bounded mesh, whose upwind operator is far from normal, allow steps whose
// transients grow without bound. δ is found from the spectrum of the interior-penalty
// operator with this model's penalty at each order (PassiveScalarModel::kappa), boundary
// penalty included; being symmetric, its eigenvalues tell its stability. Simplices and prisms
// have their own numbers found the same way on periodic meshes. The rates add, which keeps a
// step that mixes both on the safe side.
#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vornel::Models::PassiveScalar {

namespace {

constexpr std::size_t orders = 8;

// ν and δ of one element shape for the orders 1 to 8.
struct Limits
{
    std::array<double, orders> courant;
    std::array<double, orders> diffusion;
};

// Bricks: ν exact, δ from periodic meshes of cubes. From order 3 on, where the penalty grows
// with the order, δ comes from the largest eigenvalue on cells with every face held, scaled
// by the ratio of orders 1 and 2 to their periodic figures, and rounded down (the same ratio
// gives the periodic figures of orders 3 to 6 at a penalty of 10 within 6%); likewise for the
// other shapes.
constexpr Limits tensorLimits{{0.409, 0.209, 0.130, 0.089, 0.066, 0.051, 0.040, 0.033},
                              {0.0232, 0.0147, 0.0048, 0.0018, 0.00084, 0.00044, 0.00025, 0.00015}};
// Tetrahedra and prisms: the least over fifteen flow directions on periodic meshes of cubes
// cut into them, less a tenth for other shapes (the highest orders extrapolated). Pyramids
// take the tetrahedra's.
constexpr Limits simplexLimits{{0.197, 0.124, 0.086, 0.064, 0.049, 0.039, 0.032, 0.026},
                               {0.0197, 0.0128, 0.0045, 0.0018, 0.00093, 0.00051, 0.00030, 0.00019}};
constexpr Limits prismLimits{{0.260, 0.145, 0.099, 0.069, 0.053, 0.041, 0.035, 0.029},
                             {0.0220, 0.0141, 0.0048, 0.0019, 0.00091, 0.00048, 0.00028, 0.00017}};

Limits const& limitsOf(mfem::Geometry::Type geometry)
{
    switch (geometry)
    {
    case mfem::Geometry::SEGMENT:
    case mfem::Geometry::SQUARE:
    case mfem::Geometry::CUBE: return tensorLimits;
    case mfem::Geometry::PRISM: return prismLimits;
    default: return simplexLimits;
    }
}

} // namespace

double PassiveScalarModel::getStableTimeStep() const
{
    requireBuilt("getStableTimeStep");
    auto& space = getFeSpace();
    std::vector<CffEnginePtr<CffEngineValueType::Vector>> flows;
    for (auto const& condition : conditions_)
        if (auto const* advection = dynamic_cast<PassiveScalarAdvectionCondition const*>(condition.get()))
            if (advection->getFunction()) flows.push_back(advection->getFunction()->getEngine());
    std::shared_ptr<CffDiffusivity::CffEngine> diffusivity;
    if (!materials_.empty()) diffusivity = std::make_shared<CffDiffusivity::CffEngine>(*this);

    auto const k = static_cast<std::size_t>(std::clamp(order_, 1, static_cast<int>(orders)) - 1);
    auto& mesh = *space.GetParMesh();
    double rate = 0.0;
    mfem::Vector velocity, reference;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto& T = *mesh.GetElementTransformation(e);
        auto const& limits = limitsOf(T.GetGeometryType());
        int const dim = T.GetDimension();
        reference.SetSize(dim);
        // The points of a rule exact for the element order: the flow and the Jacobian sampled
        // through the element at a fraction of the points the forms take.
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), order_);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& point = rule.IntPoint(q);
            T.SetIntPoint(&point);
            auto const& inverse = T.InverseJacobian();
            // The face terms of every flow act on every interior face, so every flow counts
            // everywhere.
            double advection = 0.0;
            for (auto const& flow : flows)
            {
                const_cast<mfem::VectorCoefficient&>(*flow).Eval(velocity, T, point);
                mfem::Vector const spatial(velocity.GetData(), inverse.Width());
                inverse.Mult(spatial, reference);
                advection += reference.Norml1();
            }
            double const d =
                diffusivity ? std::abs(const_cast<CffDiffusivity::CffEngine&>(*diffusivity).Eval(T, point)) : 0.0;
            double const here = advection / limits.courant[k] + d * inverse.FNorm2() / limits.diffusion[k];
            // A value that is not a number is the formula's fault, which the run names.
            if (std::isfinite(here)) rate = std::max(rate, here);
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, &rate, 1, MPI_DOUBLE, MPI_MAX, space.GetComm());
    return rate > 0.0 ? 1.0 / rate : std::numeric_limits<double>::infinity();
}

} // namespace vornel::Models::PassiveScalar
