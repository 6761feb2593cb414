/*
 * Computes how a target-region flux objective responds to moving mesh vertices, by an adjoint
 * solve for a magnetic vector potential model in the A formulation. solveAdjoint first copies the
 * forward solution and checks that the mesh moved only where the gradient can follow, then
 * assembles the linearised operator and the objective's derivative as load and solves for the
 * adjoint field. assembleShapeGradient combines that copy with the adjoint into three numbers per
 * vertex, and refuses to run before both exist. nodeFDCheck compares one vertex of that result
 * with a difference of residualDotAdjoint on a briefly displaced mesh. The builders share
 * per-thread stores that keep coefficients alive for the library's forms.
 */
#include "Models/Electromagnetics/Modules/Adjoint/AdjointSolver.hpp"

#include "Analysis/MarkerReports.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/Value.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/Adjoint/UniformFieldObjective.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticCaches.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <format>
#include <iostream>
#include <list>
#include <stdexcept>
#include <string_view>

namespace vornel::Electromagnetics::Optimization {

namespace {

using TimeDomainMagnetic::GfMagneticVectorPotentialCorrection;

// (N00 + N11 + N22) / 3 of a matrix coefficient: the isotropic part of a reluctivity.
class CffDiagonalAverageScalar : public ScalarEngine<CffDiagonalAverageScalar>
{
  public:
    // Shares ownership of the tensor, so it stays valid as long as this average is referred to.
    explicit CffDiagonalAverageScalar(std::shared_ptr<mfem::MatrixCoefficient const> N) : N_(std::move(N)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        mfem::DenseMatrix value(3);
        // Eval is not a const member in the library, hence the cast on a coefficient that is held
        // as const.
        const_cast<mfem::MatrixCoefficient&>(*N_).Eval(value, T, ip);
        // Off-diagonal entries are dropped: a diagonal of 2, 4 and 6 gives 4 whatever stands
        // beside it. assembleShapeGradient takes the same average, so operator and gradient see
        // one reluctivity.
        return (value(0, 0) + value(1, 1) + value(2, 2)) / 3.0;
    }

  private:
    std::shared_ptr<mfem::MatrixCoefficient const> N_;
};

// Scales another coefficient at evaluation time, so the result follows the wrapped one from point
// to point; buildOperator uses it to tie the regularising mass term to the local reluctivity.
class CffScalarTimesConstant : public ScalarEngine<CffScalarTimesConstant>
{
  public:
    CffScalarTimesConstant(std::shared_ptr<mfem::Coefficient> c, double k) : c_(std::move(c)), k_(k) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return k_ * c_->Eval(T, ip);
    }

  private:
    std::shared_ptr<mfem::Coefficient> c_;
    double k_;
};

// 2 (d.B - B_t) / V: dF/d(d.B) of the objective with the target measure held fixed.
class CffAdjointGradientScalar : public ScalarEngine<CffAdjointGradientScalar>
{
  public:
    // The flux density engine is built on the model itself and not on the adjoint solver's copy of
    // the solution. The measure arrives already inverted, so the caller must have ruled out zero.
    CffAdjointGradientScalar(TimeDomainMagneticModel const& model, std::array<double, 3> d, double target,
                             double inverseMeasure)
        : B_(std::make_shared<TimeDomainMagnetic::CffMagneticFluxDensity::CffEngine>(model)), d_(d), target_(target),
          inverse_measure_(inverseMeasure)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // With d.B = 1.2, a target of 1.0 and a measure of 0.5 (inverse 2), this gives 2 x 0.2 x 2
        // = 0.8. It vanishes where the field already meets the target.
        return 2.0 * (directedFluxDensity(*B_, d_, T, ip) - target_) * inverse_measure_;
    }

  private:
    std::shared_ptr<mfem::VectorCoefficient> B_;
    std::array<double, 3> d_;
    double target_;
    double inverse_measure_;
};

// The same derivative taken with respect to the vector B: the scalar above times d, by the chain
// rule through d.B. With a scalar of 0.8 and d = (0, 0, 1) it yields (0, 0, 0.8).
class CffAdjointGradient : public VectorEngine<CffAdjointGradient>
{
  public:
    CffAdjointGradient(TimeDomainMagneticModel const& model, std::array<double, 3> d, double target,
                       double inverseMeasure)
        : VectorEngine(3), scalar_(model, d, target, inverseMeasure), d_(d)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const c = scalar_.evaluate(T, ip);
        V.SetSize(3);
        for (int i = 0; i < 3; ++i) V(i) = c * d_[std::size_t(i)];
    }

  private:
    CffAdjointGradientScalar scalar_;
    std::array<double, 3> d_;
};

// The library's integrators keep raw pointers to their coefficients and attribute arrays:
// each builder keeps what its forms refer to until its next call on the same thread.
struct FormCoefficientStore
{
    std::vector<std::shared_ptr<mfem::Coefficient>> scalars;
    std::vector<std::shared_ptr<mfem::VectorCoefficient>> vectors;
    std::vector<std::shared_ptr<mfem::MatrixCoefficient const>> matrices;
    std::list<mfem::Array<int>> attributes; // a list keeps the arrays where they are
    // Opaque handles that keep alive whatever the models' integrator copies refer to.
    std::vector<std::shared_ptr<void const>> others;

    // Leaves dangling the pointers of forms built from this store earlier, so such a form must not
    // be assembled again after its builder's next call.
    void clear()
    {
        scalars.clear();
        vectors.clear();
        matrices.clear();
        attributes.clear();
        others.clear();
    }

