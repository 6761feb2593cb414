/*
 * Builds the levels of a p-multigrid method for H(curl) operators on one mesh, where level l has
 * order l + 1 and the caller's fine space is the top level. The space hierarchy comes first, with
 * gradients from nodal to edge spaces and prolongations between neighbouring orders. The builder
 * then wraps the levels above the lowest as matrix-free products P^T A P with constrained
 * essential dofs, adds nodal diffusion operators for the gradient part, and assembles the lowest
 * order as a matrix. The level operators refer to the P matrices of the spaces, so the space
 * hierarchy must outlive the built record.
 */
#include "Numerics/Multigrid/HCurlHierarchy.hpp"

#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"

#include <mfem.hpp>

namespace vornel::Multigrid {

namespace {

// Takes ownership of `interpolator` through the discrete operator, which deletes it on return; the
// assembled matrix is independent of that operator and belongs to the caller.
std::unique_ptr<mfem::HypreParMatrix> assembleInterpolation(mfem::ParFiniteElementSpace& domain,
                                                            mfem::ParFiniteElementSpace& range,
                                                            mfem::DiscreteInterpolator* interpolator)
{
    mfem::ParDiscreteLinearOperator op(&domain, &range);
    op.AddDomainInterpolator(interpolator);
    // The element blocks of a gradient or an order interpolation between tensor bases are
    // mostly exact zeros; kept, they made these matrices the largest part of the
    // hierarchy's memory, larger than the assembled high-order operator itself.
    op.Assemble(1);
    op.Finalize(1);
    return std::unique_ptr<mfem::HypreParMatrix>(op.ParallelAssemble());
}

// Decides two things that belong together: whether a level's diagonal is computed by the exact
// H(curl) routine, and whether the builder has it computed ahead through a twin.
bool isCeedOperator(mfem::Operator const* op)
{
    namespace ceed = Core::WeakForms::FastIntegrators::ceed;
    return dynamic_cast<ceed::ParallelCeedOp const*>(op) != nullptr || dynamic_cast<ceed::CeedOp const*>(op) != nullptr;
}

} // namespace

// With p_max = 3 this makes coarse edge spaces of orders 1 and 2, nodal spaces of orders 1 to 3,
// three gradients and two prolongations. The spaces must all exist before the matrices, which are
// assembled between them through space() and h1Space(). `fine` is held by reference as level p_max
// - 1, so it has to outlive this object.
FeSpaceHCurlHierarchy::FeSpaceHCurlHierarchy(mfem::ParMesh& mesh, int p_max, FeSpaceHCurl& fine)
    : p_max_(p_max), fine_(fine)
{
    assert_with_message(p_max >= 1, "FeSpaceHCurlHierarchy: p_max must be >= 1");
    int const dim = mesh.Dimension();
    for (int order = 1; order < p_max; ++order)
        coarse_spaces_.push_back(std::make_unique<FeSpaceHCurl>(&mesh, order, dim, 1, mfem::Ordering::byNODES));
    for (int order = 1; order <= p_max; ++order)
        h1_spaces_.push_back(std::make_unique<FeSpaceHOne>(&mesh, order, dim, 1, mfem::BasisType::GaussLobatto,
                                                          mfem::Ordering::byNODES));
    for (int l = 0; l < p_max; ++l)
        gradients_.push_back(assembleInterpolation(h1Space(l), space(l), new mfem::GradientInterpolator));
    for (int l = 0; l + 1 < p_max; ++l)
        prolongations_.push_back(assembleInterpolation(space(l), space(l + 1), new mfem::IdentityInterpolator));
}

FeSpaceHCurlHierarchy::~FeSpaceHCurlHierarchy() = default;

mfem::ParFiniteElementSpace& FeSpaceHCurlHierarchy::space(int level)
{
    // The top level is not in coarse_spaces_, which holds p_max - 1 entries; other levels outside
    // the range, negative ones included, end in std::out_of_range from at().
    return level == p_max_ - 1 ? static_cast<mfem::ParFiniteElementSpace&>(fine_) : *coarse_spaces_.at(level);
}

mfem::ParFiniteElementSpace const& FeSpaceHCurlHierarchy::space(int level) const
{
    return level == p_max_ - 1 ? static_cast<mfem::ParFiniteElementSpace const&>(fine_) : *coarse_spaces_.at(level);
}

mfem::ParFiniteElementSpace& FeSpaceHCurlHierarchy::h1Space(int level)
{
    return *h1_spaces_.at(level);
}

mfem::ParFiniteElementSpace const& FeSpaceHCurlHierarchy::h1Space(int level) const
{
    return *h1_spaces_.at(level);
}

mfem::HypreParMatrix& FeSpaceHCurlHierarchy::trueDofMatrix(int level)
{
    // The matrix belongs to the space, and the level operators keep referring to it.
    return *space(level).Dof_TrueDof_Matrix();
}

mfem::HypreParMatrix& FeSpaceHCurlHierarchy::h1TrueDofMatrix(int level)
{
    return *h1Space(level).Dof_TrueDof_Matrix();
}

mfem::HypreParMatrix const& FeSpaceHCurlHierarchy::gradient(int level) const
{
    return *gradients_.at(level);
}

mfem::HypreParMatrix const& FeSpaceHCurlHierarchy::prolongation(int level) const
{
    return *prolongations_.at(level);
}

// Finds the nodal dofs whose gradient reaches an essential edge dof, that is, the columns of G
// with a nonzero entry in an essential row. The product involves all processes sharing G, so each
// of them must call this, even with an empty list.
mfem::Array<int> nodalEssentialTdofs(mfem::HypreParMatrix const& G, mfem::Array<int> const& essentialEdgeTdofs)
{
    mfem::Vector marker(G.Height());
    marker = 0.0;
    for (int i : essentialEdgeTdofs) marker(i) = 1.0;
    mfem::Vector touched(G.Width());
    // Absolute values prevent cancellation: a node between two essential edges with entries +1 and
    // -1 would sum to 0 in a signed product and be missed, but here it gets 2.
    G.AbsMultTranspose(1.0, marker, 0.0, touched);
    mfem::Array<int> result;
    for (int j = 0; j < touched.Size(); ++j)
        if (touched(j) > 1e-10) result.Append(j);
    return result;
}

// The initialisers build on each other: the product needs the stored local operator and the
// constraint needs the product and the stored dof list, since both parameters have been moved
// from. `this->localOperator` names the member rather than the emptied parameter. The operator
// acts on true dofs, hence the size P.Width(), and the constrained wrapper is told not to own the
// product, which the unique pointer already does.
MatrixFreeLevelOperator::MatrixFreeLevelOperator(std::shared_ptr<mfem::Operator const> localOperator,
                                                 mfem::HypreParMatrix const& P, mfem::Array<int> essentialTdofs)
    : mfem::Operator(P.Width()), localOperator(std::move(localOperator)), P_(P),
      triple_product_(std::make_unique<mfem::RAPOperator>(P, *this->localOperator, P)),
      essential_tdofs_(std::move(essentialTdofs)),
      constrained_(std::make_unique<mfem::ConstrainedOperator>(triple_product_.get(), essential_tdofs_, false,
                                                               mfem::Operator::DIAG_ONE))
{
}

MatrixFreeLevelOperator::~MatrixFreeLevelOperator() = default;

void MatrixFreeLevelOperator::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    constrained_->Mult(x, y);
}

