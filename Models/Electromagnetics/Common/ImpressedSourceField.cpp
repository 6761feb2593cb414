#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/MarkDofsOutsideSubdomain.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/SolverAms.hpp"
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vornel::Electromagnetics::Common {

namespace {

// The weight of the curl-curl system's mass term, in 1/m^2.
constexpr double weakGauge = 1e-6;

// Whether the coil has a face on the outer boundary of the mesh. A closed coil that meets it
// all along its loop, as a solenoid through the whole depth of the domain or a ring lying on
// one of its faces does, is linked by no loop of the air: the air has no cut for it, and none
// is needed, since T0 then follows its current in the coil's own cells. (One that meets the
// boundary only in places is still linked, and its surface keeps the closed loop that gives
// the cut.) Collective.
bool liesOnOuterBoundary(mfem::ParMesh& mesh, std::set<int> const& coil)
{
    // Faces shared with another process count as boundary until face-neighbour data are
    // exchanged.
    std::unordered_set<int> shared;
    for (int s = 0; s < mesh.GetNSharedFaces(); ++s) shared.insert(mesh.GetSharedFace(s));
    int touches = 0;
    for (int f = 0; f < mesh.GetNumFaces() && touches == 0; ++f)
    {
        auto const info = mesh.GetFaceInformation(f);
        if (info.IsBoundary() && !shared.contains(f) && coil.contains(mesh.GetAttribute(info.element[0].index)))
            touches = 1;
    }
    Parallel::GlobalMax(touches);
    return touches != 0;
}

} // namespace

ImpressedSourceField::ImpressedSourceField(mfem::ParMesh& mesh, int order, Marker const& marker,
                                           std::shared_ptr<mfem::VectorCoefficient const> j0,
                                           std::set<int> ferromagneticAttributes)
    : marker_(marker), j0_(std::move(j0)), ferromagnetic_(std::move(ferromagneticAttributes)), order_(order),
      space_(std::make_shared<FeSpaceHCurl>(&mesh, order, mesh.Dimension(), 1, mfem::Ordering::byNODES)),
      t0_(std::make_shared<mfem::ParGridFunction>(space_.get()))
{
    *t0_ = 0.0;
}

ImpressedSourceField::~ImpressedSourceField() = default;

void ImpressedSourceField::build()
{
    buildFromLimitedSupport();
}

void ImpressedSourceField::buildFromLimitedSupport()
{
    PerformanceTracker timer("ImpressedSourceField::build");
    // Without iron T0 is confined to the coil and the cut, where the lowest order holds it.
    int const order = ferromagnetic_.empty() ? 1 : order_;
    mfem::ParMesh* mesh = space_->GetParMesh();
    space_ = std::make_shared<FeSpaceHCurl>(mesh, order, mesh->Dimension(), 1, mfem::Ordering::byNODES);
    t0_ = std::make_shared<mfem::ParGridFunction>(space_.get());
    *t0_ = 0.0;
    essential_.SetSize(0);
    solved_load_.reset();
    findSupport();
    solve();
    Logger::log(Verbosity::DEFAULT, "ImpressedSourceField: {} T_0 (curl=j_0 in coil; |T_0|_inf = {:.4e}).",
                ferromagnetic_.empty() ? "limited-support (cut in air)" : "global-support", t0_->Normlinf());
}

bool ImpressedSourceField::update()
{
    if (!solved_load_) throw std::runtime_error("ImpressedSourceField::update: the field was never built.");
    PerformanceTracker timer("ImpressedSourceField::update");
    mfem::Vector const present = load();
    MPI_Comm const comm = space_->GetComm();
    // The factor that carries the solved load closest to the present one, and what is left.
    double dots[2] = {present * *solved_load_, *solved_load_ * *solved_load_};
    MPI_Allreduce(MPI_IN_PLACE, dots, 2, MPI_DOUBLE, MPI_SUM, comm);
    double const factor = dots[1] > 0.0 ? dots[0] / dots[1] : 0.0;
    mfem::Vector left(present);
    left.Add(-factor, *solved_load_);
    double norms[2] = {left * left, present * present};
    MPI_Allreduce(MPI_IN_PLACE, norms, 2, MPI_DOUBLE, MPI_SUM, comm);
    // Rounding of j0 = I(t) j_unit leaves some 1e-16 of the load; 1e-10 of it is a change
    // of shape that the solve must see.
    if (norms[0] <= 1e-20 * norms[1])
    {
        if (factor == 1.0) return false;
        *t0_ *= factor;
        *solved_load_ *= factor;
        return true;
    }
    solve();
    return true;
}

mfem::Vector ImpressedSourceField::load() const
{
    auto& mesh = *space_->GetParMesh();
    int largest = mesh.attributes.Size() ? mesh.attributes.Max() : 0;
    Parallel::GlobalMax(largest);
    mfem::Array<int> inside(std::max(largest, 1));
    inside = 0;
    for (int a = 1; a <= largest; ++a) inside[a - 1] = marker_.contains(a, mesh) ? 1 : 0;
    mfem::ParLinearForm form(space_.get());
    form.AddDomainIntegrator(
        new mfem::VectorFEDomainLFCurlIntegrator(const_cast<mfem::VectorCoefficient&>(*j0_)), inside);
    form.Assemble();
    mfem::Vector values(space_->GetTrueVSize());
    form.ParallelAssemble(values);
    // T0 is held at 0 there: what the load does on those dofs does not reach T0.
    for (int d : essential_) values(d) = 0.0;
    return values;
}

void ImpressedSourceField::findSupport()
{
    mfem::ParMesh* mesh = space_->GetParMesh();
    if (!ferromagnetic_.empty())
    {
        Logger::log(Verbosity::DEFAULT,
                    "ImpressedSourceField: ferromagnetic regions present - using the global-support source field.");
        return;
    }
    auto const& coil = marker_.getAssociatedAttributes();
    std::set<int> const S(coil.begin(), coil.end());
    std::vector<std::vector<Numerics::Cohomology::GeneratorEdge>> generators;
    {
        PerformanceTracker cut("ImpressedSourceField::cohomologyCut");
        generators = Numerics::Cohomology::computeFirstCohomologyGenerators(*mesh, S);
        if (!generators.empty())
            Logger::log(Verbosity::DEFAULT, "ImpressedSourceField: cohomology generator ({} generators, {} edges).",
                        generators.size(), generators.front().size());
    }
    int edges = generators.empty() ? 0 : static_cast<int>(generators.front().size());
    Parallel::AllReduce(&edges, 1);
    if (edges == 0 && !liesOnOuterBoundary(*mesh, S))
        throw std::runtime_error("ImpressedSourceField: cohomology cut computation failed.");

    // Local edges by their vertex pair, lower vertex first.
    std::unordered_map<long long, int> edgeOfPair;
    edgeOfPair.reserve(static_cast<std::size_t>(2 * mesh->GetNEdges()));
    mfem::Array<int> vertices;
    for (int e = 0; e < mesh->GetNEdges(); ++e)
    {
        mesh->GetEdgeVertices(e, vertices);
        long long const lo = std::min(vertices[0], vertices[1]), hi = std::max(vertices[0], vertices[1]);
        edgeOfPair.emplace(lo * mesh->GetNV() + hi, e);
    }

    // Free: the coil's dofs and the cut's; every other dof keeps T0 = 0.
    std::vector<bool> marks(static_cast<std::size_t>(space_->GetVSize()), false);
    auto mark = [&](mfem::Array<int> const& dofs) {
        for (int d : dofs) marks[static_cast<std::size_t>(mfem::FiniteElementSpace::DecodeDof(d))] = true;
    };
    mfem::Array<int> dofs;
    for (int e = 0; e < mesh->GetNE(); ++e)
    {
        if (!S.contains(mesh->GetAttribute(e))) continue;
        space_->GetElementVDofs(e, dofs);
        mark(dofs);
    }
    if (!generators.empty())
        for (auto const& edge : generators.front())
        {
            long long const lo = std::min(edge.fromVertex, edge.toVertex);
            long long const hi = std::max(edge.fromVertex, edge.toVertex);
            auto found = edgeOfPair.find(lo * mesh->GetNV() + hi);
            if (found == edgeOfPair.end()) continue;
            space_->GetEdgeVDofs(found->second, dofs);
            mark(dofs);
        }
    // A mark reaches the true dofs its dof takes its value from, on every process: on a
    // nonconforming mesh the coil's hanging edges hang from coarse edges of the air beside
    // it, which must be free for T0 to follow the current there.
    mfem::Array<int> const free = Common::heldTrueDofs(*space_, marks);
    essential_.SetSize(0);
    for (int t = 0, k = 0; t < space_->GetTrueVSize(); ++t)
    {
        if (k < free.Size() && free[k] == t)
        {
            ++k;
            continue;
        }
        essential_.Append(t);
    }
}

void ImpressedSourceField::solve()
{
    PerformanceTracker solveTimer("ImpressedSourceField::sourceSolve");
    // The mass term makes the curl-curl system definite, and it is weak everywhere: it bends
    // curl T0 away from j0 by about its weight times the square of the field's extent, which
    // a weight of 1 per square metre makes a good part of the field on a body a metre across.
    // Iron is kept clear of T0 afterwards by a gradient, which leaves the curl alone.
    using Core::WeakForms::GeneralBilinearForm;
    using Core::WeakForms::GeneralLinearForm;
    namespace FA = Core::WeakForms::detail;
    Marker const everywhere(Where::Volume, true);
    WeakFormManager manager(*space_, AssemblyType::Legacy, false, MatrixType::General, false);
    manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2>>(
        "ImpressedSourceField::CurlCurl", everywhere,
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(1.0)));
    manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0>>(
        "ImpressedSourceField::CoulombGauge", everywhere,
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffConstantScalar::CffEngine>(weakGauge)));
    manager.addForm<GeneralLinearForm<FA::VectorFEDomainLFCurlIntegratorFA, 2>>("ImpressedSourceField::Source",
                                                                                   marker_, j0_);
    manager.field(0).assembleAndFinalize();
    GfVariable variable(*space_);
    variable.getGridFunction() = 0.0;
    {
        PerformanceTracker amsTimer("ImpressedSourceField::amsSolve");
        (void)SolverAms::solve(manager, variable, essential_, SolverAms::Settings{1e-8, 2000, false});
    }
    // Into the field the coefficients read, which keeps its place.
    *t0_ = variable.getGridFunction();
    gaugeFerromagnetic();
    solved_load_ = std::make_unique<mfem::Vector>(load());
}