    // Turns a marker into the library's 0/1 array. Attributes count from 1, so slot i stands for
    // attribute i + 1: with attributes 1 and 3 present and a marker holding 3, the array is 0, 0,
    // 1. Sizing by the largest number gives gaps a slot too; a process without attributes gets an
    // empty array.
    mfem::Array<int>& flags(Marker const& marker, mfem::ParMesh const& mesh, bool boundary)
    {
        auto const& numbers = boundary ? mesh.bdr_attributes : mesh.attributes;
        int const size = numbers.Size() > 0 ? numbers.Max() : 0;
        auto& array = attributes.emplace_back(size);
        for (int i = 0; i < size; ++i) array[i] = marker.contains(i + 1, mesh) ? 1 : 0;
        return array;
    }
};

// The three builders have separate stores because their forms live side by side: solve holds an
// operator and an adjoint load, assembleResidual an operator and a source load. With one shared
// store, the second builder's clear would destroy the coefficients of the first form.
FormCoefficientStore& operatorStore()
{
    thread_local FormCoefficientStore store;
    return store;
}
FormCoefficientStore& adjointLoadStore()
{
    thread_local FormCoefficientStore store;
    return store;
}
FormCoefficientStore& sourceLoadStore()
{
    thread_local FormCoefficientStore store;
    return store;
}

// Integrators and Eval want a mutable reference. The result does not extend the coefficient's
// life, so the caller must keep the shared pointer.
mfem::MatrixCoefficient& unconst(std::shared_ptr<mfem::MatrixCoefficient const> const& c)
{
    return const_cast<mfem::MatrixCoefficient&>(*c);
}

// Every vertex coordinate of the mesh, x, y, z interleaved.
std::vector<double> vertexPositions(mfem::ParMesh const& mesh)
{
    // Component k of vertex v sits at 3v + k, so the y of vertex 2 is entry 7. Numbers are those
    // of this process's part of the mesh.
    std::vector<double> positions(3 * std::size_t(mesh.GetNV()));
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int k = 0; k < 3; ++k) positions[3 * std::size_t(v) + std::size_t(k)] = mesh.GetVertex(v)[k];
    return positions;
}

// The simulation's mesh wrapper of `pmesh`, so that a coordinate change can be stamped.
void markModified(mfem::ParMesh const& pmesh)
{
    // Without a simulation, or when its mesh is a different one, there is nothing to stamp and the
    // call does nothing.
    if (!Simulation::hasInstance()) return;
    auto const mesh = Simulation::getInstance().getMesh();
    if (mesh && mesh->getParMesh() == &pmesh) mesh->markModified();
}

// The loads on boundary faces of the model's field, by a form over the boundary elements: a
// prescribed tangential field is the one the A formulation has.
bool isBoundaryLoad(LinearFormTrait const& form)
{
    return !form.isFace() && form.getMarker().getWhere() == Where::Boundary;
}

} // namespace

// Keeps a bare pointer to the coefficient, which must outlive the integrator; buildAdjointRHS puts
// it in its store for that reason.
VectorFEBoundaryNormalCurlLFIntegrator::VectorFEBoundaryNormalCurlLFIntegrator(mfem::Coefficient& c,
                                                                               std::array<double, 3> direction)
    : c_(&c), direction_(direction)
{
}

// Integrates c times the normal component of curl v over one boundary face. The face element
// carries the tangential part of the potential, whose surface curl is that normal component; the
// direction only decides which way the normal counts as positive.
void VectorFEBoundaryNormalCurlLFIntegrator::AssembleRHSElementVect(mfem::FiniteElement const& el,
                                                                    mfem::ElementTransformation& T,
                                                                    mfem::Vector& elvect)
{
    int const dofs = el.GetDof();
    elvect.SetSize(dofs);
    elvect = 0.0;
    mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(el.GetGeomType());
    T.SetIntPoint(&centre);
    mfem::DenseMatrix const& J = T.Jacobian();
    double n[3] = {0.0, 0.0, 0.0};
    if (J.Height() == 3 && J.Width() == 2)
    {
        // Cross product of the two Jacobian columns, the face's tangents. Columns (1, 0, 0) and
        // (0, 1, 0) give n = (0, 0, 1), and a direction of (0, 0, -1) then flips the sign. It is
        // taken once at the centre and used for the whole face.
        n[0] = J(1, 0) * J(2, 1) - J(2, 0) * J(1, 1);
        n[1] = J(2, 0) * J(0, 1) - J(0, 0) * J(2, 1);
        n[2] = J(0, 0) * J(1, 1) - J(1, 0) * J(0, 1);
    }
    double const length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double sign = 1.0;
    // A face of zero area, or a Jacobian that is not 3 by 2, leaves n at zero; the sign then stays
    // +1 and the division is avoided.
    if (length > 0.0)
    {
        double const dn = (direction_[0] * n[0] + direction_[1] * n[1] + direction_[2] * n[2]) / length;
        sign = dn >= 0.0 ? 1.0 : -1.0;
    }
    mfem::DenseMatrix curl(dofs, el.GetCurlDim());
    auto const& rule = mfem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder() + 2);
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        auto const& ip = rule.IntPoint(q);
        T.SetIntPoint(&ip);
        el.CalcCurlShape(ip, curl);
        // T.Weight() is missing on purpose: the physical normal curl is the reference curl divided
        // by the surface Jacobian, and the surface measure multiplies by the same number, so the
        // two cancel.
        double const factor = ip.weight * sign * c_->Eval(T, ip);
        for (int k = 0; k < dofs; ++k) elvect(k) += factor * curl(k, 0);
    }
}

// Looks at the present solution and mesh at once, so that the first solveAdjoint can already tell
// a mesh that moved without a new forward solve. For an uninitialised model or another formulation
// nothing is recorded, and snapshotForwardSolution records the held vertices later.
AdjointSolver::AdjointSolver(TimeDomainMagneticModel const& model, UniformFieldObjective const& objective)
    : model_(model), objective_(objective)
{
    if (!model_.isInitialized() || model_.getFormulation() != Electromagnetics::Common::Formulation::A) return;
    recordHeldVertices();
    mfem::Vector A;
    model_.getMagneticVectorPotential().getGridFunction().GetTrueDofs(A);
    see(std::move(A), vertexPositions(*held_.mesh));
}

