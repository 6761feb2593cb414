/*
 * Sets up HYPRE's AMS preconditioner with a discrete gradient and interpolation or coordinates
 * assembled here, for plain systems and for systems reduced by constraint pairs.
 * HypreAmsWithAuxiliary owns these auxiliary objects and the HYPRE handle; initSolver configures a
 * fresh handle and leaves the costly setup to the first application through the base class.
 * ConstraintAmsSolver caches the H1 spaces and projections: getOrBuildH1Partner comes first, then
 * buildReducedAms, and after invalidate the sequence starts again. The free functions build ready
 * solvers for unconstrained spaces.
 */
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include "Core/MFEM/ReferenceInterpolator.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Numerics/Solvers/HypreCodes.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel {

namespace {

// An absent object becomes a null handle, so optional components and coordinates can be passed to
// HYPRE without a branch at the call.
HYPRE_ParCSRMatrix handleOf(std::unique_ptr<mfem::HypreParMatrix> const& m)
{
    return m ? static_cast<HYPRE_ParCSRMatrix>(*m) : nullptr;
}

HYPRE_ParVector handleOf(std::unique_ptr<mfem::HypreParVector> const& v)
{
    return v ? static_cast<HYPRE_ParVector>(*v) : nullptr;
}

bool isNedelecTrace(mfem::ParFiniteElementSpace const& fes)
{
    return dynamic_cast<mfem::ND_Trace_FECollection const*>(fes.FEColl()) != nullptr;
}

// A discrete interpolation from `domain` into `range`, assembled with zero skipping.
std::unique_ptr<mfem::HypreParMatrix> assembleAuxiliaryInterpolation(mfem::ParFiniteElementSpace& domain,
                                                            mfem::ParFiniteElementSpace& range,
                                                            mfem::DiscreteInterpolator* interpolator, bool volume)
{
    // The operator takes ownership of the interpolator and deletes it, which is why callers pass a
    // plain new.
    mfem::ParDiscreteLinearOperator op(&domain, &range);
    if (volume)
        op.AddDomainInterpolator(interpolator);
    else
        op.AddTraceFaceInterpolator(interpolator);
    op.Assemble();
    op.Finalize(1);
    return std::unique_ptr<mfem::HypreParMatrix>(op.ParallelAssemble());
}

// Coordinate `direction` of every mesh vertex, as true degrees of freedom of an order-1
// H1 space whose local dof i is vertex i.
std::unique_ptr<mfem::HypreParVector> vertexCoordinate(mfem::ParFiniteElementSpace& h1, int direction)
{
    mfem::ParMesh& mesh = *h1.GetParMesh();
    mfem::ParGridFunction coordinate(&h1);
    for (int i = 0; i < mesh.GetNV(); ++i) coordinate(i) = mesh.GetVertex(i)[direction];
    // This restricts to true dofs and does not sum, so a vertex shared by several processes keeps
    // its coordinate instead of a multiple of it.
    return std::unique_ptr<mfem::HypreParVector>(coordinate.ParallelProject());
}

// 1.0, with 0.5 at the compact position of every master that `projection` keeps.
mfem::Vector masterScale(ConstraintProjection const& projection)
{
    // The factor compensates for the transposed projection, which adds the contribution of a slave
    // to that of its master: half the sum of two is their mean. It is assigned, not multiplied, so
    // a master listed in several pairs still gets 0.5.
    mfem::Vector scale(projection.getCompactSize());
    scale = 1.0;
    auto const& compact = projection.getCompactIndex();
    for (DofPair const& pair : projection.getPairs())
    {
        // A negative or too large index makes at() throw instead of reading outside the table. The
        // value -1 marks a dof without a place in the compact numbering, which must not be used as
        // an index into scale.
        int const c = compact.at(static_cast<std::size_t>(pair.master_tdof));
        if (c != -1) scale(c) = 0.5;
    }
    return scale;
}

// HYPRE reads a null beta Poisson matrix as a vanishing mass coefficient and then leaves out the
// multigrid correction in the gradient space.
void markSingular(mfem::HypreAMS& ams)
{
    HYPRE_AMSSetBetaPoissonMatrix(static_cast<HYPRE_Solver>(ams), nullptr);
    ams.SetSingularProblem();
}

} // namespace