void MatrixFreeLevelOperator::MultTranspose(mfem::Vector const& x, mfem::Vector& y) const
{
    // Reusing Mult relies on a symmetric local operator; P^T A P and the elimination of essential
    // rows and columns with a unit diagonal then keep the symmetry.
    constrained_->Mult(x, y);
}

// Computes the diagonal from a second local operator and caches it, so that the operator used for
// Mult is not asked for it. The twin must represent the same form on the same space; it is
// released on return. The temporary level has no cached diagonal of its own, so its
// AssembleDiagonal really computes one.
void MatrixFreeLevelOperator::assembleDiagonalThroughTwin(std::unique_ptr<mfem::Operator> twin)
{
    MatrixFreeLevelOperator const twinLevel(std::move(twin), P_, essential_tdofs_);
    twinLevel.AssembleDiagonal(diagonal_);
}

void MatrixFreeLevelOperator::AssembleDiagonal(mfem::Vector& diag) const
{
    if (diagonal_.Size() > 0)
    {
        diag = diagonal_;
        return;
    }
    diag.SetSize(P_.Width());
    if (isCeedOperator(localOperator.get()))
    {
        // Exact without forming P^T A P: the local diagonal plus, where P combines local
        // dofs, the couplings among them.
        Core::WeakForms::FastIntegrators::assembleHcurlTrueDiagonal(*localOperator, P_, diag);
    }
    else
    {
        mfem::Vector local(P_.Height());
        localOperator->AssembleDiagonal(local);
        // |P|^T keeps contributions positive where a shared dof has opposite orientations: local
        // values 2 and 3 with entries +1 and -1 give 5, where a signed product would give -1. This
        // equals the diagonal of P^T A P when P merely identifies dofs up to sign; rows that
        // combine several true dofs make it an approximation.
        P_.AbsMultTranspose(1.0, local, 0.0, diag);
    }
    // Matches the unit diagonal that the constrained operator has on essential rows.
    for (int i : essential_tdofs_) diag(i) = 1.0;
}