AdjointSolver::~AdjointSolver() = default;

// Lists the vertices whose movement the gradient does not account for: those of the target region,
// of remanent material, of current sources, and of boundary loads whose integrator cannot be
// copied. Their positions are stored for requireHeldVerticesInPlace.
void AdjointSolver::recordHeldVertices()
{
    auto& space = model_.getFeSpace();
    auto const& mesh = *space.GetParMesh();
    held_ = HeldVertices{};
    held_.mesh = &mesh;
    held_.sequence = mesh.GetSequence();
    // For each vertex, an index into holderNames, with 0 meaning free to move. The first claimant
    // wins, so a vertex shared by the target and a coil is reported as the target's.
    std::vector<std::size_t> holder(std::size_t(mesh.GetNV()), 0);
    auto hold = [&](int element, std::size_t who) {
        mfem::Array<int> vertices;
        mesh.GetElementVertices(element, vertices);
        for (int v : vertices)
            if (holder[std::size_t(v)] == 0) holder[std::size_t(v)] = who;
    };

    // An empty name fills slot 0, so that holder values index the list directly and the target
    // gets number 1, as used in the hold calls below.
    held_.holderNames.emplace_back();
    held_.holderNames.push_back(std::format("the objective's target region '{}'", objective_.getName()));
    Marker const& target = objective_.getTargetMarker();
    if (target.getWhere() == Where::Boundary)
    {
        // B is read in the elements beside the target's faces.
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (!target.contains(mesh.GetBdrAttribute(b), mesh)) continue;
            int first = -1;
            int second = -1;
            // A negative index means there is no local element on that side, as on the outer
            // surface, and is skipped.
            mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &first, &second);
            if (first >= 0) hold(first, 1);
            if (second >= 0) hold(second, 1);
        }
    }
    else
    {
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (target.contains(mesh.GetAttribute(e), mesh)) hold(e, 1);
    }

    // A material's remanence is a source wherever it does not vanish.
    mfem::Vector value(3);
    for (auto const& material : model_.getMaterials())
    {
        auto const remanence = material->getRemanence();
        if (!remanence) continue;
        std::size_t const who = held_.holderNames.size();
        held_.holderNames.push_back(std::format("the remanence of material '{}'", material->getName()));
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (!material->getMarker().contains(mesh.GetAttribute(e), mesh)) continue;
            auto* T = const_cast<mfem::ParMesh&>(mesh).GetElementTransformation(e);
            auto const& centre = mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e));
            // One sample at the element's centre decides for the whole element; a remanence that
            // is zero there leaves its vertices unclaimed by this material.
            T->SetIntPoint(&centre);
            const_cast<mfem::VectorCoefficient&>(*remanence).Eval(value, *T, centre);
            if (value.Normlinf() > 0.0) hold(e, who);
        }
    }
    for (auto const& form : model_.getWeakFormManager().field(0).getLinearForms())
    {
        std::string_view const name = form->getName();
        auto const at = name.find("CurrentSourceTerm::");
        if (form->isFace() || at == std::string_view::npos) continue;
        std::size_t const who = held_.holderNames.size();
        // 19 is the length of "CurrentSourceTerm::", so the message shows what follows it:
        // "CurrentSourceTerm::Coil" is reported as "Coil".
        held_.holderNames.push_back(std::format("the current source '{}'", name.substr(at + 19)));
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (form->getMarker().contains(mesh.GetAttribute(e), mesh)) hold(e, who);
    }

    // The gradient differentiates a load on boundary faces through a copy of its integrator;
    // one that has none must stay where it is.
    for (auto const& form : model_.getWeakFormManager().field(0).getLinearForms())
    {
        // The copy made here is thrown away at once; it only tells whether
        // addBoundaryLoadDerivative will be able to differentiate this load. Such a load claims
        // the vertices of its faces, not those of the elements behind them.
        if (!isBoundaryLoad(*form) || form->makeThreadLocalIntegrator()) continue;
        std::size_t const who = held_.holderNames.size();
        held_.holderNames.push_back(std::format("the load '{}' on boundary faces", form->getName()));
        mfem::Array<int> vertices;
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (!form->getMarker().contains(mesh.GetBdrAttribute(b), mesh)) continue;
            mesh.GetBdrElementVertices(b, vertices);
            for (int v : vertices)
                if (holder[std::size_t(v)] == 0) holder[std::size_t(v)] = who;
        }
    }

    // Compacts the claims into parallel lists: entry i of ids and holders goes with entries 3i to
    // 3i + 2 of positions.
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        if (holder[std::size_t(v)] == 0) continue;
        held_.ids.push_back(v);
        held_.holders.push_back(holder[std::size_t(v)]);
        for (int k = 0; k < 3; ++k) held_.positions.push_back(mesh.GetVertex(v)[k]);
    }
}

// Compares coordinates for exact equality, so even a change by round-off counts as a move. Code
// that displaces a vertex for a while must therefore put back the saved value itself and not add
// and subtract a step. The recorded mesh must still be the current one.
void AdjointSolver::requireHeldVerticesInPlace() const
{
    auto const& mesh = *held_.mesh;
    for (std::size_t i = 0; i < held_.ids.size(); ++i)
    {
        double const* x = mesh.GetVertex(held_.ids[i]);
        if (x[0] == held_.positions[3 * i] && x[1] == held_.positions[3 * i + 1] &&
            x[2] == held_.positions[3 * i + 2])
            continue;
        throw std::runtime_error(std::format(
            "AdjointSolver: vertex {} of {} has moved; the shape gradient does not differentiate the objective's "
            "target region nor the sources, so the mesh must not move there: give the MeshMorpher every vertex of "
            "them as an outer vertex, by the mesh's own vertex numbers (the simulation's mesh ordering renumbers "
            "those of the mesh file)",
            held_.ids[i], held_.holderNames[held_.holders[i]]));
    }
}