HypreAmsWithAuxiliary::HypreAmsWithAuxiliary(mfem::HypreParMatrix const& A_, int dim,
                                             std::unique_ptr<mfem::HypreParMatrix> G,
                                             std::unique_ptr<mfem::HypreParVector> x,
                                             std::unique_ptr<mfem::HypreParVector> y,
                                             std::unique_ptr<mfem::HypreParVector> z)
    : G_(std::move(G)), x_(std::move(x)), y_(std::move(y)), z_(std::move(z))
{
    // Checked before HYPRE_AMSCreate runs: the destructor is not called for an object whose
    // constructor throws, so a handle created earlier would leak.
    if (!G_ || !x_) throw std::invalid_argument("HypreAmsWithAuxiliary: the gradient and 'x' coordinates are required.");
    height = A_.Height();
    width = A_.Width();
    // initSolver sets A to null, so the matrix is recorded after it. Only its address is kept, and
    // the matrix must therefore outlive the solver or be replaced through SetOperator.
    initSolver(dim);
    A = &A_;
}

// The presence of Pi is what marks this form later on: initSolver then passes interpolations
// instead of coordinates, and cycleType looks at Pix to choose the default cycle.
HypreAmsWithAuxiliary::HypreAmsWithAuxiliary(mfem::HypreParMatrix const& A_, int dim,
                                             std::unique_ptr<mfem::HypreParMatrix> G,
                                             std::unique_ptr<mfem::HypreParMatrix> Pi,
                                             std::unique_ptr<mfem::HypreParMatrix> Pix,
                                             std::unique_ptr<mfem::HypreParMatrix> Piy,
                                             std::unique_ptr<mfem::HypreParMatrix> Piz)
    : G_(std::move(G)), Pi_(std::move(Pi)), Pix_(std::move(Pix)), Piy_(std::move(Piy)), Piz_(std::move(Piz))
{
    if (!G_ || !Pi_) throw std::invalid_argument("HypreAmsWithAuxiliary: the gradient and 'Pi' are required.");
    height = A_.Height();
    width = A_.Width();
    initSolver(dim);
    A = &A_;
}

HypreAmsWithAuxiliary::~HypreAmsWithAuxiliary()
{
    destroyAms();
}

// initSolver overwrites ams_ without looking at it, so this must run before each repeated
// initSolver. Resetting the pointer makes a second call harmless.
void HypreAmsWithAuxiliary::destroyAms()
{
    if (ams_ != nullptr) HYPRE_AMSDestroy(ams_);
    ams_ = nullptr;
}

// The solver keeps ownership. The result is null for a coordinate that was not given, for any
// direction outside 0 to 2, and throughout the interpolation form.
mfem::HypreParVector const* HypreAmsWithAuxiliary::getCoordinate(int direction) const
{
    switch (direction)
    {
    case 0:
        return x_.get();
    case 1:
        return y_.get();
    case 2:
        return z_.get();
    default:
        return nullptr;
    }
}

void HypreAmsWithAuxiliary::initSolver(int dim)
{
    dim_ = dim;
    HYPRE_AMSCreate(&ams_);
    HYPRE_AMSSetDimension(ams_, dim);
    // Zero tolerance and a single iteration make each application exactly one cycle, a fixed
    // linear operation, as Krylov methods such as conjugate gradients expect of a preconditioner.
    HYPRE_AMSSetTol(ams_, 0.0);
    HYPRE_AMSSetMaxIter(ams_, 1);
    HYPRE_AMSSetCycleType(ams_, cycleType());
    HYPRE_AMSSetPrintLevel(ams_, 0);
    applySmoother();
    HYPRE_AMSSetDiscreteGradient(ams_, *G_);
    if (zero_beta_poisson_) HYPRE_AMSSetBetaPoissonMatrix(ams_, nullptr);
    // Exactly one form is handed over. From coordinates HYPRE derives the interpolation itself
    // with the help of the gradient; with Pi given it uses the matrices as they are.
    if (Pi_)
        HYPRE_AMSSetInterpolations(ams_, handleOf(Pi_), handleOf(Pix_), handleOf(Piy_), handleOf(Piz_));
    else
        HYPRE_AMSSetCoordinateVectors(ams_, handleOf(x_), handleOf(y_), handleOf(z_));

    // Makes the base class run the setup again at the next application. The vector wrappers and
    // their buffers go too, because they were sized for the previous matrix and are created again
    // on demand.
    setup_called = 0;
    A = nullptr;
    delete X;
    delete B;
    X = nullptr;
    B = nullptr;
    auxX.Delete();
    auxX.Reset();
    auxB.Delete();
    auxB.Reset();
}

