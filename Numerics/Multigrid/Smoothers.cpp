/*
 * Smooths residuals with fixed polynomials that need just operator products and a diagonal.
 * HiptmairSmoother couples two Chebyshev4thKindSmoother objects, one on the edge dofs and one on
 * the nodal dofs, through the discrete gradient G. Its constructor gathers both diagonals and has
 * makeChebyshev estimate a spectrum bound for each operator; after that, Mult and MultTranspose
 * apply the two parts in opposite orders. Both classes keep mutable scratch vectors, so one object
 * must not be applied from two threads at once.
 */
#include "Numerics/Multigrid/Smoothers.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Support/Assert.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>

namespace vornel::Multigrid {

namespace {

// Row k (degree k) starts at k(k-1)/2.
constexpr std::array<double, 136> optimalBetaTable = {
    1.125,
    1.02387287570313, 1.26408905371085,
    1.00842544782028, 1.0886783920873, 1.33753125909618,
    1.00391310427285, 1.04035811188593, 1.14863498546254, 1.38268869241,
    1.00212930146164, 1.0217371154926, 1.07872433192603, 1.19810065292663, 1.41322542791682,
    1.0012851725594, 1.01304293035233, 1.04678215124113, 1.11616489419675, 1.23829020218444, 1.43524297106744,
    1.00083464397912, 1.00843949430122, 1.03008707768713, 1.07408384092003, 1.15036186707366, 1.27116474046139,
    1.45186658649364,
    1.00057246631197, 1.00577427662415, 1.02050187922941, 1.05019803444565, 1.10115572984941, 1.18086042806856,
    1.29838585382576, 1.46486073151099,
    1.00040960072832, 1.00412439506106, 1.01460212148266, 1.03561113626671, 1.07139972529194, 1.12688273710962,
    1.20785219140729, 1.32121930716746, 1.47529642820699,
    1.00030312229652, 1.00304840660796, 1.01077022715387, 1.0261901159764, 1.05231724933755, 1.09255743207549,
    1.15083376663972, 1.23172250870894, 1.3406080202446, 1.48386124407011,
    1.00023058595209, 1.00231675024028, 1.00817245396304, 1.01982986566342, 1.03950210235324, 1.06965042700541,
    1.11305754295742, 1.17290876275564, 1.25288300576792, 1.35725579919519, 1.49101672564139,
    1.00017947200828, 1.00180189139619, 1.00634861907307, 1.01537864566306, 1.0305694283076, 1.05376019693943,
    1.08699862592072, 1.13259183097913, 1.19316273358172, 1.2717129367511, 1.37169337969799, 1.49708418575562,
    1.00014241921559, 1.00142906932629, 1.00503028986298, 1.01216910518495, 1.02414874342792, 1.0423815888082,
    1.068420081287, 1.10399010936759, 1.15102748242645, 1.21171811910125, 1.28854264865128, 1.38432619380991,
    1.50229418757368,
    1.00011490538261, 1.00115246376914, 1.00405357333264, 1.00979590573153, 1.01941300472994, 1.03401425035436,
    1.05480599606629, 1.08311420301813, 1.12040891660892, 1.16833095655446, 1.22872122288238, 1.30365305707817,
    1.39546814053678, 1.50681646209583,
    1.00009404750752, 1.00094291696343, 1.00331449056444, 1.00800294833816, 1.0158423625914, 1.02772083317705,
    1.04459535422831, 1.06750761206125, 1.09760092545889, 1.13613855366157, 1.18452361426236, 1.24432087304475,
    1.31728069083392, 1.4053654389356, 1.51077872501845,
    1.00007794828179, 1.00078126847253, 1.00274487974401, 1.00662291017015, 1.01309858836971, 1.02289448329337,
    1.03678321409983, 1.05559875719896, 1.0802484840556, 1.11172607131497, 1.15112543431072, 1.19965584614973,
    1.25865841744946, 1.32962412656664, 1.41421360695576, 1.51427891730346,
};

// |M|^T x for an assembled matrix: the bound of a diagonal through a prolongation or
// gradient when the operator's own diagonal is only known on the other side.
void absMultTranspose(mfem::Operator const& M, mfem::Vector const& x, mfem::Vector& y)
{
    // Absolute values prevent cancellation: a column with entries -1 and 1 on rows where x is 4
    // and 6 gives 10, while the plain transpose gives 2.
    if (auto const* hypre = dynamic_cast<mfem::HypreParMatrix const*>(&M))
    {
        y.SetSize(hypre->Width());
        hypre->AbsMultTranspose(1.0, x, 0.0, y);
        return;
    }
    if (auto const* sparse = dynamic_cast<mfem::SparseMatrix const*>(&M))
    {
        y.SetSize(sparse->Width());
        sparse->AbsMultTranspose(x, y);
        return;
    }
    // Other operator types offer no entries to take absolute values of, so the set-up stops here
    // instead of going on with an unusable diagonal.
    throw std::invalid_argument("HiptmairSmoother: the gradient must be an assembled matrix to bound the nodal "
                                "diagonal.");
}

} // namespace

// A and the storage behind betas are referenced, not copied, and must outlive the smoother; diag
// is needed during construction only. It must have no zero entry, since each one is inverted.
Chebyshev4thKindSmoother::Chebyshev4thKindSmoother(mfem::Operator const& A, mfem::Vector const& diag, int order,
                                                   double lambdaMax, std::span<double const> betas)
    : mfem::Solver(A.Height()), A_(A), order_(order), lambda_max_(lambdaMax), betas_(betas)
{
    assert_with_message(betas.empty() || (order >= 0 && static_cast<int>(betas.size()) == order),
                        "Chebyshev4thKindSmoother: betas must have one weight per polynomial degree");
    inverse_diagonal_.SetSize(diag.Size());
    for (int i = 0; i < diag.Size(); ++i) inverse_diagonal_(i) = 1.0 / diag(i);
    residual_.SetSize(A.Height());
    direction_.SetSize(A.Height());
    product_.SetSize(A.Height());
}

Chebyshev4thKindSmoother::~Chebyshev4thKindSmoother() = default;

std::span<double const> Chebyshev4thKindSmoother::optimalBetas(int order)
{
    assert_with_message(order >= 1 && order <= 16, "Chebyshev4thKindSmoother::optimalBetas: order must be in [1, 16]");
    // Order 3 starts at 3 * 2 / 2 = 3 and spans entries 3 to 5, that is 1.008..., 1.088... and
    // 1.337...; order 16 spans 120 to 135, the end of the table.
    return {optimalBetaTable.data() + order * (order - 1) / 2, static_cast<std::size_t>(order)};
}

// Starts from x = 0 and adds one weighted direction per degree. Order k costs k - 1 products with
// A, so order 1 is a scaled Jacobi step.
void Chebyshev4thKindSmoother::Mult(mfem::Vector const& b, mfem::Vector& x) const
{
    int const n = A_.Height();
    x.SetSize(n);
    // Degrees count from 1, the weights from 0.
    auto beta = [&](int j) { return betas_.empty() ? 1.0 : betas_[j - 1]; };
    double const* dinv = inverse_diagonal_.HostRead();
    double* r = residual_.HostWrite();
    double* d = direction_.HostWrite();
    double* xs = x.HostWrite();
    double const* bs = b.HostRead();
    double const scale0 = 4.0 / (3.0 * lambda_max_);
    for (int i = 0; i < n; ++i)
    {
        r[i] = bs[i];
        xs[i] = 0.0;
        d[i] = scale0 * dinv[i] * r[i];
    }
    for (int j = 1; j < order_; ++j)
    {
        double const bj = beta(j);
        // The weight enters x but not the residual update below. So r follows the unweighted
        // recurrence and equals b - A x only when all weights are 1; it can't serve as the true
        // residual.
        for (int i = 0; i < n; ++i) xs[i] += bj * d[i];
        A_.Mult(direction_, product_);
        double const* z = product_.HostRead();
        // The product may have used the vectors in device memory, so the host pointers are fetched
        // again before the loop writes through them.
        r = residual_.HostReadWrite();
        d = direction_.HostReadWrite();
        xs = x.HostReadWrite();
        // For j = 1 the factors are keep = 1/5 and add = 12 / (5 lambda_max_); for j = 2 they are
        // 3/7 and 20 / (7 lambda_max_).
        double const keep = (2.0 * j - 1.0) / (2.0 * j + 3.0);
        double const add = (8.0 * j + 4.0) / ((2.0 * j + 3.0) * lambda_max_);
        for (int i = 0; i < n; ++i)
        {
            // The residual is updated first because the new direction is built from it.
            r[i] -= z[i];
            d[i] = keep * d[i] + add * dinv[i] * r[i];
        }
    }
    // The last direction is added without another product, as no later step needs the residual.
    double const bk = beta(order_);
    for (int i = 0; i < n; ++i) xs[i] += bk * d[i];
}

void Chebyshev4thKindSmoother::MultTranspose(mfem::Vector const& b, mfem::Vector& x) const
{
    Mult(b, x);
}

std::unique_ptr<Chebyshev4thKindSmoother> HiptmairSmoother::makeChebyshev(mfem::Operator const& A,
                                                                          mfem::Vector const& diag, int order,
                                                                          int powerIterations, double safety)
{
    mfem::Array<int> noEssential;
    // With damping 1 and no essential dofs this is exactly D^-1, the same scaling that the
    // smoother applies.
    mfem::OperatorJacobiSmoother jacobi(diag, noEssential, 1.0);
    // Applies A first, then D^-1. The two false flags leave ownership with the caller and this
    // scope.
    mfem::ProductOperator scaled(&jacobi, &A, false, false);
    // The estimate reduces over MPI_COMM_WORLD, so all its processes must make this call, and in
    // the same order for each smoother.
    mfem::PowerMethod power(MPI_COMM_WORLD);
    mfem::Vector work(A.Height());
    // The fixed seed makes the random start vector repeatable. The iteration can stop below the
    // largest eigenvalue, hence the safety factor: an estimate of 2.0 with safety 1.1 gives the
    // bound 2.2.
    double const lambda = power.EstimateLargestEigenvalue(scaled, work, powerIterations, 1e-6, 12345);
    return std::make_unique<Chebyshev4thKindSmoother>(A, diag, order, lambda * safety,
                                                      Chebyshev4thKindSmoother::optimalBetas(order));
}

HiptmairSmoother::HiptmairSmoother(mfem::Operator const& A, mfem::Operator const& G, mfem::Array<int> essentialTdofs,
                                   int order, int powerIterations, double safety, mfem::Operator const* aux_operator)
    : A_(A), G_(G), nodal_essential_tdofs_(std::move(essentialTdofs))
{
    assert_with_message(A.Height() == G.Height(), "HiptmairSmoother: A rows must match discrete-gradient rows (both "
                                                  "the H(curl) true-DOF count)");
    mfem::Operator const* nodal = aux_operator;
    if (aux_operator != nullptr)
    {
        assert_with_message(aux_operator->Height() == G.Width(), "HiptmairSmoother: aux_operator must be nodal sized");
    }
    else
    {
        // Applies G, A and G^T in turn without forming the product; it refers to A and G, which
        // must outlive the smoother.
        own_nodal_operator_ = std::make_unique<mfem::RAPOperator>(G, A, G);
        nodal = own_nodal_operator_.get();
    }
    // The constrained operator only reads its operand; the library's signature is not const.
    constrained_nodal_operator_ = std::make_unique<mfem::ConstrainedOperator>(
        const_cast<mfem::Operator*>(nodal), nodal_essential_tdofs_, false, mfem::Operator::DIAG_ONE);

    // The diagonals serve the set-up only: the Chebyshev smoothers keep their inverses.
    mfem::Vector edgeDiagonal(A.Height());
    {
        PerformanceTracker tracker("pmg::setup::edge_diag");
        A.AssembleDiagonal(edgeDiagonal);
    }

    // The nodal diagonal comes from the best source at hand: the auxiliary operator, the assembled
    // product G^T A G, or an estimate from the edge diagonal.
    mfem::Vector nodalDiagonal(constrained_nodal_operator_->Height());
    auto const* hypreA = dynamic_cast<mfem::HypreParMatrix const*>(&A);
    auto const* hypreG = dynamic_cast<mfem::HypreParMatrix const*>(&G);
    if (aux_operator != nullptr)
    {
        PerformanceTracker tracker("pmg::setup::aux_diag");
        aux_operator->AssembleDiagonal(nodalDiagonal);
    }
    else if (hypreA != nullptr && hypreG != nullptr)
    {
        // The product is formed for its diagonal alone and freed at the end of this block.
        std::unique_ptr<mfem::HypreParMatrix> gtag(mfem::RAP(hypreA, hypreG));
        gtag->GetDiag(nodalDiagonal);
    }
    else
    {
        // This ignores the off-diagonal entries of A, so it is not the exact diagonal. The
        // eigenvalue bound is estimated with the same scaling, which keeps the polynomial and its
        // bound consistent.
        absMultTranspose(G, edgeDiagonal, nodalDiagonal);
    }
    // Matches the identity rows of the constrained operator, whichever source filled the diagonal.
    for (int i : nodal_essential_tdofs_) nodalDiagonal(i) = 1.0;
    // A node whose gradient touches only eliminated edges has no stiffness of its own.
    for (int i = 0; i < nodalDiagonal.Size(); ++i)
        if (nodalDiagonal(i) == 0.0) nodalDiagonal(i) = 1.0;

    edge_smoother_ = makeChebyshev(A, edgeDiagonal, order, powerIterations, safety);
    // The bound is taken for the constrained operator, the one that the nodal smoother applies.
    nodal_smoother_ = makeChebyshev(*constrained_nodal_operator_, nodalDiagonal, order, powerIterations, safety);

    height = width = A.Height();
    edge_residual_.SetSize(A.Height());
    edge_correction_.SetSize(A.Height());
    nodal_residual_.SetSize(constrained_nodal_operator_->Height());
    nodal_correction_.SetSize(constrained_nodal_operator_->Height());
}

HiptmairSmoother::~HiptmairSmoother() = default;

void HiptmairSmoother::zeroNodalEssential(mfem::Vector& v) const
{
    if (nodal_essential_tdofs_.Size() > 0) v.SetSubVector(nodal_essential_tdofs_, 0.0);
}

// nodal_correction_ = S_n (G^T r) with the essential nodes held at zero on both sides.
void HiptmairSmoother::nodalCorrection(mfem::Vector const& edgeResidual) const
{
    G_.MultTranspose(edgeResidual, nodal_residual_);
    // The identity rows would otherwise turn an essential entry of the right-hand side into a
    // nodal correction, and G would carry it to the edges.
    zeroNodalEssential(nodal_residual_);
    nodal_smoother_->Mult(nodal_residual_, nodal_correction_);
    zeroNodalEssential(nodal_correction_);
}

void HiptmairSmoother::Mult(mfem::Vector const& b, mfem::Vector& x) const
{
    x.SetSize(height);
    edge_smoother_->Mult(b, x);
    // The nodal part must see what the edge part left over. With S_e and S_n the two Chebyshev
    // smoothers, the result is x = S_e b + G S_n G^T (b - A S_e b).
    A_.Mult(x, edge_residual_);
    subtract(b, edge_residual_, edge_residual_);
    nodalCorrection(edge_residual_);
    G_.AddMult(nodal_correction_, x, 1.0);
}

void HiptmairSmoother::MultTranspose(mfem::Vector const& b, mfem::Vector& x) const
{
    x.SetSize(height);
    // The implied start is x = 0, so b is already the residual and no product with A is needed
    // before the nodal part.
    nodalCorrection(b);
    G_.Mult(nodal_correction_, x);
    A_.Mult(x, edge_residual_);
    subtract(b, edge_residual_, edge_residual_);
    // The smoother overwrites its output, so the edge part goes to a separate vector and is then
    // added to the nodal part held in x.
    edge_smoother_->Mult(edge_residual_, edge_correction_);
    x += edge_correction_;
}

} // namespace vornel::Multigrid