// Detects a stale solution: vertices have moved, yet the degrees of freedom are identical to those
// last seen. A real solve on the moved mesh would be expected to change at least one of them, and
// a single difference is accepted as proof.
void AdjointSolver::requireFreshForwardSolution(mfem::Vector const& A, std::vector<double> const& positions) const
{
    // After a change of mesh or of its refinement sequence, vertex and dof numbers no longer
    // correspond, so there is nothing to compare.
    if (!seen_solution_ || seen_mesh_ != held_.mesh || seen_sequence_ != held_.sequence) return;
    if (positions == seen_positions_ || A.Size() != seen_solution_->Size()) return;
    for (int i = 0; i < A.Size(); ++i)
        if (A(i) != (*seen_solution_)(i)) return;
    throw std::runtime_error(
        "AdjointSolver: the mesh has moved since the forward solution was last seen but the solution has not "
        "changed; solve the model on the moved mesh before the adjoint (a runner that has finished solves nothing "
        "when the simulation runs again: advance the steady runner, or reset the simulation and run it)");
}

// Freezes the forward solution for the gradient and the residual. Both checks come before the
// members are written, so a refused call leaves the earlier snapshot and the earlier sighting as
// they were.
void AdjointSolver::snapshotForwardSolution()
{
    auto const& A = model_.getMagneticVectorPotential().getGridFunction();
    auto const& mesh = *model_.getFeSpace().GetParMesh();
    mfem::Vector values;
    A.GetTrueDofs(values);
    std::vector<double> positions = vertexPositions(mesh);
    // Vertex positions are each process's own: a refusal reaches every process before the
    // collective solve that follows.
    Parallel::agreeOnFailure("", [&] {
        // A new or refined mesh gets a fresh record, and its present positions become the
        // reference; otherwise the old record is enforced.
        if (held_.mesh != &mesh || held_.sequence != mesh.GetSequence())
            recordHeldVertices();
        else
            requireHeldVerticesInPlace();
        requireFreshForwardSolution(values, positions);
    });
    // The copy must be made before the next statement moves the values away.
    snapshot_ = std::make_unique<mfem::Vector>(values);
    see(std::move(values), std::move(positions));
}

// Tags the solution with the mesh and sequence in held_, so held_ must already describe the mesh
// the positions came from.
void AdjointSolver::see(mfem::Vector A, std::vector<double> positions)
{
    seen_solution_ = std::make_unique<mfem::Vector>(std::move(A));
    seen_positions_ = std::move(positions);
    seen_mesh_ = held_.mesh;
    seen_sequence_ = held_.sequence;
}

// The snapshot has to come first: solve() does not refresh it, and the gradient would otherwise
// pair a new adjoint with an old forward field.
void AdjointSolver::solveAdjoint()
{
    snapshotForwardSolution();
    solve();
}

double AdjointSolver::computeTargetVolume() const
{
    auto& space = model_.getFeSpace();
    auto& mesh = *space.GetParMesh();
    Marker const& marker = objective_.getTargetMarker();
    mfem::ConstantCoefficient one(1.0);
    int const order = space.GetMaxElementOrder() + 1;
    Value const measure = marker.getWhere() == Where::Boundary
                              ? surface_average(mesh, marker, one, order, false)
                              : volume_integral(mesh, marker, one, order, false, false);
    // The integral comes back as a Value that can hold other types, so its type is checked before
    // the scalar is read.
    if (measure.getType() != ValueType::Scalar)
        throw std::runtime_error("AdjointSolver::computeTargetVolume: unexpected Value type");
    return measure.Scalar();
}

// Adds the curl-curl terms of each material, restricted to that material's attributes. With the
// correction on, this is the Newton tangent that the adjoint needs; with it off, it is the plain
// operator whose product with A enters the residual.
void AdjointSolver::buildOperator(mfem::ParBilinearForm& a, NewtonCorrection correction) const
{
    auto& store = operatorStore();
    store.clear();
    auto const& mesh = *model_.getFeSpace().GetParMesh();
    for (auto const& material : model_.getMaterials())
    {
        auto& flags = store.flags(material->getMarker(), mesh, false);
        auto const N = material->getReluctivity(model_);
        store.matrices.push_back(N);
        auto nu = std::make_shared<CffDiagonalAverageScalar>(N);
        store.scalars.push_back(nu);
        // The form takes ownership of the integrator but not of the coefficient or the flags,
        // hence the entries in the store.
        a.AddDomainIntegrator(new mfem::CurlCurlIntegrator(*nu), flags);
        if (correction == NewtonCorrection::On)
            if (auto const L = material->getReluctivityNewtonLinearization(model_))
            {
                // A material that returns no linearisation adds nothing here, so its tangent and
                // plain operator coincide.
                store.matrices.push_back(L);
                a.AddDomainIntegrator(new mfem::CurlCurlIntegrator(unconst(L)), flags);
            }
        if (model_.addsRegularization())
        {
            // Gradient fields have no curl, so the curl-curl term alone is singular on them; a
            // mass term of 1e-5 times the reluctivity removes that null space while staying small
            // beside the main term.
            auto mass = std::make_shared<CffScalarTimesConstant>(nu, 1e-5);
            store.scalars.push_back(mass);
            a.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(*mass), flags);
        }
    }
}