void HypreAmsWithAuxiliary::applySmoother()
{
    // Hybrid symmetric Gauss-Seidel-type smoothing on the edges, and the same aggressive
    // HMIS set-up with extended+i interpolation for both auxiliary (vector and scalar H1)
    // multigrids.
    constexpr int relaxType = HypreCodes::amsRelaxL1GaussSeidel, sweeps = 1;
    constexpr int amgRelaxType = HypreCodes::amgRelaxL1SymmetricGaussSeidel;
    constexpr int coarsenType = 10, aggressiveLevels = 1, interpType = 6, maxRowElements = 4;
    HYPRE_AMSSetSmoothingOptions(ams_, relaxType, sweeps, 1.0, 1.0);
    // Only this multigrid, the one for the vector interpolation, takes the adjustable threshold. A
    // higher value counts fewer couplings as strong: an entry of -0.3 beside a largest
    // off-diagonal entry of -1 is strong at 0.25 but weak at 0.5.
    HYPRE_AMSSetAlphaAMGOptions(ams_, coarsenType, aggressiveLevels, amgRelaxType, vector_strong_threshold_, interpType,
                                maxRowElements);
    HYPRE_AMSSetBetaAMGOptions(ams_, coarsenType, aggressiveLevels, amgRelaxType, defaultStrongThreshold, interpType,
                               maxRowElements);
    // HYPRE keeps the relaxation on the coarsest level as a separate setting, so the choice above
    // does not reach it by itself.
    HYPRE_AMSSetAlphaAMGCoarseRelaxType(ams_, amgRelaxType);
    HYPRE_AMSSetBetaAMGCoarseRelaxType(ams_, amgRelaxType);
}

// Zero stands for no explicit choice, so setCycle with type 0 returns to the default. The
// component-wise cycle needs Pix or coordinates to derive it from; with Pi alone, the whole-vector
// cycle is used.
int HypreAmsWithAuxiliary::cycleType() const
{
    if (cycle_type_ != 0) return cycle_type_;
    return (Pi_ && !Pix_) ? HypreCodes::amsCycleMultiplicative : HypreCodes::amsCycleComponents;
}

void HypreAmsWithAuxiliary::setCycle(int type, double vectorStrongThreshold)
{
    cycle_type_ = type;
    vector_strong_threshold_ = vectorStrongThreshold;
    destroyAms();
    // initSolver clears A; without this copy the solver would come out of a change of cycle with
    // no matrix. The setup is lost in any case and is repeated at the next application.
    mfem::HypreParMatrix const* const matrix = A;
    initSolver(dim_);
    A = matrix;
}

// Switching on reaches the present handle at once. Switching off is only recorded here and takes
// effect when initSolver next creates a handle, in SetOperator or setCycle.
void HypreAmsWithAuxiliary::setZeroBetaPoisson(bool zero)
{
    zero_beta_poisson_ = zero;
    if (zero && ams_ != nullptr) HYPRE_AMSSetBetaPoissonMatrix(ams_, nullptr);
}

void HypreAmsWithAuxiliary::SetOperator(mfem::Operator const& op)
{
    // The type is tested before anything is destroyed, so a wrong operator leaves the solver as it
    // was. The kept gradient and interpolation still apply to the new matrix, which must therefore
    // have the same edge dofs in the same distribution.
    auto const* matrix = dynamic_cast<mfem::HypreParMatrix const*>(&op);
    if (matrix == nullptr) throw std::invalid_argument("HypreAmsWithAuxiliary::SetOperator requires a HypreParMatrix");
    destroyAms();
    initSolver(dim_);
    A = matrix;
    height = matrix->Height();
    width = matrix->Width();
}

HYPRE_PtrToParSolverFcn HypreAmsWithAuxiliary::SetupFcn() const
{
    return reinterpret_cast<HYPRE_PtrToParSolverFcn>(HYPRE_AMSSetup);
}

HYPRE_PtrToParSolverFcn HypreAmsWithAuxiliary::SolveFcn() const
{
    return reinterpret_cast<HYPRE_PtrToParSolverFcn>(HYPRE_AMSSolve);
}

std::shared_ptr<mfem::HypreAMS> makeAms(mfem::ParFiniteElementSpace& fes, mfem::HypreParMatrix const& A,
                                        bool zeroBetaPoisson)
{
    auto ams = std::make_shared<mfem::HypreAMS>(A, &fes);
    ams->SetPrintLevel(0);
    // HYPRE's setup is put off until the first application, so marking the problem after
    // construction is still in time.
    if (zeroBetaPoisson) markSingular(*ams);
    return ams;
}