PMultigridHierarchy::PMultigridHierarchy() = default;
PMultigridHierarchy::~PMultigridHierarchy() = default;
PMultigridHierarchy::PMultigridHierarchy(PMultigridHierarchy&&) noexcept = default;
PMultigridHierarchy& PMultigridHierarchy::operator=(PMultigridHierarchy&&) noexcept = default;

// `essentialDofs` is called once per level in each build, with the level index from 0 to p_max -
// 1, and returns the essential true dofs of that edge space.
MatrixFreeHierarchyBuilder::MatrixFreeHierarchyBuilder(FeSpaceHCurlHierarchy& hierarchy,
                                                       std::function<mfem::Array<int>(int)> essentialDofs)
    : hierarchy_(hierarchy), essential_dofs_(std::move(essentialDofs))
{
}

PMultigridHierarchy MatrixFreeHierarchyBuilder::build(std::vector<double> const& curlCurlCoefficients,
                                                      std::vector<double> const& massCoefficients,
                                                      TimeStamp const& stamp) const
{
    using Core::WeakForms::CeedFormSpec;
    using Core::WeakForms::CeedOperatorKind;
    namespace fi = Core::WeakForms::FastIntegrators;
    auto const curl = fi::MaterialCoefficient::scalarPerAttribute(curlCurlCoefficients);
    auto const mass = fi::MaterialCoefficient::scalarPerAttribute(massCoefficients);
    // The nodal operators take the mass constants as a diffusion coefficient.
    mfem::Vector massValues(const_cast<double*>(massCoefficients.data()), static_cast<int>(massCoefficients.size()));
    // Piecewise by attribute, counted from 1: constants {3, 5} give 5 on attribute 2. The form
    // below stores only a pointer to this local, which is sufficient because the operators are
    // built before this function returns.
    mfem::PWConstCoefficient massPieces(massValues);
    CeedFormSpec massForm;
    massForm.op = CeedOperatorKind::Mass;
    massForm.scalar = &massPieces;
    massForm.order_increment = 0;
    massForm.name = "pmg::aux::sigma_eff";
    // The factory ignores its flag, so a twin is built with the same arguments as the operator it
    // stands in for.
    return buildLevels(
        [&](mfem::ParFiniteElementSpace& space, bool) {
            return fi::buildHcurlOperator(space, stamp, &curl, &mass, true);
        },
        {massForm}, stamp);
}

PMultigridHierarchy MatrixFreeHierarchyBuilder::buildFromForms(std::vector<Core::WeakForms::CeedFormSpec> const& forms,
                                                               TimeStamp const& stamp) const
{
    std::vector<Core::WeakForms::CeedFormSpec> massForms;
    // Only mass terms survive on gradients: the curl of a gradient is zero, so G^T (K + M) G
    // reduces to G^T M G, a nodal diffusion operator with the mass coefficient.
    for (auto const& form : forms)
        if (form.op == Core::WeakForms::CeedOperatorKind::Mass) massForms.push_back(form);
    return buildLevels(
        [&](mfem::ParFiniteElementSpace& space, bool keep) {
            return Core::WeakForms::FastIntegrators::buildHcurlOperatorFromForms(space, stamp, forms, keep);
        },
        massForms, stamp);
}