// The load is the derivative of the objective with respect to A. V must be positive, which solve()
// checks. A boundary target has just the normal curl on its faces, so it takes the scalar
// coefficient and the face integrator; a volume target tests the vector coefficient against the
// full curl.
void AdjointSolver::buildAdjointRHS(mfem::ParLinearForm& b, double V) const
{
    auto& store = adjointLoadStore();
    store.clear();
    auto const& mesh = *model_.getFeSpace().GetParMesh();
    Marker const& marker = objective_.getTargetMarker();
    auto const& d = objective_.getSamplingDirection();
    double const target = objective_.getTargetValue();
    if (marker.getWhere() == Where::Boundary)
    {
        auto c = std::make_shared<CffAdjointGradientScalar>(model_, d, target, 1.0 / V);
        store.scalars.push_back(c);
        b.AddBoundaryIntegrator(new VectorFEBoundaryNormalCurlLFIntegrator(*c, d), store.flags(marker, mesh, true));
    }
    else
    {
        auto G = std::make_shared<CffAdjointGradient>(model_, d, target, 1.0 / V);
        store.vectors.push_back(G);
        b.AddDomainIntegrator(new mfem::VectorFEDomainLFCurlIntegrator(*G), store.flags(marker, mesh, false));
    }
}

// Rebuilds the right-hand side of the forward problem from the model's own forms, in two passes:
// current sources over elements, then loads over boundary faces. Forms that offer no integrator
// copy are passed over.
void AdjointSolver::buildSourceRHS(mfem::ParLinearForm& f) const
{
    auto& store = sourceLoadStore();
    store.clear();
    auto const& mesh = *model_.getFeSpace().GetParMesh();
    // The current-density loads that the model's sources registered, each over its own
    // marker, through private integrator copies of the model's forms.
    for (auto const& form : model_.getWeakFormManager().field(0).getLinearForms())
    {
        if (form->isFace() || std::string_view(form->getName()).find("CurrentSourceTerm") == std::string_view::npos)
            continue;
        auto local = form->makeThreadLocalIntegrator();
        if (!local) continue;
        // The handle goes into the store before the integrator is released to the form, which then
        // owns the integrator but not the data behind it.
        store.others.push_back(local->keep_alive);
        f.AddDomainIntegrator(local->integrator.release(), store.flags(form->getMarker(), mesh, false));
    }
    for (auto const& form : model_.getWeakFormManager().field(0).getLinearForms())
    {
        if (!isBoundaryLoad(*form)) continue;
        auto local = form->makeThreadLocalIntegrator();
        if (!local) continue;
        store.others.push_back(local->keep_alive);
        f.AddBoundaryIntegrator(local->integrator.release(), store.flags(form->getMarker(), mesh, true));
    }
}

// Used by solve and assembleResidual alike, so the dofs where the adjoint is zero are the same
// ones where the residual is cleared.
mfem::Array<int> AdjointSolver::essentialTrueDofs() const
{
    // The conditions prescribe the change of A in a correction field; only which dofs they
    // fix matters here, the adjoint's values there being zero.
    GfMagneticVectorPotentialCorrection correction(model_.getFeSpace());
    correction.getGridFunction() = 0.0;
    return handle_constraints(model_.getConditions(), correction, model_);
}

// Solves the linearised system with the objective's derivative as load. Constraints come in two
// steps: essential dofs are eliminated while forming the system, then a projection, if the
// conditions ask for one, reduces it to a smaller compact system whose solution is lifted back.
void AdjointSolver::solve()
{
    auto& space = model_.getFeSpace();
    double const V = computeTargetVolume();
    // Written as a negation so that NaN is refused along with zero and negative values, before 1 /
    // V is formed.
    if (!(V > 0.0)) throw std::runtime_error("AdjointSolver: target marker has zero volume");

    mfem::ParBilinearForm a(&space);
    buildOperator(a, NewtonCorrection::On);
    a.Assemble();
    a.Finalize();
    mfem::ParLinearForm b(&space);
    buildAdjointRHS(b, V);
    b.Assemble();

    // The field is reused while the space and its sequence stand; after a refinement its dofs
    // would no longer match the space.
    if (!adjoint_ || adjoint_space_ != &space || adjoint_sequence_ != space.GetSequence())
    {
        adjoint_ = std::make_unique<mfem::ParGridFunction>(&space);
        adjoint_space_ = &space;
        adjoint_sequence_ = space.GetSequence();
    }
    *adjoint_ = 0.0;

    // The adjoint field has just been zeroed, and FormLinearSystem takes the essential values from
    // it, so the eliminated dofs get homogeneous values.
    mfem::Array<int> essential = essentialTrueDofs();
    mfem::HypreParMatrix A;
    mfem::Vector X;
    mfem::Vector B;
    a.FormLinearSystem(essential, *adjoint_, b, A, X, B);

    auto const& conditions = model_.getConditions();
    // Owned by this call, so the projection is built afresh for the present conditions and space
    // and stays alive until the lift at the end. A null projection means the full system is
    // solved.
    TimeDomainMagnetic::ProjectionCache projections;
    auto const* projection = projections.getOrBuild(conditions, space);
    std::unique_ptr<mfem::HypreParMatrix> reduced;
    mfem::HypreParMatrix* op = &A;
    mfem::Vector rhs;
    mfem::Vector solution;
    if (projection)
    {
        reduced = projection->reduceCompact(A);
        op = reduced.get();
        mfem::HypreParVector full(&space);
        // The cast selects plain vector assignment, which copies the entries and leaves the
        // parallel partition of `full` as it is.
        static_cast<mfem::Vector&>(full) = B;
        mfem::HypreParVector restricted(*reduced);
        projection->restrictCompact(full, restricted);
        rhs = restricted;
        solution.SetSize(projection->getCompactSize());
    }
    else
    {
        rhs = B;
        solution.SetSize(X.Size());
    }
    // The library's CG starts from the contents of the solution vector by default, and SetSize
    // does not initialise them, so the zero start has to be written out.
    solution = 0.0;

    TimeDomainMagnetic::AmsPreconditionerCache preconditioners;
    auto preconditioner = preconditioners.get(space, model_.getOrder(), false, false, *op, A, projection, conditions,
                                              model_.isSingular());
    mfem::CGSolver cg(space.GetComm());
    // The operator is set before the preconditioner: in the other order the library would pass the
    // operator on and make the preconditioner set itself up again.
    cg.SetOperator(*op);
    cg.SetPreconditioner(*preconditioner);
    cg.SetRelTol(relative_tolerance_);
    cg.SetAbsTol(absolute_tolerance_);
    cg.SetMaxIter(max_iterations_);
    cg.SetPrintLevel(verbose_ ? 1 : 0);
    cg.Mult(rhs, solution);
    // Missing the tolerance is reported but does not stop the run: the last iterate is kept as the
    // adjoint.
    if (!cg.GetConverged())
        std::cout << "[AdjointSolver] WARNING: adjoint CG did not converge: iters=" << cg.GetNumIterations()
                  << " final_norm=" << cg.GetFinalNorm() << std::endl;

    if (projection)
        projection->liftCompact(solution, X);
    else
        X = solution;
    a.RecoverFEMSolution(X, b, *adjoint_);
}