std::shared_ptr<HypreAmsWithAuxiliary> makeFirstOrderInterpolationAms(mfem::ParFiniteElementSpace& fes,
                                                                      mfem::HypreParMatrix const& A)
{
    // The kernel of the curl is the gradient of the H1 space of the Nedelec order, so the
    // gradient keeps that order. The smooth vector fields that the interpolation corrects
    // are reached from the first-order vector H1 space about as well as from the one of the
    // Nedelec order (the same cycles to the same tolerance on eddy-current systems of order
    // 2), whose multigrid costs several times more per cycle; and the whole-vector cycle
    // visits the Nedelec level fewer times than the component-wise one.
    PerformanceTracker tracker("AMS::makeFirstOrderInterpolationAms");
    mfem::ParMesh& mesh = *fes.GetParMesh();
    int const sdim = mesh.SpaceDimension();
    mfem::H1_FECollection h1Collection(fes.GetMaxElementOrder(), mesh.Dimension(), mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace h1(&mesh, &h1Collection);
    auto G = assembleAuxiliaryInterpolation(h1, fes, new ReferenceInterpolator(ReferenceInterpolator::Kind::Gradient), true);
    mfem::H1_FECollection firstOrder(1, mesh.Dimension(), mfem::BasisType::GaussLobatto);
    // HYPRE expects the components interleaved node by node, which byVDIM gives: in three
    // dimensions, component 1 of node 4 is vector dof 1 + 3 * 4 = 13.
    mfem::ParFiniteElementSpace vectorH1(&mesh, &firstOrder, sdim, mfem::Ordering::byVDIM);
    auto Pi = assembleAuxiliaryInterpolation(vectorH1, fes, new AffineIdentityInterpolator, true);
    auto ams = std::make_shared<HypreAmsWithAuxiliary>(A, sdim, std::move(G), std::move(Pi), nullptr, nullptr, nullptr);
    // Two symmetric Gauss-Seidel sweeps over the Nedelec matrix are most of a cycle's cost,
    // and each multiplicative correction adds a residual over it; the side-by-side cycle needs
    // one residual for both corrections and visits the gradient space once. On eddy-current
    // systems of order 2 it takes some 15 % more inner iterations at 25 % less per cycle.
    // The vector multigrid with the threshold usual in three dimensions is sparser and as
    // good; the gradient's keeps 0.25, with 0.5 current-driven coils without eddy regions
    // stall on two processes.
    ams->setCycle(HypreCodes::amsCycleSideBySide, 0.5);
    return ams;
}

std::shared_ptr<HypreAmsWithAuxiliary> makeUnconstrainedCoordinateAms(mfem::ParFiniteElementSpace& fes, int order,
                                                                      mfem::HypreParMatrix const& A,
                                                                      bool zeroBetaPoisson)
{
    PerformanceTracker tracker("AMS::makeUnconstrainedCoordinateAms");
    mfem::ParMesh& mesh = *fes.GetParMesh();
    int const sdim = mesh.SpaceDimension();
    mfem::H1_FECollection h1Collection(order, mesh.Dimension(), mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace h1(&mesh, &h1Collection);
    auto G = assembleAuxiliaryInterpolation(h1, fes, new ReferenceInterpolator(ReferenceInterpolator::Kind::Gradient), true);

    std::shared_ptr<HypreAmsWithAuxiliary> result;
    // At order 1 the H1 dofs are the mesh vertices, and their coordinates are all HYPRE needs.
    // Higher orders have further dofs, so the interpolation is assembled explicitly.
    if (order == 1)
    {
        // With fewer than three space dimensions the remaining entries stay null and are passed on
        // as absent coordinates.
        std::unique_ptr<mfem::HypreParVector> coordinates[3];
        for (int c = 0; c < sdim; ++c) coordinates[c] = vertexCoordinate(h1, c);
        result = std::make_shared<HypreAmsWithAuxiliary>(A, sdim, std::move(G), std::move(coordinates[0]),
                                                         std::move(coordinates[1]), std::move(coordinates[2]));
    }
    else
    {
        mfem::ParFiniteElementSpace vectorH1(&mesh, &h1Collection, sdim, mfem::Ordering::byVDIM);
        auto Pi = assembleAuxiliaryInterpolation(vectorH1, fes, new AffineIdentityInterpolator, true);
        result = std::make_shared<HypreAmsWithAuxiliary>(A, sdim, std::move(G), std::move(Pi), nullptr, nullptr,
                                                         nullptr);
    }
    if (zeroBetaPoisson) result->setZeroBetaPoisson(true);
    return result;
}

// Only a reference to the space is kept, so it must outlive this object. The H1 partners are built
// at first use.
ConstraintAmsSolver::ConstraintAmsSolver(mfem::ParFiniteElementSpace const& fes, int order) : fes_(fes), order_(order)
{
}

ConstraintAmsSolver::~ConstraintAmsSolver()
{
    invalidate();
}

void ConstraintAmsSolver::ensureH1Space() const
{
    if (h1_space_) return;
    int const dim = fes_.GetParMesh()->Dimension();
    // A space on traces needs the matching H1 trace space, so that the gradients of its functions
    // lie in the Nedelec trace space.
    if (isNedelecTrace(fes_))
        h1_collection_ = std::make_unique<mfem::H1_Trace_FECollection>(order_, dim, mfem::BasisType::GaussLobatto);
    else
        h1_collection_ = std::make_unique<mfem::H1_FECollection>(order_, dim, mfem::BasisType::GaussLobatto);
    h1_space_ = std::make_unique<mfem::ParFiniteElementSpace>(fes_.GetParMesh(), h1_collection_.get());
}

// Expects ensureH1Space to have run, as getOrBuildH1Partner makes sure. The returned pointer is
// owned by the cache and ends with invalidate.
ConstraintProjection const* ConstraintAmsSolver::buildH1Projection(std::vector<DofPair> pairs) const
{
    h1_projection_ = std::make_shared<ConstraintProjection>(std::move(pairs), *h1_space_);
    return h1_projection_.get();
}

ConstraintProjection const* ConstraintAmsSolver::getOrBuildVectorH1Partner(int vdim) const
{
    // The cached projection is returned whatever vdim is asked for, so callers must keep to one
    // value until invalidate.
    if (vector_h1_projection_) return vector_h1_projection_.get();
    if (!h1_projection_)
    {
        throw std::runtime_error(
            "ConstraintAmsSolver: getOrBuildVectorH1Partner called before the scalar H1 partner exists");
    }
    vector_h1_space_ = std::make_unique<mfem::ParFiniteElementSpace>(fes_.GetParMesh(), h1_collection_.get(), vdim,
                                                                   mfem::Ordering::byVDIM);
    int const size = vector_h1_space_->GetTrueVSize();
    std::vector<DofPair> lifted;
    lifted.reserve(h1_projection_->getPairs().size() * static_cast<std::size_t>(vdim));
    int outOfRange = 0;
    for (DofPair const& pair : h1_projection_->getPairs())
    {
        for (int c = 0; c < vdim; ++c)
        {
            // Follows the byVDIM numbering: for vdim 3, the scalar pair (4, 10) becomes (12, 30),
            // (13, 31) and (14, 32). The coefficient is the same for each component, so components
            // are never mixed.
            DofPair const p{c + vdim * pair.master_tdof, c + vdim * pair.slave_tdof, pair.coefficient};
            // Only noted at this point: throwing here on one process would leave the others
            // waiting in the reduction below.
            if (p.master_tdof < 0 || p.slave_tdof < 0 || p.master_tdof >= size || p.slave_tdof >= size) outOfRange = 1;
            lifted.push_back(p);
        }
    }
    // The projection is built collectively: every process must learn of a bad pair on
    // any one of them before it.
    MPI_Allreduce(MPI_IN_PLACE, &outOfRange, 1, MPI_INT, MPI_MAX, vector_h1_space_->GetComm());
    if (outOfRange != 0)
    {
        throw std::runtime_error("ConstraintAmsSolver::getOrBuildVectorH1Partner: lifted true DOF out of range");
    }
    vector_h1_projection_ = std::make_shared<ConstraintProjection>(std::move(lifted), *vector_h1_space_);
    return vector_h1_projection_.get();
}

// Ignores constraint pairs and the cached partners. Unlike makeAms, it leaves the print level at
// the library's default.
std::shared_ptr<mfem::HypreAMS> ConstraintAmsSolver::buildUnconstrainedAms(mfem::HypreParMatrix& A,
                                                                           bool zeroBetaPoisson) const
{
    auto ams = std::make_shared<mfem::HypreAMS>(A, const_cast<mfem::ParFiniteElementSpace*>(&fes_));
    if (zeroBetaPoisson) markSingular(*ams);
    return ams;
}

std::shared_ptr<HypreAmsWithAuxiliary> ConstraintAmsSolver::buildReducedAms(
    mfem::HypreParMatrix& reducedA, mfem::HypreParMatrix const& /*A*/, ConstraintProjection const& edgeProjection,
    ConstraintProjection const& nodeProjection) const
{
    // The scalar partner cannot be made here, because its pairs come from the conditions given to
    // getOrBuildH1Partner. The vector partner can, since it is lifted from the scalar one.
    if (!h1_space_)
    {
        throw std::logic_error("ConstraintAmsSolver::buildReducedAms: the scalar H1 partner was not built.");
    }
    auto& fes = const_cast<mfem::ParFiniteElementSpace&>(fes_);
    mfem::ParMesh& mesh = *fes.GetParMesh();
    bool const volume = !isNedelecTrace(fes_);
    int const sdim = mesh.SpaceDimension();

    mfem::HypreParMatrix const& edgePc = edgeProjection.getPc();
    mfem::HypreParMatrix const& nodePc = nodeProjection.getPc();
    auto G = assembleAuxiliaryInterpolation(*h1_space_, fes, new ReferenceInterpolator(ReferenceInterpolator::Kind::Gradient), volume);
    // Forms Pc_eᵀ G Pc_n, with compact edges as rows and compact nodes as columns. Tied edges have
    // their rows added: two that both reduce to (-1, 1) give (-2, 2), and the row scaling below
    // brings this back to (-1, 1).
    std::unique_ptr<mfem::HypreParMatrix> reducedG(mfem::RAP(&edgePc, G.get(), &nodePc));
    G.reset();
    mfem::Vector const edgeScale = masterScale(edgeProjection);
    reducedG->ScaleRows(edgeScale);

    // Vertex coordinates describe the interpolation only at order 1 on a mesh without a nodal grid
    // function. Otherwise the geometry or the dofs go beyond the vertices, and Pi is assembled and
    // reduced like the gradient.
    if (order_ != 1 || mesh.GetNodes() != nullptr)
    {
        int const vdim = std::max(fes.GetVDim(), sdim);
        ConstraintProjection const& vectorProjection = *getOrBuildVectorH1Partner(vdim);
        auto Pi = assembleAuxiliaryInterpolation(*vector_h1_space_, fes, new AffineIdentityInterpolator, volume);
        std::unique_ptr<mfem::HypreParMatrix> reducedPi(mfem::RAP(&edgePc, Pi.get(), &vectorProjection.getPc()));
        Pi.reset();
        // The rows are the same compact edges as in the gradient, so the same scale applies.
        reducedPi->ScaleRows(edgeScale);
        return std::make_shared<HypreAmsWithAuxiliary>(reducedA, sdim, std::move(reducedG), std::move(reducedPi),
                                                       nullptr, nullptr, nullptr);
    }

    mfem::Vector const nodeScale = masterScale(nodeProjection);
    std::unique_ptr<mfem::HypreParVector> coordinates[3];
    for (int c = 0; c < sdim; ++c)
    {
        auto full = vertexCoordinate(*h1_space_, c);
        // The transposed product lives on the columns of the projection, so the vector takes its
        // size and distribution from there.
        auto reduced = std::make_unique<mfem::HypreParVector>(nodePc.GetComm(), nodePc.GetGlobalNumCols(),
                                                              const_cast<HYPRE_BigInt*>(nodePc.ColPart()));
        // Tied nodes are summed and then halved by nodeScale: if both enter with weight 1 and lie
        // at 0 and 1, the sum 1 becomes the mean 0.5.
        nodePc.MultTranspose(*full, *reduced);
        *reduced *= nodeScale;
        coordinates[c] = std::move(reduced);
    }
    return std::make_shared<HypreAmsWithAuxiliary>(reducedA, sdim, std::move(reducedG), std::move(coordinates[0]),
                                                   std::move(coordinates[1]), std::move(coordinates[2]));
}

// Dependents go first: projections before the spaces they were built on, and spaces before the
// collection they point to. Pointers returned earlier by the getOrBuild methods are invalid
// afterwards.
void ConstraintAmsSolver::invalidate()
{
    h1_projection_.reset();
    vector_h1_projection_.reset();
    vector_h1_space_.reset();
    h1_space_.reset();
    h1_collection_.reset();
}

} // namespace vornel