void ImpressedSourceField::gaugeFerromagnetic()
{
    mfem::ParMesh& mesh = *space_->GetParMesh();
    int largest = mesh.attributes.Size() ? mesh.attributes.Max() : 0;
    Parallel::GlobalMax(largest);
    mfem::Vector weights(std::max(largest, 1));
    weights = weakGauge;
    for (int k : ferromagnetic_)
        if (k > 0 && k <= largest) weights(k - 1) = 1.0;
    // With one weight throughout, the solve has left T0 orthogonal to every gradient already.
    int kinds[2] = {0, 0};
    for (int e = 0; e < mesh.GetNE(); ++e) kinds[ferromagnetic_.contains(mesh.GetAttribute(e)) ? 1 : 0] = 1;
    MPI_Allreduce(MPI_IN_PLACE, kinds, 2, MPI_INT, MPI_MAX, mesh.GetComm());
    if (!kinds[0] || !kinds[1]) return;
    PerformanceTracker timer("ImpressedSourceField::ironGauge");
    // T0 - grad phi has the curl of T0 for every phi; the phi that minimises the weighted
    // norm of what is left takes T0 out of the iron wherever the coil's circulation lets it,
    // so that a permeable material does not hold mu T0 and nearly as much mu grad Omega
    // against it. Where the iron links the coil T0 must circulate through it and keeps
    // what it needs.
    mfem::PWConstCoefficient weight(weights);
    mfem::ParBilinearForm massForm(space_.get());
    massForm.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(weight));
    massForm.Assemble();
    massForm.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> M(massForm.ParallelAssemble());
    mfem::H1_FECollection nodes(space_->GetMaxElementOrder(), mesh.Dimension());
    mfem::ParFiniteElementSpace potentials(&mesh, &nodes);
    mfem::ParDiscreteLinearOperator gradient(&potentials, space_.get());
    gradient.AddDomainInterpolator(new mfem::GradientInterpolator);
    gradient.Assemble();
    gradient.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> G(gradient.ParallelAssemble());
    std::unique_ptr<mfem::HypreParMatrix> L(mfem::RAP(M.get(), G.get()));

    mfem::Vector t0;
    t0_->GetTrueDofs(t0);
    mfem::Vector weighted(t0.Size());
    M->Mult(t0, weighted);
    mfem::Vector rhs(potentials.GetTrueVSize());
    G->MultTranspose(weighted, rhs);
    // phi is fixed up to a constant: the first true dof of the lowest process that owns one.
    mfem::Array<int> ground;
    int const rank = mesh.GetMyRank();
    int owner = potentials.GetTrueVSize() > 0 ? rank : std::numeric_limits<int>::max();
    MPI_Allreduce(MPI_IN_PLACE, &owner, 1, MPI_INT, MPI_MIN, mesh.GetComm());
    if (owner == rank) ground.Append(0);
    delete L->EliminateRowsCols(ground);
    for (int g : ground) rhs(g) = 0.0;

    mfem::Vector phi(potentials.GetTrueVSize());
    phi = 0.0;
    // HYPRE's error flag is sticky: the products above may leave one that the set-up would
    // report as its own.
    HYPRE_ClearAllErrors();
    auto amg = makeBoomerAmg(*L, 0);
    mfem::CGSolver cg(mesh.GetComm());
    cg.SetOperator(*L);
    cg.SetPreconditioner(*amg);
    cg.SetRelTol(1e-10);
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(1000);
    Numerics::setSolverOutput(cg, false);
    cg.Mult(rhs, phi);
    HYPRE_ClearAllErrors();
    G->AddMult(phi, t0, -1.0);
    t0_->SetFromTrueDofs(t0);
}

std::shared_ptr<mfem::VectorCoefficient const> ImpressedSourceField::getCoefficient() const
{
    return std::make_shared<FastVectorGridFunctionCoefficient>(t0_.get());
}

} // namespace vornel::Electromagnetics::Common