void AdjointSolver::getAdjointTrueDofs(mfem::Vector& out) const
{
    if (!adjoint_) throw std::runtime_error("AdjointSolver::getAdjointTrueDofs: solve() not called");
    adjoint_->GetTrueDofs(out);
}

// `operation` is the member asking, for a debugger; the script is told what the mesh lacks.
void AdjointSolver::requireStraightTetrahedra(char const* /*operation*/) const
{
    auto const& mesh = *model_.getFeSpace().GetParMesh();
    if (auto const* nodes = mesh.GetNodes(); nodes && nodes->FESpace()->GetMaxElementOrder() > 1)
        throw std::runtime_error(std::format("AdjointSolver: curved (order {}) meshes are not supported; the shape "
                                             "gradient needs straight-sided tetrahedra",
                                             nodes->FESpace()->GetMaxElementOrder()));
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetElementBaseGeometry(e) != mfem::Geometry::TETRAHEDRON)
            throw std::runtime_error(std::format("AdjointSolver: element {} is a {}; the shape gradient needs "
                                                 "straight-sided tetrahedra",
                                                 e, mfem::Geometry::Name[mesh.GetElementBaseGeometry(e)]));
}

// Derivative of lambda . (K A - f) with respect to this process's vertex coordinates, with the
// dofs of A and lambda held fixed; entry 3v + k belongs to component k of vertex v. The element
// loop covers K, and the final call covers the boundary part of f. Current sources and remanence
// need no term because their vertices are held in place.
void AdjointSolver::assembleShapeGradient(mfem::Vector& w) const
{
    if (!adjoint_) throw std::runtime_error("AdjointSolver::assembleShapeGradient: solve() not called");
    if (!snapshot_) throw std::runtime_error("AdjointSolver::assembleShapeGradient: snapshotForwardSolution() not called");
    // The element kinds are each process's own, and the forward field below is distributed
    // collectively: a refusal reaches every process first.
    Parallel::agreeOnFailure("", [&] { requireStraightTetrahedra("assembleShapeGradient"); });
    auto& space = model_.getFeSpace();
    auto& mesh = *space.GetParMesh();
    w.SetSize(3 * mesh.GetNV());
    w = 0.0;
    mfem::ParGridFunction A(&space);
    A.SetFromTrueDofs(*snapshot_);

    int const maxAttribute = mesh.attributes.Size() > 0 ? mesh.attributes.Max() : 0;
    // Indexed by attribute number directly, which leaves slot 0 unused; a null entry marks an
    // attribute without material, and its elements are skipped.
    std::vector<std::shared_ptr<mfem::MatrixCoefficient const>> reluctivity(std::size_t(maxAttribute) + 1);
    std::vector<std::shared_ptr<mfem::MatrixCoefficient const>> newton(std::size_t(maxAttribute) + 1);
    for (auto const& material : model_.getMaterials())
    {
        auto const N = material->getReluctivity(model_);
        auto const L = material->getReluctivityNewtonLinearization(model_);
        for (int i = 1; i <= maxAttribute; ++i)
            if (material->getMarker().contains(i, mesh))
            {
                reluctivity[std::size_t(i)] = N;
                newton[std::size_t(i)] = L;
            }
    }

    mfem::Array<int> vdofs;
    mfem::Array<int> vertices;
    mfem::Vector Ae;
    mfem::Vector Le;
    mfem::DenseMatrix curl;
    mfem::DenseMatrix Nq(3);
    mfem::DenseMatrix Lq(3);
    mfem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        int const attribute = mesh.GetAttribute(e);
        if (attribute > maxAttribute || !reluctivity[std::size_t(attribute)]) continue;
        auto const& N = reluctivity[std::size_t(attribute)];
        auto const& L = newton[std::size_t(attribute)];
        mfem::FiniteElement const& fe = *space.GetFE(e);
        int const p = fe.GetOrder();
        // The curl has degree p - 1, so the product of two needs order 2p - 2: order 0 for p = 1,
        // order 2 for p = 2. The max keeps the order from going negative.
        auto const& rule = mfem::IntRules.Get(fe.GetGeomType(), std::max(2 * p, 2) - 2);
        space.GetElementVDofs(e, vdofs);
        // The library flips signs here for dofs whose orientation in the element differs from the
        // global one, so Ae and Le match the element's own basis.
        A.GetSubVector(vdofs, Ae);
        adjoint_->GetSubVector(vdofs, Le);
        mesh.GetElementVertices(e, vertices);
        // Fills a local transformation and not the one the mesh shares, which a coefficient
        // evaluated below might fetch and overwrite.
        mesh.GetElementTransformation(e, &T);
        curl.SetSize(fe.GetDof(), 3);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            mfem::DenseMatrix const& J = T.Jacobian();
            double const D = J.Det();
            mfem::DenseMatrix K(3);
            // K is the inverse transpose of J. The derivative of the determinant D with respect to
            // J(i, j) is D K(i, j), which is where the K terms in X come from.
            mfem::CalcInverseTranspose(J, K);
            fe.CalcCurlShape(ip, curl);
            // Curls of A and of the adjoint on the reference element. They do not depend on the
            // vertex positions, so the whole shape dependence lies in J and D: the physical curl
            // is J a / D.
            double a[3] = {0.0, 0.0, 0.0};
            double b[3] = {0.0, 0.0, 0.0};
            for (int k = 0; k < fe.GetDof(); ++k)
                for (int i = 0; i < 3; ++i)
                {
                    a[i] += Ae(k) * curl(k, i);
                    b[i] += Le(k) * curl(k, i);
                }
            double Ja[3];
            double Jb[3];
            for (int i = 0; i < 3; ++i)
            {
                Ja[i] = J(i, 0) * a[0] + J(i, 1) * a[1] + J(i, 2) * a[2];
                Jb[i] = J(i, 0) * b[0] + J(i, 1) * b[1] + J(i, 2) * b[2];
            }
            double const JaJb = Ja[0] * Jb[0] + Ja[1] * Jb[1] + Ja[2] * Jb[2];
            unconst(N).Eval(Nq, T, ip);
            double const nu = (Nq(0, 0) + Nq(1, 1) + Nq(2, 2)) / 3.0;
            double const B2 = (Ja[0] * Ja[0] + Ja[1] * Ja[1] + Ja[2] * Ja[2]) / (D * D);
            double nuPrime = 0.0;
            // Below a flux density of 1e-9 the division by B2 is avoided and the saturation term
            // is left at zero.
            if (L && B2 > 1e-18)
            {
                unconst(L).Eval(Lq, T, ip);
                // The linearisation is 2 nu' B B^T with nu' the derivative with respect to |B|^2,
                // so its trace is 2 nu' B2. For B = (0, 0, 2) and nu' = 3 the trace is 24 and B2
                // is 4, and 24 / 8 returns 3.
                nuPrime = (Lq(0, 0) + Lq(1, 1) + Lq(2, 2)) / (2.0 * B2);
            }
            // Derivative of the point's energy term nu (Ja . Jb) / D with respect to J(i, j). The
            // first part varies the geometry at fixed nu; the second follows nu through B2 =
            // |Ja|^2 / D^2, which changes with the geometry too.
            double X[3][3];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    X[i][j] = nu / D * (Jb[i] * a[j] + Ja[i] * b[j] - JaJb * K(i, j)) +
                              nuPrime * (JaJb / D) * (2.0 / (D * D) * Ja[i] * a[j] - 2.0 * B2 * K(i, j));
            // No determinant here: the volume factor D and the two curls' 1 / D^2 have already
            // been merged into the 1 / D inside X.
            double const weight = ip.weight;
            for (int i = 0; i < 3; ++i)
            {
                // Column j of J is vertex j + 1 minus vertex 0. Moving vertex j + 1 thus changes
                // one column, while moving vertex 0 changes all three with the opposite sign, so
                // the four contributions sum to zero and a rigid shift has no effect.
                w(3 * vertices[0] + i) -= weight * (X[i][0] + X[i][1] + X[i][2]);
                for (int j = 0; j < 3; ++j) w(3 * vertices[j + 1] + i) += weight * X[i][j];
            }
        }
    }
    addBoundaryLoadDerivative(w);
}

