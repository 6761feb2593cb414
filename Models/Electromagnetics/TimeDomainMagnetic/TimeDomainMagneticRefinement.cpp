/*
 * Estimates the discretization error of the vector potential A, as one relative number for the
 * mesh or as values per element. One estimate compares the flux B = curl A with a smoothed copy of
 * itself; the others measure the jumps of n x H and n . B across element faces, optionally with a
 * source term inside the elements. Both kinds start from the model's current solution and a
 * reluctivity table built anew per call, and both communicate, so every process has to take part.
 * A separate function writes the tangential jumps of a given vector coefficient into a mesh field.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticRefinement.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

using ReluctivityTable = std::vector<std::shared_ptr<mfem::MatrixCoefficient const>>;

// The field A_h, or none before a vector-potential solution exists.
mfem::ParGridFunction const* solutionOf(TimeDomainMagneticModel const& model)
{
    if (model.getFormulation() != Formulation::A) return nullptr;
    // A runtime_error from the model becomes null here, and the callers decide what that means:
    // computeErrorEstimate throws, while the residual estimate returns 0 with an empty error
    // vector. Exceptions of other types pass through.
    try
    {
        return &model.getMagneticVectorPotential().getGridFunction();
    }
    catch (std::runtime_error const&)
    {
        return nullptr;
    }
}

// The reluctivity of every domain attribute 1..Amax (index a), a later material replacing
// an earlier one; attributes of no material have none.
ReluctivityTable reluctivityTable(TimeDomainMagneticModel const& model, mfem::ParMesh const& mesh)
{
    int largest = mesh.attributes.Size() > 0 ? mesh.attributes.Max() : 0;
    // The maximum over the processes gives the table the same length on all of them.
    // computeErrorEstimate loops over it with collective calls inside, and the shared faces look
    // up attributes of elements that a neighbour owns. A largest attribute of 3 gives 4 entries,
    // with index 0 left empty.
    Parallel::GlobalMax(largest);
    ReluctivityTable table(static_cast<std::size_t>(largest) + 1);
    for (auto const& material : model.getMaterials())
    {
        auto nu = material->getReluctivity(model);
        for (int a : material->getAttributes())
            if (a >= 1 && a <= largest) table[static_cast<std::size_t>(a)] = nu;
    }
    return table;
}

// Null stands for an attribute that is out of range or has no reluctivity, so callers have to test
// for it or pass it to a function that does. The cast is needed because MFEM's Eval is not a const
// method.
mfem::MatrixCoefficient* entry(ReluctivityTable const& table, int attribute)
{
    if (attribute < 0 || static_cast<std::size_t>(attribute) >= table.size()) return nullptr;
    return const_cast<mfem::MatrixCoefficient*>(table[static_cast<std::size_t>(attribute)].get());
}

// w dᵀ ν d, or w |d|² without a reluctivity.
double weighted(mfem::MatrixCoefficient* nu, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                FixedVector const& d)
{
    // The quadrature weight and the Jacobian are left to the caller. Without a reluctivity the
    // factor is 1, so d = (1, 2, 2) gives 9.
    if (!nu) return d * d;
    FixedMatrix K;
    nu->Eval(K, T, ip);
    FixedVector Kd;
    K.Mult(d, Kd);
    return d * Kd;
}

// The point is the one set in T, so the caller has to call SetIntPoint first.
void curlAt(mfem::ParGridFunction const& A, mfem::ElementTransformation& T, FixedVector& B)
{
    B = 0.0;
    A.GetCurl(T, B);
}

// The integral of B . ν B over this process's elements, without the factor 1/2 of a magnetic
// energy; the error sums leave it out too, so it cancels in their ratio. Callers add up the
// processes themselves.
double energyOf(mfem::ParGridFunction const& A, ReluctivityTable const& table, int p)
{
    auto& mesh = *A.ParFESpace()->GetParMesh();
    double energy = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2 * p + 2);
        auto* nu = entry(table, mesh.GetAttribute(e));
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetIntPoint(&rule.IntPoint(q));
            FixedVector B;
            curlAt(A, *T, B);
            energy += rule.IntPoint(q).weight * T->Weight() * weighted(nu, *T, rule.IntPoint(q), B);
        }
    }
    return energy;
}

// The volume average of ν_xx over an element, 0 without a reluctivity.
double averageXX(mfem::MatrixCoefficient* nu, mfem::ParMesh& mesh, int e, int order)
{
    if (!nu) return 0.0;
    auto* T = mesh.GetElementTransformation(e);
    auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2 * order);
    double sum = 0.0;
    double volume = 0.0;
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        T->SetIntPoint(&rule.IntPoint(q));
        FixedMatrix K;
        nu->Eval(K, *T, rule.IntPoint(q));
        double const w = rule.IntPoint(q).weight * T->Weight();
        sum += w * K(0, 0);
        volume += w;
    }
    // Dividing by the summed weights gives a volume mean: a ν_xx of 100 on a quarter of the volume
    // and 500 on the rest gives 400.
    return volume > 0.0 ? sum / volume : 0.0;
}

// The face indicator sqrt|F| (T / ν̄ + ν̄ S) from the jumps of n x H and n . B; `side2`
// gives B and ν_xx-scaled H seen from the second element.
template <typename Side2>
double faceIndicator(mfem::FaceElementTransformations& ft, mfem::ParGridFunction const& A, mfem::MatrixCoefficient* nu1,
                     int p, Side2&& side2)
{
    auto const& rule = mfem::IntRules.Get(ft.GetGeometryType(), 2 * p + 1);
    // T and S are the face integrals of |n x [H]|² and (n . [B])², F is the face area, and M sums
    // the two-sided mean of ν_xx over the points. T / ν̄ and ν̄ S are energy densities times an
    // area, and sqrt(F) is a length, so the indicator has the unit of an energy.
    double T = 0.0, S = 0.0, F = 0.0, M = 0.0;
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        auto const& ip = rule.IntPoint(q);
        // Sets the face point and the matching points in both elements together. The curls, the
        // reluctivities and the side2 callback rely on the element transformations standing there.
        ft.SetAllIntPoints(&ip);
        mfem::Vector N(3);
        N = 0.0;
        // The length of this normal is the area scale of the mapping, so length times the rule's
        // weight is the area the point stands for. A zero length has no direction, and the point
        // is skipped.
        mfem::CalcOrtho(ft.Jacobian(), N);
        double const length = N.Norml2();
        if (length == 0.0) continue;
        FixedVector n;
        for (int i = 0; i < 3; ++i) n(i) = N(i) / length;
        FixedVector B1;
        curlAt(A, *ft.Elem1, B1);
        FixedMatrix K1;
        nu1->Eval(K1, *ft.Elem1, ft.GetElement1IntPoint());
        FixedVector H1;
        K1.Mult(B1, H1);
        FixedVector B2;
        FixedVector H2;
        double nu2xx = 0.0;
        side2(B2, H2, nu2xx);
        FixedVector dH = H1;
        dH -= H2;
        FixedVector cross(n(1) * dH(2) - n(2) * dH(1), n(2) * dH(0) - n(0) * dH(2), n(0) * dH(1) - n(1) * dH(0));
        double const dB = n(0) * (B1(0) - B2(0)) + n(1) * (B1(1) - B2(1)) + n(2) * (B1(2) - B2(2));
        double const w = length * ip.weight;
        T += w * (cross * cross);
        S += w * dB * dB;
        F += w;
        M += 0.5 * (K1(0, 0) + nu2xx);
    }
    if (F <= 0.0) return 0.0;
    double const mean = M / rule.GetNPoints();
    // Without a positive mean reluctivity the tangential term is dropped instead of divided by
    // zero. T = 8, S = 0.5, F = 9 and a mean of 4 give 3 * (2 + 2) = 12.
    return std::sqrt(F) * ((mean > 0.0 ? T / mean : 0.0) + mean * S);
}

} // namespace

// The negated range test also rejects NaN, which fails both comparisons. A rejected value leaves
// the previous fraction in place.
void TimeDomainMagneticRefinement::setMarkingFraction(double fraction)
{
    // Zero marks no element, and a fraction above 1 marks more than all of them.
    if (!(fraction > 0.0 && fraction <= 1.0))
        throw std::runtime_error("TimeDomainMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    marking_fraction_ = fraction;
}

// B is projected onto continuous nodal elements of A's order and averaged where elements of one
// attribute meet; the averaged field B* then stands in for the exact one. The result is the root
// of the integral of (B* - B) . ν (B* - B), relative to the same root for B, and 0 where the field
// vanishes.
double TimeDomainMagneticRefinement::computeErrorEstimate() const
{
    PerformanceTracker timer("TimeDomainMagneticRefinement::computeErrorEstimate");
    auto const* A = solutionOf(model_);
    if (!A)
        throw std::runtime_error("TimeDomainMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery is "
                                 "only available for the A (vector-potential) formulation after a solve.");
    auto& mesh = *A->ParFESpace()->GetParMesh();
    int const p = A->ParFESpace()->GetMaxElementOrder();
    int const sdim = mesh.SpaceDimension();
    ReluctivityTable const table = reluctivityTable(model_, mesh);
    mfem::H1_FECollection collection(p, mesh.Dimension(), mfem::BasisType::GaussLobatto);
    mfem::ParFiniteElementSpace recovery(&mesh, &collection, sdim, mfem::Ordering::byNODES);
    mfem::CurlGridFunctionCoefficient curl(A);

    // Every element's nodal projection of B_h.
    std::vector<mfem::Array<int>> dofs(static_cast<std::size_t>(mesh.GetNE()));
    std::vector<mfem::Vector> projected(static_cast<std::size_t>(mesh.GetNE()));
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        // These indices and the values from Project both run component by component, so the
        // averaging below can pair them by position k.
        recovery.GetElementVDofs(e, dofs[static_cast<std::size_t>(e)]);
        auto const* fe = recovery.GetFE(e);
        auto& values = projected[static_cast<std::size_t>(e)];
        // The library's nodal projection writes into a vector of the right size.
        values.SetSize(sdim * fe->GetDof());
        fe->Project(curl, *mesh.GetElementTransformation(e), values);
    }

    double sums[2] = {0.0, 0.0}; // error, energy
    // The loop must run over the same attributes on each process, because the Reduce and Bcast
    // calls inside are collective. A process without elements of an attribute still takes part,
    // with zeros.
    for (std::size_t a = 1; a < table.size(); ++a)
    {
        // The flux averaged over the elements of this attribute only: the recovery never
        // smooths across a material interface.
        mfem::ParGridFunction smoothed(&recovery);
        smoothed = 0.0;
        mfem::Vector count(recovery.GetVSize());
        count = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) != static_cast<int>(a)) continue;
            auto const& d = dofs[static_cast<std::size_t>(e)];
            auto const& v = projected[static_cast<std::size_t>(e)];
            for (int k = 0; k < d.Size(); ++k)
            {
                // A negative index marks a dof of opposite sign: -4 decodes to 3, and its value is
                // subtracted.
                int const i = mfem::FiniteElementSpace::DecodeDof(d[k]);
                smoothed(i) += d[k] >= 0 ? v(k) : -v(k);
                count(i) += 1.0;
            }
        }
        // Reduce adds up the contributions to a shared dof on its group's master, and Bcast sends
        // the total back. Sums and counts must both be complete before the division, or a shared
        // dof would end up with different averages on different processes.
        auto& groups = recovery.GroupComm();
        groups.Reduce<double>(smoothed.GetData(), mfem::GroupCommunicator::Sum);
        groups.Bcast(smoothed.GetData());
        groups.Reduce<double>(count.GetData(), mfem::GroupCommunicator::Sum);
        groups.Bcast(count.GetData());
        // Dofs that no element of this attribute touches have a count of 0; they stay 0 and are
        // not read below.
        for (int i = 0; i < smoothed.Size(); ++i)
            if (count(i) > 0.0) smoothed(i) /= count(i);

        auto* nu = entry(table, static_cast<int>(a));
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (mesh.GetAttribute(e) != static_cast<int>(a)) continue;
            auto* T = mesh.GetElementTransformation(e);
            auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2 * p + 2);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                auto const& ip = rule.IntPoint(q);
                T->SetIntPoint(&ip);
                FixedVector B;
                curlAt(*A, *T, B);
                FixedVector star;
                smoothed.GetVectorValue(*T, ip, star);
                FixedVector d = star;
                d -= B;
                double const w = ip.weight * T->Weight();
                sums[0] += w * weighted(nu, *T, ip, d);
                sums[1] += w * weighted(nu, *T, ip, B);
            }
        }
    }
    // The processes are summed before the roots are taken, since roots do not add. Sums of 4 and
    // 400 give 2 / 20 = 0.1.
    double const error = std::sqrt(Parallel::GetSum(sums[0]));
    double const norm = std::sqrt(Parallel::GetSum(sums[1]));
    return norm > 0.0 ? error / norm : 0.0;
}

// Face indicators go in full to the elements on both sides, so a sum over elements has to halve
// them; the source term belongs to a single element and must not be halved. The entries are
// squared, energy-like values. Returns this process's share of the field energy, or 0 with
// `errors` of size 0 when there is no A solution.
double TimeDomainMagneticRefinement::computeElementResidualErrorsSquared(mfem::Vector& errors,
                                                                         bool withSourceResidual) const
{
    PerformanceTracker timer("TimeDomainMagneticRefinement::computeElementResidualErrorsSquared");
    errors.SetSize(0);
    auto const* A = solutionOf(model_);
    if (!A) return 0.0;
    auto& mesh = *A->ParFESpace()->GetParMesh();
    int const p = A->ParFESpace()->GetMaxElementOrder();
    ReluctivityTable const table = reluctivityTable(model_, mesh);
    errors.SetSize(mesh.GetNE());
    errors = 0.0;

    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        // Boundary faces and faces shared with another process give null here; the shared ones
        // follow in a loop of their own.
        auto* ft = mesh.GetInteriorFaceTransformations(f);
        if (!ft || ft->Elem2No < 0) continue;
        int const e1 = ft->Elem1No;
        int const e2 = ft->Elem2No;
        auto* nu1 = entry(table, mesh.GetAttribute(e1));
        auto* nu2 = entry(table, mesh.GetAttribute(e2));
        // A face beside an element without a reluctivity adds nothing, while energyOf counts that
        // element with a factor of 1.
        if (!nu1 || !nu2) continue;
        double const eta = faceIndicator(*ft, *A, nu1, p, [&](FixedVector& B2, FixedVector& H2, double& nu2xx) {
            curlAt(*A, *ft->Elem2, B2);
            FixedMatrix K2;
            nu2->Eval(K2, *ft->Elem2, ft->GetElement2IntPoint());
            K2.Mult(B2, H2);
            nu2xx = K2(0, 0);
        });
        errors(e1) += eta;
        errors(e2) += eta;
    }

    // Faces shared with other processes: the neighbour's flux from its dofs, its
    // reluctivity as its element average.
    auto& field = const_cast<mfem::ParGridFunction&>(*A);
    mesh.ExchangeFaceNbrData();
    field.ExchangeFaceNbrData();
    // Constant elements have one dof each, so `average` is indexed by the element number and its
    // received data by the neighbour's number.
    mfem::L2_FECollection constants(0, mesh.Dimension());
    mfem::ParFiniteElementSpace perElement(&mesh, &constants);
    mfem::ParGridFunction average(&perElement);
    for (int e = 0; e < mesh.GetNE(); ++e) average(e) = averageXX(entry(table, mesh.GetAttribute(e)), mesh, e, p);
    average.ExchangeFaceNbrData();
    auto& space = *field.ParFESpace();
    int const NE = mesh.GetNE();
    for (int sf = 0; sf < mesh.GetNSharedFaces(); ++sf)
    {
        auto* ft = mesh.GetSharedFaceTransformations(sf);
        if (!ft) continue;
        int const e1 = ft->Elem1No;
        // MFEM numbers the far element of a shared face after the local ones: with NE = 100, an
        // Elem2No of 103 is neighbour 3.
        int const neighbour = ft->Elem2No >= NE ? ft->Elem2No - NE : ft->Elem2No;
        auto* nu1 = entry(table, mesh.GetAttribute(e1));
        auto* nu2 = entry(table, mesh.face_nbr_elements[neighbour]->GetAttribute());
        if (!nu1 || !nu2) continue;
        double const nuNeighbour = average.FaceNbrData()(neighbour);
        mfem::Array<int> vdofs;
        space.GetFaceNbrElementVDofs(neighbour, vdofs);
        mfem::Vector values(vdofs.Size());
        for (int k = 0; k < vdofs.Size(); ++k)
        {
            double sign = 1.0;
            // The sign carries the orientation of the dof relative to the element. Without it the
            // terms of the neighbour's curl would be added with wrong signs.
            int const d = mfem::FiniteElementSpace::DecodeDof(vdofs[k], sign);
            values(k) = sign * field.FaceNbrData()(d);
        }
        auto const* fe = space.GetFaceNbrFE(neighbour);
        double const eta = faceIndicator(*ft, *A, nu1, p, [&](FixedVector& B2, FixedVector& H2, double& nu2xx) {
            mfem::DenseMatrix curlShape(fe->GetDof(), 3);
            // The rows are the curls of the shape functions at the point that faceIndicator has
            // set in Elem2. Weighted with the dof values they add up to curl A.
            fe->CalcPhysCurlShape(*ft->Elem2, curlShape);
            B2 = 0.0;
            curlShape.MultTranspose(values, B2);
            H2 = B2;
            H2 *= nuNeighbour;
            nu2xx = nuNeighbour;
        });
        // Only the local side is updated; the other process visits the same face and updates its
        // own element.
        errors(e1) += eta;
    }

    // At order 1 curl A is constant in an affine tetrahedron, so curl(ν B) vanishes there for a
    // uniform ν and the source density remains as the element term.
    if (withSourceResidual && p == 1 && Simulation::hasInstance() && Simulation::getInstance().getModelManager())
    {
        auto sources =
            Simulation::getInstance().getModelManager()->getCouplingRegistry().getAll<Coupling::SourceCurrentDensity>();
        if (!sources.empty())
            for (int e = 0; e < NE; ++e)
            {
                auto* T = mesh.GetElementTransformation(e);
                auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2 * p + 2);
                double r = 0.0;
                for (int q = 0; q < rule.GetNPoints(); ++q)
                {
                    T->SetIntPoint(&rule.IntPoint(q));
                    FixedVector J;
                    J = 0.0;
                    for (auto const& source : sources)
                    {
                        FixedVector j;
                        const_cast<mfem::VectorCoefficient&>(*source).Eval(j, *T, rule.IntPoint(q));
                        J += j;
                    }
                    r += rule.IntPoint(q).weight * T->Weight() * (J * J);
                }
                // Elements without source current are left as they are; a NaN fails this test as
                // well.
                if (!(r > 0.0)) continue;
                double nu = 1.0;
                if (auto* K = entry(table, mesh.GetAttribute(e)))
                {
                    // ν_xx at the first quadrature point represents the whole element; without a
                    // reluctivity ν stays 1, as in weighted().
                    T->SetIntPoint(&rule.IntPoint(0));
                    FixedMatrix value;
                    K->Eval(value, *T, rule.IntPoint(0));
                    nu = value(0, 0);
                }
                double const h = mesh.GetElementSize(e, 0);
                // h² / ν turns the integral of |J|² into an energy like the face terms: r = 2, h =
                // 0.5 and ν = 4 add 2 * 0.25 / 4 = 0.125.
                errors(e) += r * h * h * (nu > 0.0 ? 1.0 / nu : 0.0);
            }
    }
    return energyOf(*A, table, p);
}

double TimeDomainMagneticRefinement::computeElementErrorsSquared(mfem::Vector& errors) const
{
    return computeElementResidualErrorsSquared(errors, false);
}

double TimeDomainMagneticRefinement::computeResidualErrorIndicator() const
{
    mfem::Vector errors;
    double const energy = computeElementResidualErrorsSquared(errors, false);
    // Halving counts an interior face once: an indicator of 4 is added to two elements, and 0.5 *
    // 8 = 4. On a shared face each process contributes half of its own value. Without an A
    // solution both sums are 0, and so is the result.
    double const eta = std::sqrt(Parallel::GetSum(0.5 * errors.Sum()));
    double const norm = std::sqrt(Parallel::GetSum(energy));
    return norm > 0.0 ? eta / norm : 0.0;
}

// Runs the estimate twice, because the source term can be told from the face terms only by their
// difference. An element with 6 from its faces and 7 in the complete run contributes 0.5 * 6 + (7
// - 6) = 4.
double TimeDomainMagneticRefinement::computeCompleteResidualErrorIndicator() const
{
    mfem::Vector faces;
    mfem::Vector complete;
    double const energy = computeElementResidualErrorsSquared(faces, false);
    computeElementResidualErrorsSquared(complete, true);
    double local = 0.5 * faces.Sum();
    for (int e = 0; e < complete.Size(); ++e) local += complete(e) - faces(e);
    double const eta = std::sqrt(Parallel::GetSum(local));
    double const norm = std::sqrt(Parallel::GetSum(energy));
    return norm > 0.0 ? eta / norm : 0.0;
}

void ComputeErrorEstimator(Mesh const& mesh, mfem::VectorCoefficient& c)
{
    mfem::ParMesh& pmesh = *mesh.getParMesh();
    mfem::Vector squared(pmesh.GetNE());
    squared = 0.0;
    for (int f = 0; f < pmesh.GetNumFaces(); ++f)
    {
        auto* ft = pmesh.GetInteriorFaceTransformations(f);
        if (!ft || ft->Elem2No < 0) continue;
        auto const& rule = mfem::IntRules.Get(ft->GetGeometryType(), 2);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            ft->SetAllIntPoints(&rule.IntPoint(q));
            mfem::Vector N(3);
            N = 0.0;
            mfem::CalcOrtho(ft->Jacobian(), N);
            double const length = N.Norml2();
            if (length == 0.0) continue;
            FixedVector n;
            for (int i = 0; i < 3; ++i) n(i) = N(i) / length;
            FixedVector c1;
            FixedVector c2;
            c1 = 0.0;
            c2 = 0.0;
            c.Eval(c1, *ft->Elem1, ft->GetElement1IntPoint());
            c.Eval(c2, *ft->Elem2, ft->GetElement2IntPoint());
            // The jump of the tangential part, (c1 - c2) x n.
            FixedVector j = c1;
            j -= c2;
            FixedVector d(j(1) * n(2) - j(2) * n(1), j(2) * n(0) - j(0) * n(2), j(0) * n(1) - j(1) * n(0));
            double const delta = std::sqrt(ft->Weight()) * (d * d);
            // Both neighbours receive the full jump, and nothing halves it later, so the field
            // ranks elements and its squares do not add up to one count per face.
            squared(ft->Elem1No) += delta;
            squared(ft->Elem2No) += delta;
        }
    }
    auto field = MeshFieldManager::get<VarErrorEstimator>(&pmesh);
    // The field is indexed by element number, so it has to hold one value per element.
    for (int e = 0; e < pmesh.GetNE(); ++e) (*field.gf)(e) = std::sqrt(squared(e));
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
