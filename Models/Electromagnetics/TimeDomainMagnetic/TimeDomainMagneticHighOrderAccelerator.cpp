/*
 * Sets up the matrix-free field solve for one Newton step and computes its residual. Coefficients
 * follow one of two paths: constants tabulated per mesh attribute, or the model's own weak forms
 * plus a small mass term. The path is chosen afresh at each use, and the operator and residual
 * must take the same one to describe the same system. The order hierarchy, its builder and the
 * multigrid solver are made at the first apply and live as long as this object, while the level
 * operators are rebuilt at each apply. Residuals are added into the model's linear form, which
 * must hold freshly assembled sources beforehand.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticHighOrderAccelerator.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticCaches.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Numerics/Multigrid/PMultigridSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace fi = Core::WeakForms::FastIntegrators;
using Core::WeakForms::CeedFormSpec;
using Core::WeakForms::CeedOperatorKind;

namespace {

TimeStamp const& meshStamp()
{
    return Simulation::getInstance().getDomain()->getMesh()->getTimeStamp();
}

// Max needs a non-empty array; 0 gives per-attribute tables without entries.
int largestAttribute(mfem::ParMesh const& mesh)
{
    return mesh.attributes.Size() > 0 ? mesh.attributes.Max() : 0;
}

} // namespace

TimeDomainMagneticHighOrderAccelerator::TimeDomainMagneticHighOrderAccelerator(TimeDomainMagneticModel const& model)
    : model_(model)
{
}

TimeDomainMagneticHighOrderAccelerator::~TimeDomainMagneticHighOrderAccelerator() = default;

// The constant path needs each material to be a general one with a constant reluctivity and, if it
// conducts outside the magnetostatic pass, a constant conductivity. The first material that fails
// settles the answer; the suppressed elements are looked at only when all of them pass.
bool TimeDomainMagneticHighOrderAccelerator::useFieldDependentPath() const
{
    bool const magnetostatic = model_.registersMagnetostaticForms();
    for (auto const& material : model_.getMaterials())
    {
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        if (!general || !general->getConstantReluctivity()) return true;
        if (general->isConductive() && !magnetostatic && !general->getConstantConductivity()) return true;
    }
    if (magnetostatic) return false;
    // The constant path holds one conductivity per attribute; the eddy-current form drops it
    // element by element where eddy currents are suppressed (a stranded winding), which only
    // the model's own forms carry into the operator. Decided for all processes alike.
    std::set<int> conductive;
    for (auto const& material : model_.getMaterials())
        if (material->isConductive())
            for (int a : material->getAttributes()) conductive.insert(a);
    auto& mesh = model_.getMesh();
    auto const suppressed = model_.eddyCurrentSuppression();
    int any = 0;
    for (int e = 0; e < mesh.GetNE() && any == 0; ++e)
        if (suppressed[static_cast<std::size_t>(e)] && conductive.contains(mesh.GetAttribute(e))) any = 1;
    // Collective, so each process has to get here. The returns above depend on the materials and
    // the pass, not on a process's own elements, and the loop's early stop skips no reduction.
    Parallel::GlobalMax(any);
    return any != 0;
}

// Fills both tables material by material, taking a constant where the material offers one and
// sampling its coefficient otherwise. Entries of attributes without a material stay 0.
std::pair<std::vector<double>, std::vector<double>> TimeDomainMagneticHighOrderAccelerator::computeCoefficients() const
{
    auto& mesh = model_.getMesh();
    auto const count = static_cast<std::size_t>(largestAttribute(mesh));
    std::vector<double> nu(count, 0.0);
    std::vector<double> mass(count, 0.0);
    // Without an unsteady runner dt stays 1, and the conductivity enters the mass coefficient
    // undivided.
    double dt = 1.0;
    if (Simulation::hasInstance())
        if (auto runner = std::dynamic_pointer_cast<UnsteadyRunner const>(Simulation::getInstance().getRunner()))
            dt = runner->getTimeStepSize();
    bool const magnetostatic = model_.registersMagnetostaticForms();
    for (auto const& material : model_.getMaterials())
    {
        auto const* general = dynamic_cast<TimeDomainMagneticGeneralMaterial const*>(material.get());
        for (int a : material->getAttributes())
        {
            // A material may name attributes beyond the mesh's largest one; they have no slot in
            // the tables.
            if (a < 1 || static_cast<std::size_t>(a) > count) continue;
            // The first local element with the attribute stands for the whole region. A process
            // that has none samples 0, which no element of its own uses.
            int element = -1;
            for (int e = 0; e < mesh.GetNE() && element < 0; ++e)
                if (mesh.GetAttribute(e) == a) element = e;
            // Reduces the coefficient to one scalar: entry (0, 0) of the 3 x 3 matrix at the
            // element's centre. The transformation must be set to that point before Eval.
            auto valueAt = [&](mfem::MatrixCoefficient const& coefficient) {
                if (element < 0) return 0.0;
                auto* T = mesh.GetElementTransformation(element);
                auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(element));
                T->SetIntPoint(&centre);
                mfem::DenseMatrix K(3);
                const_cast<mfem::MatrixCoefficient&>(coefficient).Eval(K, *T, centre);
                return K(0, 0);
            };
            double nuValue = 0.0;
            if (auto constant = general ? general->getConstantReluctivity() : std::nullopt)
                nuValue = *constant;
            else if (auto permeability = material->getPermeability())
            {
                double const mu = valueAt(*permeability);
                // A permeability of 0, also the result of sampling without an element, gives 0
                // here and not a division by zero.
                nuValue = mu != 0.0 ? 1.0 / mu : 0.0;
            }
            double sigma = 0.0;
            if (material->isConductive() && !magnetostatic)
            {
                if (auto constant = general ? general->getConstantConductivity() : std::nullopt)
                    sigma = *constant;
                else
                    sigma = valueAt(*material->getConductivity(model_));
            }
            nu[static_cast<std::size_t>(a - 1)] = nuValue;
            // The small share of the reluctivity gives the gradients, which the curl term cannot
            // see, some weight where nothing conducts. With nu = 1000, sigma = 10 and dt = 0.1 the
            // entry is 0.01 + 100 = 100.01.
            mass[static_cast<std::size_t>(a - 1)] = 1e-5 * nuValue + sigma / dt;
        }
    }
    return {nu, mass};
}

// Returns the model's forms with a mass term of 1e-5 times the curl-curl coefficient appended, the
// counterpart of the constant path's regularization. The appended form holds the address of
// `tikhonov`, so the caller must keep that object alive as long as it uses the forms.
std::vector<CeedFormSpec> TimeDomainMagneticHighOrderAccelerator::operatorForms(mfem::Vector& weights,
                                                                                mfem::PWConstCoefficient& tikhonov) const
{
    auto forms = model_.getWeakFormManager().field(0).getCeedFormSpecs();
    auto& mesh = model_.getMesh();
    int const count = largestAttribute(mesh);
    mfem::Vector values(count);
    values = 0.0;
    std::vector<bool> filled(static_cast<std::size_t>(count), false);
    for (auto const& form : forms)
    {
        // Just the scalar curl-curl forms of the Newton operator give a reluctivity to scale;
        // matrix-valued ones leave their attributes at 0.
        if (form.op != CeedOperatorKind::CurlCurl || !form.scalar || !form.newton_residual) continue;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            int const a = mesh.GetAttribute(e);
            // The first form and element to reach an attribute set its value. Later ones are
            // skipped, so overlapping forms do not add up.
            if (a < 1 || a > count || filled[static_cast<std::size_t>(a - 1)]) continue;
            // A missing or empty marker means the form acts everywhere. Otherwise an attribute
            // past the marker's end counts as unmarked: attribute 3 is outside a marker of size 2.
            if (form.marker && form.marker->Size() > 0 && (a > form.marker->Size() || (*form.marker)[a - 1] == 0))
                continue;
            auto* T = mesh.GetElementTransformation(e);
            auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&centre);
            values(a - 1) = const_cast<mfem::Coefficient&>(*form.scalar).Eval(*T, centre);
            filled[static_cast<std::size_t>(a - 1)] = true;
        }
    }
    weights = values;
    weights *= 1e-5;
    tikhonov.UpdateConstants(weights);
    CeedFormSpec regularization;
    regularization.op = CeedOperatorKind::Mass;
    regularization.scalar = &tikhonov;
    regularization.order_increment = 0;
    regularization.name = "HighOrderAccelerator::TikhonovRegularization";
    forms.push_back(regularization);
    return forms;
}

// Runs the model's conditions on a zero correction in the level's own space, since dof numbers
// differ from order to order. The values written into the correction are dropped; the returned dof
// list is what the level needs.
mfem::Array<int> TimeDomainMagneticHighOrderAccelerator::essentialTdofs(int level) const
{
    GfMagneticVectorPotentialCorrection correction(hierarchy_->space(level));
    correction.getGridFunction() = 0.0;
    return handle_constraints(model_.getConditions(), correction, model_);
}

// An empty list selects the constant path. The two cannot be confused, because operatorForms
// appends its regularization and so never returns an empty list.
Multigrid::PMultigridHierarchy
TimeDomainMagneticHighOrderAccelerator::buildHierarchy(std::vector<CeedFormSpec> const& forms)
{
    // Made once; it refers to the hierarchy and calls back into this object, so hierarchy_ must
    // exist before the first call.
    if (!builder_)
        builder_ = std::make_unique<Multigrid::MatrixFreeHierarchyBuilder>(
            *hierarchy_, [this](int level) { return essentialTdofs(level); });
    if (forms.empty())
    {
        auto [nu, mass] = computeCoefficients();
        return builder_->build(nu, mass, meshStamp());
    }
    return builder_->buildFromForms(forms, meshStamp());
}

// Changes b in place and does not clear it first: a second call without a new assembly in between
// would subtract the operator's product twice. The vectors here are on local dofs, before
// contributions of shared dofs are summed over the processes.
std::unique_ptr<mfem::Operator> TimeDomainMagneticHighOrderAccelerator::residual(mfem::Vector& b) const
{
    auto& space = model_.getFeSpace();
    auto const& A = model_.getMagneticVectorPotential().getGridFunction();
    auto const& Aold = model_.getMagneticVectorPotentialOld().getGridFunction();
    bool const magnetostatic = model_.registersMagnetostaticForms();
    mfem::Vector product(b.Size());
    if (!useFieldDependentPath())
    {
        auto [nu, mass] = computeCoefficients();
        auto const curl = fi::MaterialCoefficient::scalarPerAttribute(nu);
        auto const massCoefficient = fi::MaterialCoefficient::scalarPerAttribute(mass);
        auto L = fi::buildHcurlOperator(space, meshStamp(), &curl, &massCoefficient, true);
        L->Mult(A, product);
        b -= product;
        if (!magnetostatic)
        {
            // The history term carries sigma / dt alone, so the regularization is taken out of the
            // mass coefficient again: 100.01 - 1e-5 * 1000 = 100. Left in, it would also act on
            // the previous step's potential.
            std::vector<double> rate(mass.size());
            for (std::size_t a = 0; a < mass.size(); ++a) rate[a] = mass[a] - 1e-5 * nu[a];
            fi::hcurlMassApplyLocal(space, meshStamp(), fi::MaterialCoefficient::scalarPerAttribute(rate), Aold,
                                    product);
            b += product;
        }
        return L;
    }
    mfem::Vector weights;
    mfem::PWConstCoefficient tikhonov;
    auto const forms = operatorForms(weights, tikhonov);
    std::vector<CeedFormSpec> newton;
    std::vector<CeedFormSpec> history;
    for (auto const& form : forms)
    {
        // The two flags are independent: an eddy-current form may act on the current potential and
        // on the old one, and then goes into both lists.
        if (form.newton_residual) newton.push_back(form);
        if (form.aux_source) history.push_back(form);
    }
    std::unique_ptr<mfem::Operator> K;
    if (!newton.empty())
    {
        K = fi::buildHcurlOperatorFromForms(space, meshStamp(), newton);
        K->Mult(A, product);
        b -= product;
    }
    if (!magnetostatic && !history.empty())
    {
        auto M = fi::buildHcurlOperatorFromForms(space, meshStamp(), history);
        M->Mult(Aold, product);
        b += product;
    }
    return K;
}

// For the line search, which reassembles the linear form at each trial potential before calling
// this. The operator that residual returns is not needed and is freed at once.
void TimeDomainMagneticHighOrderAccelerator::refreshResidualRhs() const
{
    residual(model_.getWeakFormManager().field(0).getLinearForm());
}

// Rejects unsupported models, rebuilds the level operators, then forms the residual on local dofs,
// carries it to true dofs and eliminates the prescribed values. The operator and residual are both
// taken at the model's present potential, so it must not change in between.
void TimeDomainMagneticHighOrderAccelerator::apply(BlockSubMatrix& block, BlockSystemView const& view, int blockIndex,
                                                   mfem::Array<int> const& essential,
                                                   mfem::Vector const& essentialValues)
{
    auto& space = model_.getFeSpace();
    // A throwaway cache, used to ask whether a condition ties dofs. The count is summed over the
    // processes, so they all throw together and none is left waiting in a later collective call.
    ProjectionCache pairs;
    if (pairs.getOrBuild(model_.getConditions(), space))
        throw std::runtime_error("TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does not "
                                 "yet support matching-interface conditions");
    for (auto const& material : model_.getMaterials())
        if (!material->supportsFastAssembly())
            throw std::runtime_error(
                "TimeDomainMagneticModel: high-order acceleration (matrix-free p-multigrid) does not support a "
                "material with custom (cut-cell / implicit-geometry) integration rules; disable high-order "
                "acceleration for this model.");
    fi::ensureInitialized();
    bool const fieldDependent = useFieldDependentPath();
    int const p = model_.getOrder();
    // Kept from step to step. The model discards this whole object on a mesh change, so the spaces
    // here need not follow one.
    if (!hierarchy_)
    {
        auto* fine = dynamic_cast<FeSpaceHCurl*>(&space);
        if (!fine) throw std::logic_error("TimeDomainMagneticHighOrderAccelerator: the model's space is not H(curl).");
        hierarchy_ = std::make_unique<Multigrid::FeSpaceHCurlHierarchy>(model_.getMesh(), p, *fine);
        coarse_solver_ = std::make_unique<ConstraintAmsSolver>(hierarchy_->space(0), 1);
        bool const singular = model_.isSingular();
        // The smoother's order grows with p but is capped: p = 2 gives min(4, 5) = 4, and p = 3
        // gives min(6, 5) = 5.
        multigrid_ = std::make_shared<Multigrid::PMultigridSolver>(
            *hierarchy_,
            [this, singular](mfem::HypreParMatrix& coarse) -> std::shared_ptr<mfem::Solver> {
                return coarse_solver_->buildUnconstrainedAms(coarse, singular);
            },
            chebyshevOrder(p), 1);
    }
    // The previous step's operators and preconditioner are done with: dropped before the
    // new ones are built, the two never live side by side.
    multigrid_->releaseHierarchy();
    finest_.reset();
    mfem::Vector weights;
    mfem::PWConstCoefficient tikhonov;
    std::vector<CeedFormSpec> forms;
    if (fieldDependent) forms = operatorForms(weights, tikhonov);
    auto levels = buildHierarchy(forms);
    // Levels run from coarse to fine. This shared ownership keeps the operator alive for the raw
    // pointer handed to the block system below.
    finest_ = levels.levelOperators.back();
    auto const* level = dynamic_cast<Multigrid::MatrixFreeLevelOperator const*>(finest_.get());
    if (!level) throw std::logic_error("TimeDomainMagneticHighOrderAccelerator: finest level is not matrix-free");

    auto& b = model_.getWeakFormManager().field(0).getLinearForm();
    residual(b);

    // P maps true dofs to local ones, and its transpose sums the shares that several processes
    // hold of one dof. Without it the two numberings are taken to be the same.
    mfem::HypreParMatrix const* P = space.Dof_TrueDof_Matrix();
    int const trueSize = P ? P->Width() : b.Size();
    auto rhs = std::make_shared<mfem::Vector>(trueSize);
    auto x = std::make_shared<mfem::Vector>(trueSize);
    if (P)
        P->MultTranspose(b, *rhs);
    else
        *rhs = b;
    // The correction's prescribed values at essential dofs, 0 elsewhere; their coupling
    // moves to the right-hand side.
    *x = 0.0;
    for (int i : essential) (*x)(i) = essentialValues(i);
    mfem::Vector local(space.GetVSize());
    mfem::Vector applied(space.GetVSize());
    if (P)
        P->Mult(*x, local);
    else
        local = *x;
    // The operator works on local dofs, so the prescribed values go out through P and the product
    // comes back through its transpose.
    level->localOperator->Mult(local, applied);
    mfem::Vector lifted(trueSize);
    if (P)
        P->MultTranspose(applied, lifted);
    else
        lifted = applied;
    *rhs -= lifted;
    // Must follow the subtraction, which also changes the essential rows. For the matrix (4 1; 1
    // 3), right-hand side (5, 7) and a prescribed first value of 2, lifting gives (-3, 5) and this
    // step (2, 5).
    for (int i : essential) (*rhs)(i) = (*x)(i);

    // The block shares these vectors, while the system view below receives copies of their values.
    block.rhs = rhs;
    block.solution = x;
    view.op.SetBlock(blockIndex, blockIndex, const_cast<mfem::Operator*>(finest_.get()), 1.0);
    view.rhs.GetBlock(blockIndex) = *rhs;
    view.solution.GetBlock(blockIndex) = *x;
    // The levels are handed over last, as `level` was still in use for the lifting. The same
    // solver object serves each step, with its levels exchanged.
    multigrid_->setHierarchy(std::move(levels));
    block.preconditioner = multigrid_;
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