// Subtracts the derivative of lambda . f for the boundary loads by moving one face's vertices at a
// time. Although the method is const, it writes to the mesh's coordinates and restores them before
// going on.
void AdjointSolver::addBoundaryLoadDerivative(mfem::Vector& w) const
{
    auto& space = model_.getFeSpace();
    auto& mesh = *space.GetParMesh();
    mfem::GridFunction* nodes = mesh.GetNodes();
    // Refers to the number the transformations really read: the node function if the mesh has one,
    // else the vertex array. For vertex 4, y, with three components, interleaved ordering gives 4
    // x 3 + 1 = 13; component-wise ordering with 10 nodes gives 10 + 4 = 14.
    auto coordinate = [&](int vertex, int k) -> double& {
        if (!nodes) return mesh.GetVertex(vertex)[k];
        auto const* nodeSpace = nodes->FESpace();
        int const index = nodeSpace->GetOrdering() == mfem::Ordering::byVDIM ? vertex * nodeSpace->GetVDim() + k
                                                                              : k * nodeSpace->GetNDofs() + vertex;
        return (*nodes)(index);
    };
    mfem::Array<int> vdofs;
    mfem::Array<int> vertices;
    mfem::Vector Le;
    mfem::Vector load;
    mfem::IsoparametricTransformation T;
    for (auto const& form : model_.getWeakFormManager().field(0).getLinearForms())
    {
        if (!isBoundaryLoad(*form)) continue;
        auto local = form->makeThreadLocalIntegrator();
        if (!local) continue;
        auto& integrator = *local->integrator;
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (!form->getMarker().contains(mesh.GetBdrAttribute(b), mesh)) continue;
            space.GetBdrElementVDofs(b, vdofs);
            adjoint_->GetSubVector(vdofs, Le);
            mfem::FiniteElement const& fe = *space.GetBE(b);
            // Rebuilds the transformation at every call so that it sees the displaced coordinate,
            // and returns the face's share of lambda . f.
            auto work = [&] {
                mesh.GetBdrElementTransformation(b, &T);
                integrator.AssembleRHSElementVect(fe, T, load);
                return Le * load;
            };
            mesh.GetBdrElementVertices(b, vertices);
            // The longest side of the face's bounding box sets the step, which keeps it in
            // proportion to the mesh: an extent of 0.02 gives h = 2e-7.
            double extent = 0.0;
            for (int k = 0; k < 3; ++k)
            {
                double low = coordinate(vertices[0], k);
                double high = low;
                for (int v : vertices)
                {
                    low = std::min(low, coordinate(v, k));
                    high = std::max(high, coordinate(v, k));
                }
                extent = std::max(extent, high - low);
            }
            // The face's load is a polynomial of low degree in its vertices' coordinates:
            // central differences of the face alone give its derivative to round-off.
            double const h = 1e-5 * extent;
            for (int v : vertices)
                for (int k = 0; k < 3; ++k)
                {
                    double& x = coordinate(v, k);
                    double const original = x;
                    x = original + h;
                    double const plus = work();
                    x = original - h;
                    double const minus = work();
                    // Writing the saved value back restores the coordinate bit for bit, as the
                    // exact comparison in requireHeldVerticesInPlace demands.
                    x = original;
                    // The minus sign is that of f in the residual K A - f.
                    w(3 * v + k) -= (plus - minus) / (2.0 * h);
                }
        }
    }
}