PMultigridHierarchy MatrixFreeHierarchyBuilder::buildLevels(LevelFactory const& levelOperator,
                                                            std::vector<Core::WeakForms::CeedFormSpec> const& massForms,
                                                            TimeStamp const& stamp) const
{
    int const p_max = hierarchy_.p_max();
    std::vector<std::shared_ptr<mfem::Operator const>> local(p_max);
    {
        PerformanceTracker tracker("pmg::build::level_ops");
        // Runs from the highest order down and omits level 0, which is built last for the coarse
        // matrix.
        for (int l = p_max - 1; l >= 1; --l) local[l] = levelOperator(hierarchy_.space(l), true);
    }
    PMultigridHierarchy record;
    record.levelOperators.resize(p_max);
    record.levelEssentialTdofs.resize(p_max);
    record.auxiliaryEssentialTdofs.resize(p_max);
    for (int l = 0; l < p_max; ++l)
    {
        record.levelEssentialTdofs[l] = essential_dofs_(l);
        // The nodal constraints follow from the edge constraints through the gradient, so the two
        // lists of a level cannot disagree.
        record.auxiliaryEssentialTdofs[l] = nodalEssentialTdofs(hierarchy_.gradient(l), record.levelEssentialTdofs[l]);
    }
    for (int l = 1; l < p_max; ++l)
    {
        auto level = std::make_shared<MatrixFreeLevelOperator>(local[l], hierarchy_.trueDofMatrix(l),
                                                               record.levelEssentialTdofs[l]);
        // The twin is requested with the flag false, and its diagonal is cached before the level
        // is handed out as a shared operator.
        if (isCeedOperator(local[l].get()))
            level->assembleDiagonalThroughTwin(levelOperator(hierarchy_.space(l), false));
        record.levelOperators[l] = std::move(level);
    }
    buildAuxiliaryOperators(record, massForms, stamp);
    {
        PerformanceTracker tracker("pmg::build::coarse_matrix");
        // Level 0 is only assembled, unless it is the one level.
        local[0] = levelOperator(hierarchy_.space(0), p_max == 1);
        record.coarseMatrix = Core::WeakForms::FastIntegrators::assembleHcurlOperator(*local[0], hierarchy_.space(0));
        // Uses the same unit diagonal as the matrix-free levels, so essential dofs behave alike on
        // all levels.
        record.coarseMatrix->EliminateBC(record.levelEssentialTdofs[0], mfem::Operator::DIAG_ONE);
        // With several levels, levelOperators[0] stays null and level 0 is represented by
        // coarseMatrix alone; with a single level it needs both.
        if (p_max == 1)
            record.levelOperators[0] = std::make_shared<MatrixFreeLevelOperator>(
                local[0], hierarchy_.trueDofMatrix(0), record.levelEssentialTdofs[0]);
    }
    return record;
}

// Takes the forms by value because it turns each of them into a diffusion form with the same
// coefficient. Entry 0 of the result stays null, and with a single level there are no auxiliary
// operators at all.
void MatrixFreeHierarchyBuilder::buildAuxiliaryOperators(PMultigridHierarchy& hierarchy,
                                                         std::vector<Core::WeakForms::CeedFormSpec> forms,
                                                         TimeStamp const& stamp) const
{
    PerformanceTracker tracker("pmg::build::aux_ops");
    for (auto& form : forms) form.op = Core::WeakForms::CeedOperatorKind::Diffusion;
    int const p_max = hierarchy_.p_max();
    hierarchy.auxiliaryOperators.assign(p_max, nullptr);
    if (p_max < 2) return;
    // Copied, not moved: the library's array move leaves the source's size unset.
    mfem::Array<int> const noEssentialDofs;
    namespace fi = Core::WeakForms::FastIntegrators;
    for (int l = 1; l < p_max; ++l)
    {
        // These operators are left unconstrained, so their cached diagonals have no entries forced
        // to 1; the nodal essential dofs are available separately in auxiliaryEssentialTdofs.
        auto level = std::make_shared<MatrixFreeLevelOperator>(
            fi::buildHcurlOperatorFromForms(hierarchy_.h1Space(l), stamp, forms), hierarchy_.h1TrueDofMatrix(l),
            noEssentialDofs);
        if (isCeedOperator(level->localOperator.get()))
            level->assembleDiagonalThroughTwin(
                fi::buildHcurlOperatorFromForms(hierarchy_.h1Space(l), stamp, forms, false));
        hierarchy.auxiliaryOperators[l] = std::move(level);
    }
}

} // namespace vornel::Multigrid
