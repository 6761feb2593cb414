/*
 * Estimates the error of a computed vector potential A, either as one relative number or as
 * squared contributions per element. One route compares curl A with a smoothed copy averaged
 * inside each material region. The other integrates jumps across faces and the current balance
 * inside elements, and its face and element parts are then combined into a relative indicator or
 * per-element errors. Both routes treat the real and imaginary parts as two fields whose squares
 * add up. The relative numbers end in a reduction over the processes, so every process has to make
 * those calls together.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Weakforms/ChunkedAssembly.hpp"
#include "Models/Electromagnetics/Common/FaceNeighbourScalar.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vornel {

void getElementDofValues(mfem::GridFunction const& gf, int e, mfem::Vector& values)
{
    auto const* pgf = dynamic_cast<mfem::ParGridFunction const*>(&gf);
    if (pgf && e >= gf.FESpace()->GetNE())
    {
        // Indices from the local element count on address face neighbours: with 100 local
        // elements, e = 103 reads neighbour 3. FaceNbrData holds whatever the last exchange
        // delivered, so a field changed since then gives old values here.
        int const neighbour = e - gf.FESpace()->GetNE();
        mfem::Array<int> vdofs;
        mfem::DofTransformation* transformation = pgf->ParFESpace()->GetFaceNbrElementVDofs(neighbour, vdofs);
        pgf->FaceNbrData().GetSubVector(vdofs, values);
        // The stored values follow the space's shared orientation; the inverse transformation
        // turns them back to the element's own basis, which the shape functions expect.
        if (transformation) transformation->InvTransformPrimal(values);
        return;
    }
    gf.GetElementDofValues(e, values);
}

} // namespace vornel

namespace vornel::Electromagnetics::Common {

double elementAverageScalar(mfem::MatrixCoefficient& m, mfem::FiniteElementSpace& space, int e, int q)
{
    // This transformation object belongs to the mesh and is overwritten by the next such call, so
    // this function must not run on several threads over one mesh.
    mfem::ElementTransformation* T = space.GetMesh()->GetElementTransformation(e);
    mfem::IntegrationRule const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2 * q);
    int const dim = space.GetMesh()->SpaceDimension();
    mfem::DenseMatrix K(dim);
    double weighted = 0.0, volume = 0.0;
    for (int i = 0; i < rule.GetNPoints(); ++i)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(i);
        T->SetIntPoint(&ip);
        double const w = ip.weight * T->Weight();
        m.Eval(K, *T, ip);
        // Only the first diagonal entry is averaged, weighted by physical volume. With K(0, 0) = 2
        // on a quarter of the volume and 6 on the rest, the result is 5.
        weighted += w * K(0, 0);
        volume += w;
    }
    return volume > 0.0 ? weighted / volume : 0.0;
}

} // namespace vornel::Electromagnetics::Common

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

constexpr double twoPi = 6.283185307179586;

using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;

// The materials' nu (and sigma, on request, where they have eddy currents) by attribute
// 1..M; a later material wins on a shared attribute.
struct AttributeCoefficientTable
{
    // Attribute a is stored at index a - 1, and attributes without a material keep null pointers.
    // Both entries are written together, so a later material without eddy currents also clears the
    // sigma an earlier one left on the same attribute.
    AttributeCoefficientTable(TimeHarmonicMagneticModel const& model, int M, bool withConductivity)
        : reluctivity(static_cast<std::size_t>(M)), conductivity(static_cast<std::size_t>(M))
    {
        for (auto const& material : model.getMaterials())
        {
            MatrixPtr nu = material->getReluctivity();
            MatrixPtr sigma = withConductivity && material->hasEddyCurrents() ? material->getConductivity() : nullptr;
            for (int a : material->getMarker().getAssociatedAttributes())
            {
                if (a < 1 || a > M) continue;
                reluctivity[static_cast<std::size_t>(a - 1)] = nu;
                conductivity[static_cast<std::size_t>(a - 1)] = sigma;
            }
        }
    }
    // Null stands for an attribute outside 1..M as well as for one without a material; callers
    // test for it before evaluating.
    MatrixPtr nuOf(int a) const { return a >= 1 && a <= static_cast<int>(reluctivity.size()) ? reluctivity[static_cast<std::size_t>(a - 1)] : nullptr; }
    MatrixPtr sigmaOf(int a) const { return a >= 1 && a <= static_cast<int>(conductivity.size()) ? conductivity[static_cast<std::size_t>(a - 1)] : nullptr; }

    std::vector<MatrixPtr> reluctivity;
    std::vector<MatrixPtr> conductivity;
};

// The largest attribute over all processes. A process without elements contributes 0 and still
// takes part in the reduction. A common M keeps loops over the regions in step and lets tables
// cover attributes that occur only on a neighbour.
int globalMaxAttribute(mfem::ParMesh const& mesh)
{
    int M = mesh.attributes.Size() ? mesh.attributes.Max() : 0;
    Parallel::GlobalMax(M);
    return M;
}

void evalMatrix(MatrixPtr const& m, mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    // MFEM declares Eval non-const, hence the cast. The pointer must not be null, and T must
    // already be set to ip.
    const_cast<mfem::MatrixCoefficient&>(*m).Eval(K, T, ip);
}

// u . K w over three components (K may be smaller in a lower dimension: missing entries 0).
double quadratic(mfem::Vector const& u, mfem::DenseMatrix const& K, mfem::Vector const& w)
{
    // The bounds come from K alone, so u and w need at least as many entries as K has rows and
    // columns, up to three.
    double sum = 0.0;
    for (int i = 0; i < std::min(3, K.Height()); ++i)
        for (int j = 0; j < std::min(3, K.Width()); ++j) sum += u(i) * K(i, j) * w(j);
    return sum;
}

double dot3(mfem::Vector const& u, mfem::Vector const& w)
{
    // The sum runs over the shorter of the two vectors and is not cut at three entries.
    double sum = 0.0;
    for (int i = 0; i < std::min(u.Size(), w.Size()); ++i) sum += u(i) * w(i);
    return sum;
}

void matVec(mfem::DenseMatrix const& K, mfem::Vector const& x, mfem::Vector& y)
{
    // y is resized and written while x is read, so the two must be different vectors. x needs as
    // many entries as K has columns.
    y.SetSize(K.Height());
    K.Mult(x, y);
}

// The largest element order of the space.
int largestOrder(mfem::ParFiniteElementSpace const& space)
{
    int p = space.GetMaxElementOrder();
    return p;
}

} // namespace

// The model is kept by reference: it must outlive this object, and each estimate reads the state
// the model has at the time of the call.
TimeHarmonicMagneticRefinement::TimeHarmonicMagneticRefinement(TimeHarmonicMagneticModel const& model) : model_(model)
{
}

void TimeHarmonicMagneticRefinement::setMarkingFraction(double fraction)
{
    // Written as a negated range test so that a fraction that is not a number also throws; it
    // would slip through a test for <= 0 or > 1.
    if (!(fraction > 0.0 && fraction <= 1.0))
        throw std::runtime_error("TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
    marking_fraction_ = fraction;
}

// For the real and then the imaginary part, curl A is projected per element, averaged per region
// into a continuous field, and the nu-weighted square of the difference is integrated. The result
// is the root of the error over the root of the norm: sums of 0.04 and 4 give 0.2 / 2 = 0.1. A
// zero field gives 0.
double TimeHarmonicMagneticRefinement::computeErrorEstimate() const
{
    PerformanceTracker timer("TimeHarmonicMagneticRefinement::computeErrorEstimate");
    // An unsuitable model throws here, whereas computeResidualTerms answers the same condition
    // with empty vectors and 0.
    if (model_.getFormulation() != Formulation::A || !model_.hasVectorPotential())
        throw std::runtime_error("TimeHarmonicMagneticRefinement::computeErrorEstimate: Zienkiewicz-Zhu flux recovery "
                                 "is only available for the A (vector-potential) formulation after a solve.");
    auto const& space = model_.getFeSpace();
    mfem::ParMesh* mesh = space.GetParMesh();
    int const p = largestOrder(space);
    int const dim = mesh->SpaceDimension();
    // One continuous scalar space per component of B, of the same order as the potential. Each
    // vector dof therefore belongs to a single component, and averaging dof by dof averages the
    // components separately.
    FeSpaceHOne h1(mesh, p, mesh->Dimension(), dim, mfem::BasisType::GaussLobatto, mfem::Ordering::byNODES);
    int const M = globalMaxAttribute(*mesh);
    int const NE = mesh->GetNE();
    auto& potential = model_.getMagneticVectorPotential().getGridFunction();

    double sums[2] = {0.0, 0.0}; // error, norm
    for (mfem::ParGridFunction const* part : {&potential.real(), &potential.imag()})
    {
        // The curl projected element by element onto the continuous space.
        std::vector<mfem::Array<int>> dofs(static_cast<std::size_t>(NE));
        std::vector<mfem::Vector> projected(static_cast<std::size_t>(NE));
        FastCurlGridFunctionCoefficient curl(part);
        // Each element writes only its own entries of dofs and projected, so this part can run in
        // parallel. The averaging below adds neighbouring elements into the same dofs and is done
        // serially.
        Threads::blocked_for(
            NE, [] { return std::make_unique<int>(0); },
            [&](int&, int e) {
                auto& vdofs = dofs[static_cast<std::size_t>(e)];
                mfem::DofTransformation* transformation = h1.GetElementVDofs(e, vdofs);
                // A transformation local to the call, because the one held by the mesh would be
                // shared between the threads.
                mfem::IsoparametricTransformation T;
                mesh->GetElementTransformation(e, &T);
                auto& values = projected[static_cast<std::size_t>(e)];
                values.SetSize(vdofs.Size());
                h1.GetFE(e)->Project(curl, T, values);
                if (transformation) transformation->TransformPrimal(values);
            });

        // Averaged per material region: continuous inside a region, free to jump between.
        std::vector<std::unique_ptr<mfem::ParGridFunction>> smoothed(static_cast<std::size_t>(M));
        // The loop covers all M attributes even if this process has no element of one of them: the
        // reductions inside are collective and must be entered equally often everywhere.
        for (int a = 1; a <= M; ++a)
        {
            bool present = false;
            for (int e = 0; e < NE && !present; ++e) present = mesh->GetAttribute(e) == a;
            mfem::ParGridFunction sum(&h1), count(&h1);
            sum = 0.0;
            count = 0.0;
            for (int e = 0; e < NE; ++e)
            {
                if (mesh->GetAttribute(e) != a) continue;
                auto const& vdofs = dofs[static_cast<std::size_t>(e)];
                auto const& values = projected[static_cast<std::size_t>(e)];
                for (int k = 0; k < vdofs.Size(); ++k)
                {
                    // A negative vdof encodes a dof with flipped sign as -1 - d: vdof -5 means dof
                    // 4, and its value is added with the opposite sign.
                    int const d = mfem::FiniteElementSpace::DecodeDof(vdofs[k]);
                    sum(d) += vdofs[k] >= 0 ? values(k) : -values(k);
                    count(d) += 1.0;
                }
            }
            if (mesh->GetNRanks() > 1)
            {
                // Summed over the processes sharing a dof, then handed back to each.
                mfem::GroupCommunicator& group = h1.GroupComm();
                // Sum and count have to be complete over all processes before the division. If one
                // process adds 2 and 4 to a dof and another adds 6, both end up with 12 / 3 = 4;
                // averaging the local averages 3 and 6 would give 4.5.
                group.Reduce<double>(sum.GetData(), mfem::GroupCommunicator::Sum);
                group.Bcast<double>(sum.GetData());
                group.Reduce<double>(count.GetData(), mfem::GroupCommunicator::Sum);
                group.Bcast<double>(count.GetData());
            }
            for (int d = 0; d < sum.Size(); ++d)
                if (count(d) > 0.0) sum(d) /= count(d);
            // Regions absent from this process keep a null pointer and cost no storage.
            if (present) smoothed[static_cast<std::size_t>(a - 1)] = std::make_unique<mfem::ParGridFunction>(sum);
        }

        // nu-weighted distance between the recovered and the computed flux.
        struct Scratch
        {
            // Only nu weights this estimate, so the table is built without conductivities.
            Scratch(TimeHarmonicMagneticModel const& model, int M) : table(model, M, false) {}
            AttributeCoefficientTable table;
            mfem::IsoparametricTransformation T;
            mfem::Vector Bh, R, e;
            mfem::DenseMatrix K;
        };
        int const blocks = std::min(NE, Threads::default_max_blocks);
        // One pair of error and norm per block of elements, added up in index order after the
        // loop. The threads then need no common accumulator, and the order of summation does not
        // depend on which block finishes first.
        std::vector<std::array<double, 2>> slots(static_cast<std::size_t>(std::max(blocks, 0)), {0.0, 0.0});
        Threads::for_each_block(
            NE, [&] { return std::make_unique<Scratch>(model_, M); },
            [&](Scratch& s, Threads::Range range, int c) {
                auto& slot = slots[static_cast<std::size_t>(c)];
                for (int k = range.begin; k < range.end; ++k)
                {
                    int const a = mesh->GetAttribute(k);
                    MatrixPtr nu = s.table.nuOf(a);
                    mfem::ParGridFunction const* star =
                        a >= 1 && a <= M ? smoothed[static_cast<std::size_t>(a - 1)].get() : nullptr;
                    mesh->GetElementTransformation(k, &s.T);
                    mfem::IntegrationRule const& rule = mfem::IntRules.Get(s.T.GetGeometryType(), 2 * p + 2);
                    for (int i = 0; i < rule.GetNPoints(); ++i)
                    {
                        mfem::IntegrationPoint const& ip = rule.IntPoint(i);
                        // The point must be set before the curl, the weight and nu are evaluated,
                        // since all of them read it from the transformation.
                        s.T.SetIntPoint(&ip);
                        FastFieldEvaluation::curl_or_mfem(*part, s.T, s.Bh);
                        if (star)
                            star->GetVectorValue(s.T, ip, s.R);
                        else
                            s.R = s.Bh;
                        s.e = s.R;
                        s.e -= s.Bh;
                        double const w = ip.weight * s.T.Weight();
                        if (nu)
                        {
                            evalMatrix(nu, s.K, s.T, ip);
                            slot[0] += w * quadratic(s.e, s.K, s.e);
                            slot[1] += w * quadratic(s.Bh, s.K, s.Bh);
                        }
                        else
                        {
                            // An element without a reluctivity counts with unit weight, the same
                            // fallback as in the energy integral of computeResidualTerms.
                            slot[0] += w * dot3(s.e, s.e);
                            slot[1] += w * dot3(s.Bh, s.Bh);
                        }
                    }
                }
            });
        for (auto const& slot : slots)
        {
            sums[0] += slot[0];
            sums[1] += slot[1];
        }
    }
    // The squares are summed over the processes before the roots are taken; roots of local sums
    // could not be combined by adding.
    Parallel::AllReduce(sums, 2);
    double const norm = std::sqrt(sums[1]);
    return norm > 0.0 ? std::sqrt(sums[0]) / norm : 0.0;
}

namespace {

// The neighbour's side of a shared face: its element-averaged nu and sigma.
struct NeighbourData
{
    // One scalar in place of the neighbour's tensor, so H on that side is simply nu times B.
    double nu;
    // Zero means that the neighbour carries no eddy current, either for lack of conductivity or
    // because it is suppressed there.
    double sigma;
};

struct FaceScratch
{
    // K1 and K2 hold nu and sigma in turn, so a value needed later has to be copied out before the
    // next evaluation.
    mfem::DenseMatrix curlShape, vShape, K1, K2;
    mfem::Vector n, B1, B2, H1, H2, A1, A2, S1, S2, dofs1, dofs2, diff, cross;
};

// The curl of an element's field at the transformation's point, from its dofs.
void curlOfDofs(mfem::FiniteElement const& fe, mfem::ElementTransformation& T, mfem::Vector const& dofs,
                mfem::DenseMatrix& shape, mfem::Vector& curl)
{
    // Rows are dofs and columns are curl components, so the transposed product with the dofs gives
    // the curl. T must already be set to the point.
    shape.SetSize(fe.GetDof(), fe.GetCurlDim());
    fe.CalcPhysCurlShape(T, shape);
    curl.SetSize(shape.Width());
    shape.MultTranspose(dofs, curl);
}

// An element's field itself at the transformation's point, from its dofs.
void vectorOfDofs(mfem::FiniteElement const& fe, mfem::ElementTransformation& T, mfem::Vector const& dofs, int dim,
                  mfem::DenseMatrix& shape, mfem::Vector& value)
{
    shape.SetSize(fe.GetDof(), dim);
    fe.CalcPhysVShape(T, shape);
    value.SetSize(dim);
    shape.MultTranspose(dofs, value);
}

// The face term of one face: the jumps of tangential H, normal B and normal eddy current.
double faceTerm(mfem::FaceElementTransformations& Tr, mfem::FiniteElement const& fe1, mfem::FiniteElement const& fe2,
                mfem::Vector const (&values1)[2], mfem::Vector const (&values2)[2], MatrixPtr const& nu1,
                MatrixPtr const& nu2, MatrixPtr const& sigma1, MatrixPtr const& sigma2,
                std::optional<NeighbourData> const& neighbour, double omega, int p, FaceScratch& s)
{
    // Side 2 comes in one of two forms. For an interior face nu2 and sigma2 are evaluated at each
    // point; for a face shared between processes they are null and the averages in neighbour
    // replace them.
    mfem::IntegrationRule const& rule = mfem::IntRules.Get(Tr.GetGeometryType(), 2 * p + 1);
    // The normal current term is needed as soon as one side conducts; the other side then counts
    // as carrying no current.
    bool const eddy = sigma1 || (neighbour ? neighbour->sigma != 0.0 : static_cast<bool>(sigma2));
    int const dim = Tr.GetSpaceDim();
    double st = 0.0, sn = 0.0, se = 0.0, snu = 0.0, area = 0.0;
    s.n.SetSize(dim);
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(q);
        // Sets the point on the face and its images in both elements, on which all evaluations
        // below rely.
        Tr.SetAllIntPoints(&ip);
        if (dim == 1)
            s.n(0) = 1.0;
        else
            mfem::CalcOrtho(Tr.Jacobian(), s.n);
        // CalcOrtho returns a normal whose length is the surface element, so J serves both to
        // normalise it and to scale the quadrature weight.
        double const J = s.n.Norml2();
        // A point where the face is degenerate has no direction to normalise and no area to add.
        if (J * J == 0.0) continue;
        s.n /= J;
        double const K = J * ip.weight;
        mfem::ElementTransformation& T1 = *Tr.Elem1;
        mfem::ElementTransformation& T2 = *Tr.Elem2;
        mfem::IntegrationPoint const& ip1 = Tr.GetElement1IntPoint();
        mfem::IntegrationPoint const& ip2 = Tr.GetElement2IntPoint();
        evalMatrix(nu1, s.K1, T1, ip1);
        // Saved now because K1 is overwritten in the loop over the parts.
        double const nu1Scalar = s.K1(0, 0);
        double nu2Scalar = 0.0;
        if (!neighbour)
        {
            evalMatrix(nu2, s.K2, T2, ip2);
            nu2Scalar = s.K2(0, 0);
        }
        for (int part = 0; part < 2; ++part)
        {
            curlOfDofs(fe1, T1, values1[part], s.curlShape, s.B1);
            curlOfDofs(fe2, T2, values2[part], s.curlShape, s.B2);
            // Evaluated again for each part: in a conductor the previous part left sigma in K1.
            evalMatrix(nu1, s.K1, T1, ip1);
            matVec(s.K1, s.B1, s.H1);
            if (neighbour)
            {
                s.H2 = s.B2;
                s.H2 *= neighbour->nu;
            }
            else
            {
                evalMatrix(nu2, s.K2, T2, ip2);
                matVec(s.K2, s.B2, s.H2);
            }
            // |n x (H1 - H2)|^2 and (n . (B1 - B2))^2 over three components.
            double h[3] = {0.0, 0.0, 0.0}, b[3] = {0.0, 0.0, 0.0}, nn[3] = {0.0, 0.0, 0.0};
            for (int i = 0; i < std::min(3, s.H1.Size()); ++i) h[i] = s.H1(i) - s.H2(i);
            for (int i = 0; i < std::min(3, s.B1.Size()); ++i) b[i] = s.B1(i) - s.B2(i);
            for (int i = 0; i < std::min(3, dim); ++i) nn[i] = s.n(i);
            // The cross product keeps only the tangential jump. With n = (0, 0, 1) and a jump of H
            // of (3, 4, 5) it is (-4, 3, 0), so 25 enters the sum and the normal component 5 does
            // not.
            double const c0 = nn[1] * h[2] - nn[2] * h[1], c1 = nn[2] * h[0] - nn[0] * h[2],
                         c2 = nn[0] * h[1] - nn[1] * h[0];
            st += K * (c0 * c0 + c1 * c1 + c2 * c2);
            double const bn = nn[0] * b[0] + nn[1] * b[1] + nn[2] * b[2];
            sn += K * bn * bn;
            if (eddy)
            {
                double s1[3] = {0.0, 0.0, 0.0}, s2[3] = {0.0, 0.0, 0.0};
                if (sigma1)
                {
                    vectorOfDofs(fe1, T1, values1[part], dim, s.vShape, s.A1);
                    evalMatrix(sigma1, s.K1, T1, ip1);
                    matVec(s.K1, s.A1, s.S1);
                    for (int i = 0; i < std::min(3, dim); ++i) s1[i] = s.S1(i);
                }
                bool const second = neighbour ? neighbour->sigma != 0.0 : static_cast<bool>(sigma2);
                if (second)
                {
                    vectorOfDofs(fe2, T2, values2[part], dim, s.vShape, s.A2);
                    if (neighbour)
                    {
                        s.S2 = s.A2;
                        s.S2 *= neighbour->sigma;
                    }
                    else
                    {
                        evalMatrix(sigma2, s.K2, T2, ip2);
                        matVec(s.K2, s.A2, s.S2);
                    }
                    for (int i = 0; i < std::min(3, dim); ++i) s2[i] = s.S2(i);
                }
                // The jump of n . (omega sigma A). The factor i of the eddy current is dropped
                // because only the squares of both parts are summed.
                double const jn = omega * (nn[0] * (s1[0] - s2[0]) + nn[1] * (s1[1] - s2[1]) + nn[2] * (s1[2] - s2[2]));
                se += K * jn * jn;
            }
        }
        double const L = neighbour ? neighbour->nu : nu2Scalar;
        // The mean of the two sides' nu, summed without quadrature weights and later divided by
        // the number of points.
        snu += 0.5 * (L + nu1Scalar);
        area += K;
    }
    if (area <= 0.0) return 0.0;
    double const hF = std::sqrt(area);
    double const nuMean = snu / rule.GetNPoints();
    double const iota = nuMean > 0.0 ? 1.0 / nuMean : 0.0;
    // hF is the root of the face area. For an area of 4, hF = 2; with a mean nu of 0.5, iota = 2,
    // and st = sn = se = 1 gives 2 * (2 + 0.5) + 2 * 8 = 21. The current jump carries hF cubed
    // because a current density is one derivative away from H.
    return hF * (iota * st + nuMean * sn) + iota * hF * hF * hF * se;
}

} // namespace

// Works in four stages: interior faces, faces shared with other processes, element residuals and
// the energy integral. F receives the full face term on both sides of a face, so a sum over F
// counts each face twice. The call communicates with the other processes and must be made on all
// of them.
double TimeHarmonicMagneticRefinement::computeResidualTerms(mfem::Vector& F, mfem::Vector& E, bool complete) const
{
    PerformanceTracker timer("TimeHarmonicMagneticRefinement::computeResidualTerms");
    // Emptied before the early return, so vectors reused by the caller do not keep old values when
    // there is nothing to compute.
    F.SetSize(0);
    E.SetSize(0);
    if (model_.getFormulation() != Formulation::A || !model_.hasVectorPotential()) return 0.0;
    auto& space = const_cast<FeSpaceHCurl&>(model_.getFeSpace());
    mfem::ParMesh* mesh = space.GetParMesh();
    int const NE = mesh->GetNE();
    F.SetSize(NE);
    E.SetSize(NE);
    F = 0.0;
    E = 0.0;
    double const omega = twoPi * model_.getFrequency();
    int const M = globalMaxAttribute(*mesh);
    int const p = largestOrder(space);
    auto suppression = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(mesh);
    // The cast is needed because exchanging face-neighbour data is non-const in MFEM; it fills a
    // receive buffer and leaves the local dofs as they are.
    auto& potential = const_cast<mfem::ParComplexGridFunction&>(model_.getMagneticVectorPotential().getGridFunction());
    mfem::ParGridFunction* parts[2] = {&potential.real(), &potential.imag()};
    // At zero frequency no conductivity is loaded, so every eddy current term below drops out.
    AttributeCoefficientTable table(model_, M, omega > 0.0);
    auto suppressed = [&](int e) { return static_cast<int>((*suppression.gf)(e)) == 1; };
    // A suppressed element is treated as having no conductivity, whatever its material says.
    auto sigmaOf = [&](int e) -> MatrixPtr { return suppressed(e) ? nullptr : table.sigmaOf(mesh->GetAttribute(e)); };

    // Interior faces: one term per face, added to both elements after the loop.
    int const NF = mesh->GetNumFaces();
    // Terms are first stored per face: two faces of one element may be handled by different
    // threads, and adding straight into F would let them collide.
    std::vector<double> faceTerms(static_cast<std::size_t>(NF), 0.0);
    std::vector<std::array<int, 2>> faceElements(static_cast<std::size_t>(NF), {-1, -1});
    struct InteriorScratch
    {
        FaceScratch face;
        mfem::FaceElementTransformations Tr;
        mfem::IsoparametricTransformation T1, T2;
        mfem::Vector values1[2], values2[2];
    };
    Threads::blocked_for(
        NF, [] { return std::make_unique<InteriorScratch>(); },
        [&](InteriorScratch& s, int f) {
            int e1 = -1, e2 = -1;
            mesh->GetFaceElements(f, &e1, &e2);
            // Faces with only one local element stop here. Those on the outer boundary add
            // nothing; those shared with another process follow in their own loop.
            if (e1 < 0 || e2 < 0) return;
            MatrixPtr nu1 = table.nuOf(mesh->GetAttribute(e1));
            MatrixPtr nu2 = table.nuOf(mesh->GetAttribute(e2));
            // A face needs nu on both sides. Unlike the energy integral, the jumps have no unit
            // fallback.
            if (!nu1 || !nu2) return;
            mesh->GetFaceElementTransformations(f, s.Tr, s.T1, s.T2);
            if (s.Tr.Elem2No < 0) return;
            for (int part = 0; part < 2; ++part)
            {
                getElementDofValues(*parts[part], e1, s.values1[part]);
                getElementDofValues(*parts[part], e2, s.values2[part]);
            }
            faceTerms[static_cast<std::size_t>(f)] =
                faceTerm(s.Tr, *space.GetFE(e1), *space.GetFE(e2), s.values1, s.values2, nu1, nu2, sigmaOf(e1),
                         sigmaOf(e2), std::nullopt, omega, p, s.face);
            // Recorded only once the term is computed, so the initial -1 marks the faces that were
            // skipped.
            faceElements[static_cast<std::size_t>(f)] = {e1, e2};
        });
    for (int f = 0; f < NF; ++f)
    {
        auto const [e1, e2] = faceElements[static_cast<std::size_t>(f)];
        if (e1 < 0) continue;
        // Both elements get the whole term: a term of 3 adds 6 to the sum of F, which
        // relativeIndicator halves again.
        F(e1) += faceTerms[static_cast<std::size_t>(f)];
        F(e2) += faceTerms[static_cast<std::size_t>(f)];
    }

    // Shared faces: the neighbour's nu and sigma travel as one element average each.
    if (mesh->GetNRanks() > 1)
    {
        // The mesh comes first, since the exchange of the fields and the shared face
        // transformations build on its neighbour data. These calls are collective, so they stand
        // outside any test on local elements.
        mesh->ExchangeFaceNbrData();
        for (auto* part : parts) part->ExchangeFaceNbrData();
        Common::FaceNeighbourScalar nuAverage(*mesh), sigmaAverage(*mesh);
        for (int e = 0; e < NE; ++e)
        {
            MatrixPtr nu = table.nuOf(mesh->GetAttribute(e));
            nuAverage.set(e, nu ? Common::elementAverageScalar(const_cast<mfem::MatrixCoefficient&>(*nu), space, e, p)
                                : 0.0);
            // Sent as 0 for suppressed elements too. The receiving process could not tell this
            // from the attribute alone.
            MatrixPtr sigma = suppressed(e) ? nullptr : table.sigmaOf(mesh->GetAttribute(e));
            sigmaAverage.set(
                e, sigma ? Common::elementAverageScalar(const_cast<mfem::MatrixCoefficient&>(*sigma), space, e, p) : 0.0);
        }
        // All local averages must be set before the exchange, and neighbour values are read only
        // after it.
        nuAverage.exchange();
        sigmaAverage.exchange();
        FaceScratch scratch;
        mfem::Vector values1[2], values2[2];
        for (int sf = 0; sf < mesh->GetNSharedFaces(); ++sf)
        {
            mfem::FaceElementTransformations* Tr = mesh->GetSharedFaceTransformations(sf);
            if (!Tr) continue;
            int const e1 = Tr->Elem1No;
            // Elem2No counts on from the local elements: with NE = 100, Elem2No = 107 is neighbour
            // 7. The averages and getElementDofValues take the unshifted index.
            int const neighbour = Tr->Elem2No - NE;
            int const a2 = mesh->face_nbr_elements[neighbour]->GetAttribute();
            MatrixPtr nu1 = table.nuOf(mesh->GetAttribute(e1));
            // The table can answer for the neighbour's attribute because it spans the attributes
            // of all processes.
            if (!nu1 || !table.nuOf(a2)) continue;
            NeighbourData const data{nuAverage.get(Tr->Elem2No), sigmaAverage.get(Tr->Elem2No)};
            for (int part = 0; part < 2; ++part)
            {
                getElementDofValues(*parts[part], e1, values1[part]);
                getElementDofValues(*parts[part], Tr->Elem2No, values2[part]);
            }
            // Only the local element is credited; the process on the other side adds its own term
            // to its own element. Halving the global sum of F thus treats shared and interior
            // faces alike.
            F(e1) += faceTerm(*Tr, *space.GetFE(e1), *space.GetFaceNbrFE(neighbour), values1, values2, nu1, nullptr,
                              sigmaOf(e1), nullptr, data, omega, p, scratch);
        }
    }

    // Element residuals J - i omega sigma A of the current balance.
    struct SourceEntry
    {
        std::shared_ptr<mfem::VectorCoefficient const> real, imag;
        std::vector<int> attributes;
    };
    std::vector<SourceEntry> sources;
    // With complete unset the list stays empty, and the residual consists of the eddy current
    // alone.
    if (complete)
        for (auto const& source : model_.getSources())
        {
            auto const& attributes = source.marker.getAssociatedAttributes();
            sources.push_back({source.real, source.imag, std::vector<int>(attributes.begin(), attributes.end())});
        }
    std::vector<double> residuals(static_cast<std::size_t>(NE), 0.0);
    struct ElementScratch
    {
        mfem::IsoparametricTransformation T;
        mfem::DenseMatrix K;
        mfem::Vector Ar, Ai, Rr, Ri, tmp, J;
    };
    auto residualOf = [&](ElementScratch& s, int k) {
        MatrixPtr sigma = sigmaOf(k);
        int const a = mesh->GetAttribute(k);
        std::vector<SourceEntry const*> here;
        for (auto const& source : sources)
            if (std::ranges::find(source.attributes, a) != source.attributes.end()) here.push_back(&source);
        // Without conductivity and source there is no current to balance, and the residual stays
        // 0.
        if (!sigma && here.empty()) return;
        mesh->GetElementTransformation(k, &s.T);
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(s.T.GetGeometryType(), 2 * p + 2);
        double r = 0.0;
        for (int i = 0; i < rule.GetNPoints(); ++i)
        {
            mfem::IntegrationPoint const& ip = rule.IntPoint(i);
            s.T.SetIntPoint(&ip);
            s.Rr.SetSize(3);
            s.Ri.SetSize(3);
            s.Rr = 0.0;
            s.Ri = 0.0;
            if (sigma)
            {
                evalMatrix(sigma, s.K, s.T, ip);
                parts[0]->GetVectorValue(s.T, ip, s.Ar);
                parts[1]->GetVectorValue(s.T, ip, s.Ai);
                matVec(s.K, s.Ai, s.tmp);
                // From -i omega sigma (Ar + i Ai): the real part gains omega sigma Ai and the
                // imaginary part loses omega sigma Ar. With omega = 10, sigma = 2, Ar = 1 and Ai =
                // 3 this adds 60 and -20.
                for (int c = 0; c < std::min(3, s.tmp.Size()); ++c) s.Rr(c) += omega * s.tmp(c);
                matVec(s.K, s.Ar, s.tmp);
                for (int c = 0; c < std::min(3, s.tmp.Size()); ++c) s.Ri(c) -= omega * s.tmp(c);
            }
            for (auto const* source : here)
            {
                const_cast<mfem::VectorCoefficient&>(*source->real).Eval(s.J, s.T, ip);
                // Several sources on one attribute add up.
                for (int c = 0; c < std::min(3, s.J.Size()); ++c) s.Rr(c) += s.J(c);
                const_cast<mfem::VectorCoefficient&>(*source->imag).Eval(s.J, s.T, ip);
                for (int c = 0; c < std::min(3, s.J.Size()); ++c) s.Ri(c) += s.J(c);
            }
            r += ip.weight * s.T.Weight() * (dot3(s.Rr, s.Rr) + dot3(s.Ri, s.Ri));
        }
        residuals[static_cast<std::size_t>(k)] = r;
    };
    // With sources the elements run one after another on a single scratch, so the source
    // coefficients are not evaluated concurrently.
    if (sources.empty())
        Threads::blocked_for(NE, [] { return std::make_unique<ElementScratch>(); }, residualOf);
    else
    {
        ElementScratch scratch;
        for (int k = 0; k < NE; ++k) residualOf(scratch, k);
    }
    {
        mfem::IsoparametricTransformation T;
        mfem::DenseMatrix K;
        for (int k = 0; k < NE; ++k)
        {
            double const r = residuals[static_cast<std::size_t>(k)];
            if (!(r > 0.0)) continue;
            MatrixPtr nu = table.nuOf(mesh->GetAttribute(k));
            double nuK = 1.0;
            if (nu)
            {
                mesh->GetElementTransformation(k, &T);
                // nu is sampled at the first integration point and its first diagonal entry stands
                // for the whole element. An element without nu uses 1.
                mfem::IntegrationPoint const& ip = mfem::IntRules.Get(T.GetGeometryType(), 2 * p + 2).IntPoint(0);
                T.SetIntPoint(&ip);
                evalMatrix(nu, K, T, ip);
                nuK = K(0, 0);
            }
            double const h = mesh->GetElementSize(k, 0);
            // The squared residual is scaled by h squared over nu: r = 8, h = 0.5 and nu = 4 give
            // 8 * 0.25 / 4 = 0.5. A nu that is not positive removes the term.
            E(k) += r * h * h * (nuK > 0.0 ? 1.0 / nuK : 0.0);
        }
    }

    // The magnetic energy integral of B . nu B.
    struct EnergyScratch
    {
        explicit EnergyScratch(TimeHarmonicMagneticModel const&) {}
        mfem::IsoparametricTransformation T;
        mfem::DenseMatrix K;
        mfem::Vector B;
    };
    int const blocks = std::min(NE, Threads::default_max_blocks);
    std::vector<double> slots(static_cast<std::size_t>(std::max(blocks, 0)), 0.0);
    Threads::for_each_block(
        NE, [&] { return std::make_unique<EnergyScratch>(model_); },
        [&](EnergyScratch& s, Threads::Range range, int c) {
            for (int k = range.begin; k < range.end; ++k)
            {
                MatrixPtr nu = table.nuOf(mesh->GetAttribute(k));
                mesh->GetElementTransformation(k, &s.T);
                mfem::IntegrationRule const& rule = mfem::IntRules.Get(s.T.GetGeometryType(), 2 * p + 2);
                for (int i = 0; i < rule.GetNPoints(); ++i)
                {
                    mfem::IntegrationPoint const& ip = rule.IntPoint(i);
                    s.T.SetIntPoint(&ip);
                    double const w = ip.weight * s.T.Weight();
                    // Real and imaginary parts go into the same slot, giving the energy of the
                    // complex field without a factor of one half.
                    for (auto* part : parts)
                    {
                        FastFieldEvaluation::curl_or_mfem(*part, s.T, s.B);
                        if (nu)
                        {
                            evalMatrix(nu, s.K, s.T, ip);
                            slots[static_cast<std::size_t>(c)] += w * quadratic(s.B, s.K, s.B);
                        }
                        else
                            slots[static_cast<std::size_t>(c)] += w * dot3(s.B, s.B);
                    }
                }
            }
        });
    double W = 0.0;
    for (double slot : slots) W += slot;
    return W;
}

// Adds the element terms onto the face terms in place, with source currents left out. Face terms
// are not halved here, so these values sum to more than the squared numerator of relativeIndicator
// whenever there are jumps. The returned energy is local; a relative error needs it summed over
// the processes.
double TimeHarmonicMagneticRefinement::computeElementErrorsSquared(mfem::Vector& errors) const
{
    mfem::Vector elements;
    double const W = computeResidualTerms(errors, elements, false);
    if (errors.Size() == elements.Size()) errors += elements;
    return W;
}

// Combines the local sums as half the face terms plus the element terms and divides by the energy
// after the reduction. With F summing to 6, E to 1 and an energy of 16, the result is sqrt(4) /
// sqrt(16) = 0.5. A zero energy gives 0.
double TimeHarmonicMagneticRefinement::relativeIndicator(bool complete) const
{
    mfem::Vector F, E;
    double sums[2] = {0.0, 0.0};
    sums[1] = computeResidualTerms(F, E, complete);
    // Empty vectors count as 0, so a process without elements still joins the reduction below.
    sums[0] = (F.Size() ? 0.5 * F.Sum() : 0.0) + (E.Size() ? E.Sum() : 0.0);
    Parallel::AllReduce(sums, 2);
    double const denominator = std::sqrt(sums[1]);
    return denominator > 0.0 ? std::sqrt(sums[0]) / denominator : 0.0;
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