// Forms r = K x - f on the true dofs. The reluctivity in K comes from the model's state; x is
// merely multiplied.
void AdjointSolver::assembleResidual(mfem::Vector const& x, mfem::Vector& r) const
{
    auto& space = model_.getFeSpace();
    mfem::ParBilinearForm a(&space);
    buildOperator(a, NewtonCorrection::Off);
    a.Assemble();
    a.Finalize();
    // ParallelAssemble hands over a new object, here and for the load below, so both are owned by
    // this function.
    std::unique_ptr<mfem::HypreParMatrix> K(a.ParallelAssemble());
    mfem::ParLinearForm f(&space);
    buildSourceRHS(f);
    f.Assemble();
    std::unique_ptr<mfem::HypreParVector> F(f.ParallelAssemble());
    r.SetSize(space.GetTrueVSize());
    K->Mult(x, r);
    r -= *F;
    // The forward solve holds its essential dofs: they carry no residual.
    for (int dof : essentialTrueDofs()) r(dof) = 0.0;
}

// Uses the frozen forward solution and the stored adjoint, so between two calls the value changes
// only through the mesh and the model's state.
double AdjointSolver::residualDotAdjoint() const
{
    if (!adjoint_) throw std::runtime_error("AdjointSolver::residualDotAdjoint: solve() not called");
    if (!snapshot_) throw std::runtime_error("AdjointSolver::residualDotAdjoint: snapshotForwardSolution() not called");
    mfem::Vector r;
    assembleResidual(*snapshot_, r);
    mfem::Vector lambda;
    adjoint_->GetTrueDofs(lambda);
    return -(lambda * r);
}

// Returns six numbers: the assembled gradient of the vertex in x, y, z, then forward differences
// with step h for the same three components. The pairs should agree up to an error that depends on
// h.
std::vector<double> AdjointSolver::nodeFDCheck(int vertex, double h) const
{
    // Vertex numbers are each process's own: a refusal on one process reaches all before
    // the collective work that follows.
    Parallel::agreeOnFailure("", [&] {
        Admission(Admits, "AdjointSolver.node_fd_check").whole("vertex_id", vertex);
        int const vertices = model_.getFeSpace().GetParMesh()->GetNV();
        if (vertex >= vertices)
            throw std::invalid_argument(std::format("AdjointSolver.node_fd_check: vertex {} is not a vertex of the "
                                                    "mesh (0..{})",
                                                    vertex, vertices - 1));
    });
    auto& mesh = *model_.getFeSpace().GetParMesh();
    mfem::Vector w;
    assembleShapeGradient(w);
    // The reference value has to be taken while the mesh is still undisplaced.
    double const R0 = residualDotAdjoint();
    mfem::GridFunction* nodes = mesh.GetNodes();
    auto coordinate = [&](int k) -> double& {
        if (!nodes) return mesh.GetVertex(vertex)[k];
        auto const* nodeSpace = nodes->FESpace();
        int const index = nodeSpace->GetOrdering() == mfem::Ordering::byVDIM
                              ? vertex * nodeSpace->GetVDim() + k
                              : k * nodeSpace->GetNDofs() + vertex;
        return (*nodes)(index);
    };
    std::vector<double> result = {w(3 * vertex), w(3 * vertex + 1), w(3 * vertex + 2), 0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k)
    {
        double& x = coordinate(k);
        double const original = x;
        x = original + h;
        // The library caches geometric factors per mesh; without dropping them and stamping the
        // mesh, the next assembly could use those of the old position. The same is needed after
        // each restoration.
        mesh.DeleteGeometricFactors();
        markModified(mesh);
        double Rk = 0.0;
        try
        {
            Rk = residualDotAdjoint();
        }
        catch (...)
        {
            // A failed assembly must not leave the vertex displaced, so the mesh is put back
            // before the exception travels on.
            x = original;
            mesh.DeleteGeometricFactors();
            markModified(mesh);
            throw;
        }
        x = original;
        mesh.DeleteGeometricFactors();
        markModified(mesh);
        // residualDotAdjoint returns minus lambda . r, so subtracting in this order gives plus its
        // derivative, the sign of w. With R0 = -2, Rk = -2.003 and h = 0.001 the entry is 3.
        result[std::size_t(3 + k)] = (R0 - Rk) / h;
    }
    return result;
}

} // namespace vornel::Electromagnetics::Optimization
