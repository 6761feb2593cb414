/*
 * Finds the independent loops around holes in the conductors, gives each a shape field on the
 * space of T, and assembles the rows and columns that border the Omega and T system with the loop
 * currents. The build step writes each cohomology generator onto edge dofs, clears it from the
 * outer boundary and fixes its sign. The border functions then integrate mu times those fields,
 * and in conductors their curls, against the same spaces. No state is kept between calls: the
 * vector of loops carries everything. Building and assembling communicate, so the processes must
 * make these calls in the same order and with the same number of loops.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/LoopDofs.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/GlobalEntityNumbers.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Models/Electromagnetics/Common/OmegaRowRule.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace Cohomology = Numerics::Cohomology;

// Merges the attributes of the conductive materials into one ordered set, so an attribute shared
// by two of them appears once: conductive materials on {3, 5} and {3} with an insulator on {2}
// give {3, 5}. With no conductive material the set is empty.
std::set<int> LoopDofs::conductorAttributes(std::vector<std::shared_ptr<TimeDomainMagneticMaterialTrait>> const& materials)
{
    std::set<int> attributes;
    for (auto const& material : materials)
        if (material->isConductive())
            for (int a : material->getAttributes()) attributes.insert(a);
    return attributes;
}

namespace {

// The border's forms integrate with the rule the forms of T and Omega take on each element:
// the orders of the loop field's element and of the tested one, of the element map (where
// the element is curved), less the derivatives K. A lower rule on curved elements makes the
// loop's rows disagree with the field blocks they border, and the loop current then depends
// on which generator the cut took. Each element takes a rule of its own shape, so that a
// mixed mesh never puts a hexahedron's points into its prisms or tetrahedra. The Omega
// column takes, on elements that are not affine, the one rule of Omega's rows.
template <typename Integrator, int K>
class FormRule : public Integrator
{
  public:
    template <typename... Args>
    explicit FormRule(mfem::FiniteElementSpace const& loopSpace, Args&&... args)
        : Integrator(std::forward<Args>(args)...), loop_space_(loopSpace)
    {
    }
    using Integrator::AssembleRHSElementVect;
    // Sets the rule anew for each element before handing over to the base integrator, since the
    // rule set for the previous element may belong to another shape or order. The loop space's
    // element is looked up by T.ElementNo, so both spaces must live on the same mesh.
    void AssembleRHSElementVect(mfem::FiniteElement const& element, mfem::ElementTransformation& T,
                                mfem::Vector& vector) override
    {
        this->SetIntRule(&Core::WeakForms::detail::defaultIntegrationRule(*loop_space_.GetFE(T.ElementNo), element, T,
                                                                          1, K));
        Integrator::AssembleRHSElementVect(element, T, vector);
    }

  private:
    // Held by reference: the space must outlive the form that owns this integrator.
    mfem::FiniteElementSpace const& loop_space_;
};

// A generator's cut may run out to the outer boundary, and a loop equation tested with
// it then balances the flux through that cut, which the applied field crossing the
// boundary changes by an EMF nobody knows. Subtracting the gradient of the generator's
// potential on the boundary (extended by 0 inside) leaves a cohomologous field that
// vanishes there, whose cut closes inside the conductor's hole. Collective.
void closeCutsAtBoundary(mfem::ParGridFunction& h, mfem::ParFiniteElementSpace& tSpace)
{
    mfem::ParMesh& mesh = *tSpace.GetParMesh();
    mfem::Array<int> edges;
    tSpace.GetBoundaryTrueDofs(edges);
    // The sum makes the processes leave together. One without boundary edges of its own must still
    // go on when another has some, because the assembly and the solve below are collective.
    if (Parallel::GetSum(edges.Size()) == 0) return;
    mfem::H1_FECollection nodes(1, mesh.Dimension());
    mfem::ParFiniteElementSpace vertexSpace(&mesh, &nodes);
    mfem::ParDiscreteLinearOperator gradient(&vertexSpace, &tSpace);
    gradient.AddDomainInterpolator(new mfem::GradientInterpolator);
    gradient.Assemble();
    gradient.Finalize();
    std::unique_ptr<mfem::HypreParMatrix> G(gradient.ParallelAssemble());

    mfem::Vector onBoundary(tSpace.GetTrueVSize());
    onBoundary = 0.0;
    for (int e : edges) onBoundary(e) = 1.0;
    // A copy, because the whole gradient is needed again at the end: the potential must also be
    // subtracted on edges that run from the boundary inwards, or sums around closed paths would
    // change.
    mfem::HypreParMatrix boundaryG(*G);
    // Clears the rows of edges off the boundary, so the product below measures the mismatch on
    // boundary edges alone. Solving with it is a least-squares fit of the potential's differences
    // to the values of h on those edges.
    boundaryG.ScaleRows(onBoundary);
    std::unique_ptr<mfem::HypreParMatrix> boundaryGt(boundaryG.Transpose());
    std::unique_ptr<mfem::HypreParMatrix> laplacian(mfem::ParMult(boundaryGt.get(), &boundaryG, true));
    mfem::Array<int> boundaryVertices;
    vertexSpace.GetBoundaryTrueDofs(boundaryVertices);
    std::vector<bool> isBoundary(static_cast<std::size_t>(vertexSpace.GetTrueVSize()), false);
    for (int v : boundaryVertices) isBoundary[static_cast<std::size_t>(v)] = true;
    mfem::Array<int> interior;
    for (int v = 0; v < vertexSpace.GetTrueVSize(); ++v)
        if (!isBoundary[static_cast<std::size_t>(v)]) interior.Append(v);
    // No boundary edge ends at an interior vertex, so these rows hold nothing but zeros.
    // Elimination puts 1 on their diagonal, which the Jacobi scaling needs to divide by, and their
    // right-hand side is 0, so the potential stays 0 inside. The call returns the eliminated
    // entries as a new matrix that the caller owns, hence the delete.
    delete laplacian->EliminateRowsCols(interior);

    mfem::Vector values;
    h.GetTrueDofs(values);
    mfem::Vector rhs(vertexSpace.GetTrueVSize());
    boundaryG.MultTranspose(values, rhs);
    mfem::Vector potential(vertexSpace.GetTrueVSize());
    // CG takes this vector as its starting guess, so it must be set. Shifting the potential by a
    // constant over a connected piece of boundary changes no boundary edge, so the matrix is
    // singular; CG copes because the right-hand side comes from the same boundaryG.
    potential = 0.0;
    mfem::HypreDiagScale jacobi(*laplacian);
    mfem::CGSolver cg(mesh.GetComm());
    cg.SetOperator(*laplacian);
    cg.SetPreconditioner(jacobi);
    cg.SetRelTol(1e-12);
    // With no absolute tolerance the stop depends on the relative one. A generator that never
    // touches the boundary gives a zero right-hand side, for which CG returns at once and h keeps
    // its values.
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(5000);
    Numerics::setSolverOutput(cg, false);
    // HYPRE's error flag is sticky: the products above may leave one that the set-up would
    // report as its own.
    HYPRE_ClearAllErrors();
    cg.Mult(rhs, potential);
    HYPRE_ClearAllErrors();
    // Subtracts the potential's difference along every edge. A boundary edge of value 1 between
    // potentials 0.25 and 1.25 becomes 1 - (1.25 - 0.25) = 0; an edge from the vertex at 1.25 to
    // an interior vertex gains 1.25. Around a closed path these changes cancel, so the circulation
    // around a hole is kept.
    G->Mult(-1.0, potential, 1.0, values);
    h.SetFromTrueDofs(values);
}

} // namespace

// Works in three steps per generator: write its edge values into a field, close its cut at the
// outer boundary, then choose its sign. The returned currents start at 0.
std::vector<LoopDof> LoopDofs::build(mfem::ParFiniteElementSpace& tSpace, std::set<int> const& conductorAttributes)
{
    mfem::ParMesh& mesh = *tSpace.GetParMesh();
    std::vector<std::vector<Cohomology::ds::UnitPeriodEdge>> generators;
    {
        PerformanceTracker timer("LoopDofs::cohomology");
        // Its values, not their signs alone: on a nonconforming mesh the edges round a hanging
        // vertex carry fractions of the generator.
        generators = Cohomology::ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, conductorAttributes);
    }
    int loops = static_cast<int>(generators.size());
    // A process may hold fewer generators than another. Taking the largest count makes all of them
    // run the same number of passes below, each of which contains collective calls; a process
    // without generator k contributes a zero field.
    Parallel::GlobalMax(loops);
    std::vector<LoopDof> result;
    if (loops == 0) return result;

    // Generators name their edges by global vertex numbers, so these two maps lead from a global
    // number to the local vertex, and from a pair of local vertices to the local edge.
    std::unordered_map<long long, int> localVertex;
    mfem::Array<HYPRE_BigInt> global;
    GlobalEntityNumbers::vertices(mesh, global);
    for (int v = 0; v < global.Size(); ++v) localVertex[static_cast<long long>(global[v])] = v;
    std::map<std::pair<int, int>, int> edgeOf;
    for (int e = 0; e < mesh.GetNEdges(); ++e)
    {
        mfem::Array<int> v;
        mesh.GetEdgeVertices(e, v);
        // The smaller vertex comes first, so that an edge is found whichever way the generator
        // runs along it.
        edgeOf[{std::min(v[0], v[1]), std::max(v[0], v[1])}] = e;
    }

    for (int k = 0; k < loops; ++k)
    {
        auto h = std::make_shared<mfem::ParGridFunction>(&tSpace);
        *h = 0.0;
        if (k < static_cast<int>(generators.size()))
            for (auto const& edge : generators[static_cast<std::size_t>(k)])
            {
                auto a = localVertex.find(edge.fromVertex);
                auto b = localVertex.find(edge.toVertex);
                // An edge with an end that this process does not have is skipped here.
                if (a == localVertex.end() || b == localVertex.end()) continue;
                int const v0 = a->second;
                int const v1 = b->second;
                auto found = edgeOf.find({std::min(v0, v1), std::max(v0, v1)});
                // Both ends can be local while the edge between them is not, so this lookup needs
                // its own check.
                if (found == edgeOf.end()) continue;
                mfem::Array<int> ends;
                mesh.GetEdgeVertices(found->second, ends);
                mfem::Array<int> dofs;
                tSpace.GetEdgeDofs(found->second, dofs);
                if (dofs.Size() == 0) continue;
                // The generator's value counts from fromVertex to toVertex, the dof along the
                // mesh's own direction of the edge. For an edge stored as (7, 3), a value of 1
                // from 3 to 7 becomes -1.
                double const value = v0 == ends[0] ? edge.value : -edge.value;
                double sign = 1.0;
                // A dof encoded as negative stands for the reversed dof: -6 decodes to dof 5 with
                // sign -1, and the value is flipped once more to match.
                int const d = mfem::FiniteElementSpace::DecodeDof(dofs[0], sign);
                (*h)(d) = sign * value;
            }
        // The owner's value of a shared edge reaches every process that shares it.
        mfem::Vector owned;
        h->GetTrueDofs(owned);
        h->SetFromTrueDofs(owned);
        // Only a gradient is subtracted here, which has no curl, so the moment computed next is
        // not affected.
        closeCutsAtBoundary(*h, tSpace);

        // Orientation: the dominant component of the moment 1/2 int x x curl h is positive.
        double moment[3] = {0.0, 0.0, 0.0};
        // Samples the curl once per element, at its centre. The result serves only to pick a
        // component and a sign, never as a magnitude.
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto* T = mesh.GetElementTransformation(e);
            auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementGeometry(e));
            T->SetIntPoint(&centre);
            mfem::Vector x(3);
            x = 0.0;
            T->Transform(centre, x);
            mfem::Vector curl(3);
            curl = 0.0;
            h->GetCurl(*T, curl);
            double const w = 0.5 * T->Weight();
            moment[0] += w * (x(1) * curl(2) - x(2) * curl(1));
            moment[1] += w * (x(2) * curl(0) - x(0) * curl(2));
            moment[2] += w * (x(0) * curl(1) - x(1) * curl(0));
        }
        // Without the sum each process could choose its own sign, and h would jump where they
        // meet.
        MPI_Allreduce(MPI_IN_PLACE, moment, 3, MPI_DOUBLE, MPI_SUM, mesh.GetComm());
        int dominant = 0;
        // On a tie the lower axis wins. A moment of (0.1, -2, 0.5) picks component 1, and since
        // that is negative h is negated, giving (-0.1, 2, -0.5). A moment of exactly zero leaves h
        // as it is.
        for (int c = 1; c < 3; ++c)
            if (std::abs(moment[c]) > std::abs(moment[dominant])) dominant = c;
        if (moment[dominant] < 0.0) *h *= -1.0;
        result.push_back({std::move(h), 0.0});
    }
    Logger::log(Verbosity::DEFAULT,
                "LoopDofs: multiply connected conductor detected - added {} loop-current (cohomology) dof(s).",
                result.size());
    return result;
}

namespace {

// mu v at the point.
class PermeabilityTimesVector : public VectorEngine<PermeabilityTimesVector>
{
  public:
    // Keeps references only, so both coefficients must live until the form using this one has been
    // assembled.
    PermeabilityTimesVector(mfem::MatrixCoefficient const& mu, mfem::VectorCoefficient const& v)
        : VectorEngine(3), mu_(mu), v_(v)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        FixedMatrix mu;
        FixedVector v;
        v = 0.0;
        const_cast<mfem::MatrixCoefficient&>(mu_).Eval(mu, T, ip);
        const_cast<mfem::VectorCoefficient&>(v_).Eval(v, T, ip);
        V.SetSize(3);
        mu.Mult(v, V);
    }

  private:
    mfem::MatrixCoefficient const& mu_;
    mfem::VectorCoefficient const& v_;
};

// (dt / sigma_11) curl h where sigma_11 > 0, else 0.
class EddyRhoCurlCoefficient : public VectorEngine<EddyRhoCurlCoefficient>
{
  public:
    EddyRhoCurlCoefficient(mfem::MatrixCoefficient const& sigma, mfem::ParGridFunction const& h, double dt)
        : VectorEngine(3), sigma_(sigma), curl_(&h), dt_(dt)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        V.SetSize(3);
        V = 0.0;
        FixedMatrix sigma;
        const_cast<mfem::MatrixCoefficient&>(sigma_).Eval(sigma, T, ip);
        // Written as a negation so that a NaN also leaves V at zero. Returning here avoids a
        // division by zero in insulators and skips the curl where it is not needed.
        if (!(sigma(0, 0) > 0.0)) return;
        curl_.Eval(V, T, ip);
        V *= dt_ / sigma(0, 0);
    }

  private:
    mfem::MatrixCoefficient const& sigma_;
    // Mutable because evaluate is const while evaluating the curl is not.
    mutable FastCurlGridFunctionCoefficient curl_;
    double dt_;
};

// Sums the contributions of shared dofs into their owners and returns a deep copy, which stays
// valid after the assembled vector is freed. Collective.
mfem::Vector trueDofs(mfem::ParLinearForm& form)
{
    form.Assemble();
    std::unique_ptr<mfem::HypreParVector> assembled(form.ParallelAssemble());
    return mfem::Vector(*assembled);
}

// Both vectors must hold true dofs: each of those has one owner, so a shared dof is counted once
// in the sum.
double globalDot(mfem::Vector const& a, mfem::Vector const& b, MPI_Comm comm)
{
    double local = a * b;
    double sum = 0.0;
    MPI_Allreduce(&local, &sum, 1, MPI_DOUBLE, MPI_SUM, comm);
    return sum;
}

} // namespace

// The form is assembled once against all test functions of T. As each h_k is itself a member of
// that space, its integral is just the dot product of the form with the dofs of h_k, so a further
// loop costs one dot product and no new integration.
mfem::Vector LoopDofs::borderRhs(mfem::MatrixCoefficient const& permeability, mfem::VectorCoefficient const& history,
                                 mfem::ParFiniteElementSpace& tSpace, std::vector<LoopDof> const& loops)
{
    int const n = static_cast<int>(loops.size());
    mfem::Vector rhs(n);
    // Leaves before anything collective, which is sound only because the number of loops is the
    // same on every process.
    if (n == 0) return rhs;
    mfem::Vector const g = [&] {
        PerformanceTracker scope("LoopDofs::assembleBorder::historyForm");
        PermeabilityTimesVector source(permeability, history);
        mfem::ParLinearForm form(&tSpace);
        form.AddDomainIntegrator(new FormRule<mfem::VectorFEDomainLFIntegrator, 0>(tSpace, source));
        return trueDofs(form);
    }();
    mfem::Vector loop;
    for (int k = 0; k < n; ++k)
    {
        loops[static_cast<std::size_t>(k)].field->GetTrueDofs(loop);
        rhs(k) = globalDot(g, loop, tSpace.GetComm());
    }
    return rhs;
}

// Integrates one pair of forms per loop, on the spaces of Omega and T, and derives the loop block
// from the T part by dot products alone.
BlockSolver::Border LoopDofs::assembleBorder(mfem::MatrixCoefficient const& permeability,
                                             mfem::MatrixCoefficient const& conductivity,
                                             mfem::VectorCoefficient const& history,
                                             mfem::ParFiniteElementSpace& omegaSpace,
                                             mfem::ParFiniteElementSpace& tSpace, std::vector<LoopDof> const& loops,
                                             double dt)
{
    PerformanceTracker timer("LoopDofs::assembleBorder");
    int const nOmega = omegaSpace.GetTrueVSize();
    int const nT = tSpace.GetTrueVSize();
    int const n = static_cast<int>(loops.size());
    MPI_Comm const comm = tSpace.GetComm();
    BlockSolver::Border border;
    border.matrix.SetSize(n);
    border.rhs.SetSize(n);
    border.solution.SetSize(n);
    if (n == 0) return border;

    auto rhs = borderRhs(permeability, history, tSpace, loops);
    border.rhs.Swap(rhs);

    std::vector<mfem::Vector> loopTrue(static_cast<std::size_t>(n));
    std::vector<mfem::Vector> tColumns(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
    {
        auto const& h = *loops[static_cast<std::size_t>(k)].field;
        h.GetTrueDofs(loopTrue[static_cast<std::size_t>(k)]);
        // This coefficient and the two after it are referenced by the integrators below, so they
        // must outlive both forms of this pass.
        FastVectorGridFunctionCoefficient field(&h);
        PermeabilityTimesVector muH(permeability, field);
        EddyRhoCurlCoefficient resistive(conductivity, h, dt);
        mfem::Vector omegaColumn = [&] {
            PerformanceTracker scope("LoopDofs::assembleBorder::omegaColumnForm");
            mfem::ParLinearForm form(&omegaSpace);
            form.AddDomainIntegrator(
                new FormRule<Common::OmegaRowIntegrator<mfem::DomainLFGradIntegrator>, 0>(tSpace, muH));
            return trueDofs(form);
        }();
        omegaColumn.Neg();
        {
            PerformanceTracker scope("LoopDofs::assembleBorder::tColumnForm");
            mfem::ParLinearForm form(&tSpace);
            form.AddDomainIntegrator(new FormRule<mfem::VectorFEDomainLFIntegrator, 0>(tSpace, muH));
            // Both factors of this term are curls, so its rule drops two orders, while the mass
            // term above drops none.
            form.AddDomainIntegrator(new FormRule<mfem::VectorFEDomainLFCurlIntegrator, 2>(tSpace, resistive));
            auto column = trueDofs(form);
            tColumns[static_cast<std::size_t>(k)].Swap(column);
        }
        // Omega's true dofs come first and those of T follow: with nOmega = 100, dof 5 of T sits
        // at entry 105. The numbering is local to the process.
        mfem::Vector column(nOmega + nT);
        for (int i = 0; i < nOmega; ++i) column(i) = omegaColumn(i);
        for (int i = 0; i < nT; ++i) column(nOmega + i) = tColumns[static_cast<std::size_t>(k)](i);
        border.columns.push_back(std::move(column));
        // Seeds the border's solution with the current stored for the loop.
        border.solution(k) = loops[static_cast<std::size_t>(k)].current;
    }
    // Runs after all columns exist. Entry (i, j) is the T form of loop i tested with h_j, so it
    // contains both the mu term and the resistive one. Each entry is a reduction, n * n in all,
    // taken in the same order on every process.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            border.matrix(i, j) =
                globalDot(tColumns[static_cast<std::size_t>(i)], loopTrue[static_cast<std::size_t>(j)], comm);
    return border;
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
