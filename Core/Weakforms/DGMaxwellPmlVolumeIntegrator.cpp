/*
 * Builds the volume term of one absorbing-layer direction, either as a dense matrix per element or
 * as an operator applied from stored point data. The constructor fixes the normal, decay rate and
 * drive velocity that both forms read. For the matrix-free form, assemblePA must run first: it
 * evaluates the coefficients and geometry into pa_data_ and sets the element count, sizes and 1-D
 * tables. AddMultPA then splits the twelve-component vector into field and auxiliary halves, hands
 * them to addMultTwoInput and adds the results back. That method picks a kernel by size, and the
 * kernel computes the auxiliary rate before the field rate.
 */
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vornel::Core::WeakForms {

DGMaxwellPmlVolumeIntegrator::DGMaxwellPmlVolumeIntegrator(std::array<double, 3> n,
                                                           std::shared_ptr<mfem::Coefficient> decay_rate,
                                                           std::shared_ptr<mfem::VectorCoefficient> drive_velocity)
    : normal_(n), decay_rate_(std::move(decay_rate)), drive_velocity_(std::move(drive_velocity))
{
    // The checks read the members because the parameters have already been moved from and are
    // empty by now.
    if (!decay_rate_) throw std::invalid_argument("DGMaxwellPmlVolumeIntegrator: the decay rate is null.");
    if (!drive_velocity_) throw std::invalid_argument("DGMaxwellPmlVolumeIntegrator: the drive velocity is null.");
    // Both paths read three velocity components at every point.
    if (drive_velocity_->GetVDim() != 3)
        throw std::invalid_argument("DGMaxwellPmlVolumeIntegrator: the drive velocity has " +
                                    std::to_string(drive_velocity_->GetVDim()) + " components, 3 are needed.");
}

DGMaxwellPmlVolumeIntegrator::~DGMaxwellPmlVolumeIntegrator() = default;

mfem::IntegrationRule const& DGMaxwellPmlVolumeIntegrator::defaultRule(mfem::FiniteElement const& el,
                                                                       mfem::ElementTransformation& T)
{
    // Adds the orders of the trial gradient, the map and the test function. A trilinear hexahedral
    // map with order 3 elements gives 4 + 1 + 3 = 8, which the Gauss rule meets with five points
    // per direction, so the kernel for sizes (4, 5) is chosen.
    int const order = T.OrderGrad(&el) + T.Order() + el.GetOrder();
    return mfem::IntRules.Get(el.GetGeomType(), order);
}

void DGMaxwellPmlVolumeIntegrator::AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                         mfem::DenseMatrix& mat)
{
    int const nd = el.GetDof();
    int const dim = el.GetDim();
    // Dofs are grouped by component: entry (row * nd + i, column * nd + j) couples test function i
    // of one component to trial function j of another. Components 0 to 2 are E, 3 to 5 H, 6 to 8
    // psiE and 9 to 11 psiH.
    mat.SetSize(12 * nd);
    mat = 0.0;
    shape_.SetSize(nd);
    dshape_.SetSize(nd, dim);
    mfem::Vector vel(dim);

    // (row, column, component of n, sign): the cross products n x psiH (E rows) and -n x psiE
    // (H rows).
    struct Cross
    {
        int row, column, component;
        bool negative;
    };
    // For example, the x part of n x psiH is n_y psiH_z - n_z psiH_y, which gives the first two
    // entries: column 11 with n_y and a plus sign, column 10 with n_z and a minus sign.
    static constexpr Cross cross[12] = {
        {0, 10, 2, true}, {0, 11, 1, false}, {1, 9, 2, false}, {1, 11, 0, true}, {2, 9, 1, true}, {2, 10, 0, false},
        {3, 7, 2, false}, {3, 8, 1, true},   {4, 6, 2, true},  {4, 8, 0, false}, {5, 6, 1, false}, {5, 7, 0, true},
    };

    // The twenty-four blocks take five sums between them: n_x, n_y and n_z times the mass
    // (each cross block is one of these with a sign), the advection and the decay. The sums
    // are gathered once and copied into their blocks; a sign changes no rounding, so each
    // block holds exactly what summing it on its own gives, for a fifth of the work.
    mfem::IntegrationRule const& rule = IntRule ? *IntRule : defaultRule(el, T);
    mfem::Vector advection(nd);
    sums_.SetSize(nd, 5 * nd);
    sums_ = 0.0;
    // Returns column j of one of the five nd by nd sums, which lie side by side in column-major
    // storage. With nd = 8, sum 3 and j = 2 start at (24 + 2) * 8 = 208.
    auto sum = [&](int which, int j) { return sums_.GetData() + static_cast<std::size_t>(which * nd + j) * nd; };
    for (int p = 0; p < rule.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule.IntPoint(p);
        T.SetIntPoint(&ip);
        el.CalcPhysShape(T, shape_);
        el.CalcPhysDShape(T, dshape_);
        double const W = T.Weight();
        double const sigma = decay_rate_->Eval(T, ip);
        drive_velocity_->Eval(vel, T, ip);
        // The quadrature weight and the Jacobian weight go into the velocity here, so the
        // advection vector is already weighted and the drift sum below must not multiply by them
        // again.
        vel *= ip.weight * W;
        // The decay carries its minus sign from here on, which is why its blocks are later copied
        // without negation.
        double const s_q = -ip.weight * W * sigma;
        double const mw = ip.weight * W;
        dshape_.Mult(vel, advection); // vel . grad phi_j

        double const* const phi = shape_.GetData();
        for (int j = 0; j < nd; ++j)
        {
            double* const mass[3] = {sum(0, j), sum(1, j), sum(2, j)};
            double* const drift = sum(3, j);
            double* const decay = sum(4, j);
            double const aj = advection(j);
            for (int i = 0; i < nd; ++i)
            {
                double const m = mw * phi[i] * phi[j];
                for (int d = 0; d < 3; ++d) mass[d][i] += normal_[d] * m;
                // The derivative sits on the trial function j and the test function i stays
                // undifferentiated, so this sum is not symmetric in i and j.
                drift[i] += phi[i] * aj;
                decay[i] += s_q * phi[i] * phi[j];
            }
        }
    }
    // Blocks are assigned, not added. That works because the cross, drift and decay blocks occupy
    // different places in the matrix and each is copied at most once.
    auto copy = [&](int which, int row, int column, bool negate) {
        for (int j = 0; j < nd; ++j)
        {
            double const* const from = sum(which, j);
            for (int i = 0; i < nd; ++i) mat(row * nd + i, column * nd + j) = negate ? -from[i] : from[i];
        }
    };
    // Blocks whose normal component is exactly zero keep the zeros set at the start. For n = (0,
    // 0, 1), four of the twelve cross blocks are copied.
    for (Cross const& c : cross)
        if (normal_[static_cast<std::size_t>(c.component)] != 0.0) copy(c.component, c.row, c.column, c.negative);
    // Each auxiliary component is driven by the field component of the same index: psiE (rows 6 to
    // 8) by E and psiH (rows 9 to 11) by H.
    for (int c = 0; c < 3; ++c)
    {
        copy(3, 6 + c, c, false);
        copy(3, 9 + c, 3 + c, false);
    }
    for (int k = 6; k < 12; ++k) copy(4, k, k, false);
}

void DGMaxwellPmlVolumeIntegrator::AssemblePA(mfem::FiniteElementSpace const& fes)
{
    // Listing the elements in mesh order puts the data of element e in block e, which is the order
    // AddMultPA assumes for its vectors.
    mfem::Array<int> all(fes.GetMesh()->GetNE());
    for (int e = 0; e < all.Size(); ++e) all[e] = e;
    assemblePA(fes, all);
}

void DGMaxwellPmlVolumeIntegrator::assemblePA(mfem::FiniteElementSpace const& fes, mfem::Array<int> const& elements)
{
    mfem::Mesh* mesh = fes.GetMesh();
    ne_ = elements.Size();
    // The tables stay null in this branch, but the sizes still matter: addMultTwoInput selects its
    // kernel before it looks at the element count, and an unlisted pair aborts even when there is
    // nothing to do.
    if (ne_ == 0)
    {
        // Nothing to store; the sizes stay those of the space's order for the dispatch.
        mfem::FiniteElement const* fe = fes.FEColl()->FiniteElementForGeometry(mfem::Geometry::CUBE);
        ir_ = IntRule;
        maps_ = nullptr;
        d1d_ = fe ? fe->GetOrder() + 1 : 0;
        // Takes the point count per direction from a tensor rule with equal counts, so 125 points
        // give 5. Rounding matters because a cube root that lands just below an integer would
        // otherwise truncate to one less.
        q1d_ = ir_ ? static_cast<int>(std::lround(std::cbrt(ir_->GetNPoints()))) : d1d_ + 1;
        pa_data_.SetSize(0);
        return;
    }
    // The first listed element supplies the rule and the tables for the whole list, so the listed
    // elements must share its geometry and order.
    mfem::FiniteElement const& el = *fes.GetFE(elements[0]);
    ir_ = IntRule ? IntRule : &defaultRule(el, *mesh->GetElementTransformation(elements[0]));
    // In tensor mode ndof and nqpt count one direction, so an order 2 element gives d1d_ = 3
    // rather than 27. The tables belong to the finite element and the pointer is not owned here,
    // so the space's elements must outlive this use.
    maps_ = &el.GetDofToQuad(*ir_, mfem::DofToQuad::TENSOR);
    d1d_ = maps_->ndof;
    q1d_ = maps_->nqpt;

    int const nq = ir_->GetNPoints();
    pa_data_.SetSize(5 * nq * ne_, mfem::Device::GetDeviceMemoryType());
    // The fill runs on the host, where the coefficients and the mesh transformation are evaluated;
    // the apply asks for the data through Read().
    double* data = pa_data_.HostWrite();
    mfem::Vector v(3);
    for (int e = 0; e < ne_; ++e)
    {
        mfem::ElementTransformation& T = *mesh->GetElementTransformation(elements[e]);
        for (int q = 0; q < nq; ++q)
        {
            mfem::IntegrationPoint const& ip = ir_->IntPoint(q);
            // The point must be set before the weight and Jacobian are read, since the
            // transformation evaluates them at its current point.
            T.SetIntPoint(&ip);
            double const W = ip.weight * T.Weight();
            mfem::DenseMatrix const& J = T.Jacobian();
            drive_velocity_->Eval(v, T, ip);
            double const sigma = decay_rate_->Eval(T, ip);
            // Row r of adj(J) v: v against the cofactors of column r of J.
            auto cof = [&](int r, int c) {
                // Cyclic indices build the cofactor sign in, so no separate (-1)^(r + c) is
                // needed. For r = 0, c = 1 this gives J(1,2) J(2,0) - J(1,0) J(2,2), the negated
                // minor.
                int const r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
                return J(r1, c1) * J(r2, c2) - J(r1, c2) * J(r2, c1);
            };
            // Within an element the five values are stored nq apart, so value k of point q sits at
            // k * nq + q. The kernels read with the same stride.
            double* block = data + 5 * nq * e + q;
            block[0] = W;
            block[nq] = W * sigma;
            // The reference-space velocity is J^-1 v, and its product with the determinant is
            // adj(J) v. The determinant thus cancels, and these three slots take the bare
            // quadrature weight instead of W.
            for (int r = 0; r < 3; ++r)
                block[(2 + r) * nq] = ip.weight * (cof(0, r) * v(0) + cof(1, r) * v(1) + cof(2, r) * v(2));
        }
    }
}

void DGMaxwellPmlVolumeIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    int const nd = d1d_ * d1d_ * d1d_;
    // The vectors must be element-local, with nodes fastest, then twelve components, then
    // elements, and must cover the ne_ elements in the order they were assembled.
    int const n = 6 * nd * ne_;
    mfem::MemoryType const mt = mfem::Device::GetDeviceMemoryType();
    mfem::Vector x1(n, mt), x2(n, mt), y1(n, mt), y2(n, mt);
    // The two-input apply adds to its outputs, so these temporaries have to start from zero.
    y1 = 0.0;
    y2 = 0.0;
    {
        auto const* X = x.Read();
        auto* X1 = x1.Write();
        auto* X2 = x2.Write();
        // One flat loop covers elements and nodes. With nd = 8, index 10 is node 2 of element 1;
        // for c = 3 it reads entry 122 for the field half and 170 for the auxiliary half, and
        // writes entry 74 of both.
        mfem::forall(ne_ * nd, [=] MFEM_HOST_DEVICE(int index) {
            int const e = index / nd, i = index % nd;
            for (int c = 0; c < 6; ++c)
            {
                X1[(6 * e + c) * nd + i] = X[(12 * e + c) * nd + i];
                X2[(6 * e + c) * nd + i] = X[(12 * e + 6 + c) * nd + i];
            }
        });
    }
    addMultTwoInput(x1, x2, y1, y2);
    auto const* Y1 = y1.Read();
    auto const* Y2 = y2.Read();
    auto* Y = y.ReadWrite();
    mfem::forall(ne_ * nd, [=] MFEM_HOST_DEVICE(int index) {
        int const e = index / nd, i = index % nd;
        for (int c = 0; c < 6; ++c)
        {
            Y[(12 * e + c) * nd + i] += Y1[(6 * e + c) * nd + i];
            Y[(12 * e + 6 + c) * nd + i] += Y2[(6 * e + c) * nd + i];
        }
    });
}

void DGMaxwellPmlVolumeIntegrator::AddMultTransposePA(mfem::Vector const&, mfem::Vector&) const
{
    MFEM_ABORT("DGMaxwellPmlVolumeIntegrator::AddMultTransposePA is not implemented (the operator only uses Mult).");
}

} // namespace vornel::Core::WeakForms

// The fused partial-assembly apply of the PML volume operator: per element, the auxiliary
// rate (advection of the fields along the drive velocity minus the decay) and then the field
// rate (n x psi couplings), by sum factorisation with compile-time sizes.
namespace vornel::Core::WeakForms {

namespace {

// Values of one component at the points: B in every direction.
template <int D1D, int Q1D>
MFEM_HOST_DEVICE inline void pmlInterpolate(double const (&B)[Q1D][D1D], double const* u, double (&out)[Q1D * Q1D * Q1D])
{
    // Contracting one direction at a time keeps the work low. With D1D = 4 and Q1D = 5 the three
    // sweeps take 320 + 400 + 500 = 1220 products, against 125 * 64 = 8000 for the full sum.
    double a[D1D][D1D][Q1D];
    for (int dz = 0; dz < D1D; ++dz)
        for (int dy = 0; dy < D1D; ++dy)
            for (int qx = 0; qx < Q1D; ++qx)
            {
                double sum = 0.0;
                for (int dx = 0; dx < D1D; ++dx) sum += B[qx][dx] * u[dx + D1D * (dy + D1D * dz)];
                a[dz][dy][qx] = sum;
            }
    double b[D1D][Q1D][Q1D];
    for (int dz = 0; dz < D1D; ++dz)
        for (int qy = 0; qy < Q1D; ++qy)
            for (int qx = 0; qx < Q1D; ++qx)
            {
                double sum = 0.0;
                for (int dy = 0; dy < D1D; ++dy) sum += B[qy][dy] * a[dz][dy][qx];
                b[dz][qy][qx] = sum;
            }
    for (int qz = 0; qz < Q1D; ++qz)
        for (int qy = 0; qy < Q1D; ++qy)
            for (int qx = 0; qx < Q1D; ++qx)
            {
                double sum = 0.0;
                for (int dz = 0; dz < D1D; ++dz) sum += B[qz][dz] * b[dz][qy][qx];
                // The output is overwritten, so callers can reuse one point buffer for successive
                // components.
                out[qx + Q1D * (qy + Q1D * qz)] = sum;
            }
}

// Adds the projection of point values onto the test functions: Bt in every direction.
template <int D1D, int Q1D>
MFEM_HOST_DEVICE inline void pmlProject(double const (&Bt)[D1D][Q1D], double const (&acc)[Q1D * Q1D * Q1D], double* y)
{
    // The mirror of the interpolation, with x contracted first and z last. No quadrature weight is
    // applied here, so the point values must already contain it.
    double a[Q1D][Q1D][D1D];
    for (int qz = 0; qz < Q1D; ++qz)
        for (int qy = 0; qy < Q1D; ++qy)
            for (int dx = 0; dx < D1D; ++dx)
            {
                double sum = 0.0;
                for (int qx = 0; qx < Q1D; ++qx) sum += Bt[dx][qx] * acc[qx + Q1D * (qy + Q1D * qz)];
                a[qz][qy][dx] = sum;
            }
    double b[Q1D][D1D][D1D];
    for (int qz = 0; qz < Q1D; ++qz)
        for (int dy = 0; dy < D1D; ++dy)
            for (int dx = 0; dx < D1D; ++dx)
            {
                double sum = 0.0;
                for (int qy = 0; qy < Q1D; ++qy) sum += Bt[dy][qy] * a[qz][qy][dx];
                b[qz][dy][dx] = sum;
            }
    for (int dz = 0; dz < D1D; ++dz)
        for (int dy = 0; dy < D1D; ++dy)
            for (int dx = 0; dx < D1D; ++dx)
            {
                double sum = 0.0;
                for (int qz = 0; qz < Q1D; ++qz) sum += Bt[dz][qz] * b[qz][dy][dx];
                y[dx + D1D * (dy + D1D * dz)] += sum;
            }
}

// x1, x2, y1, y2: (D1D^3, 6, ne); PA: (Q1D^3, 5, ne); B, G: (Q1D, D1D); Bt: (D1D, Q1D).
template <int T_D1D, int T_Q1D>
void PAFusedPmlVolumeApply3D(int const NE, double const* x1, double const* x2, double const* B_, double const* G_,
                             double const* Bt_, double const* PA, std::array<double, 3> const n, double* y1,
                             double* y2)
{
    constexpr int D1D = T_D1D;
    constexpr int Q1D = T_Q1D;
    constexpr int ND = D1D * D1D * D1D;
    constexpr int NQ = Q1D * Q1D * Q1D;

    for (int e = 0; e < NE; ++e)
    {
        // Local copies turn the column-major tables into fixed-size arrays indexed by row and
        // column, the form the helpers take by reference.
        double B[Q1D][D1D], G[Q1D][D1D], Bt[D1D][Q1D];
        for (int q = 0; q < Q1D; ++q)
            for (int d = 0; d < D1D; ++d)
            {
                B[q][d] = B_[q + Q1D * d];
                G[q][d] = G_[q + Q1D * d];
                Bt[d][q] = Bt_[d + D1D * q];
            }
        double const* pa = PA + 5 * NQ * e;
        double const* u1 = x1 + 6 * ND * e;
        double const* u2 = x2 + 6 * ND * e;
        // Both passes share this accumulator, so the first pass must be projected before the
        // second one clears it.
        double acc[6][NQ];
        double psi[NQ];

        // Pass A: the auxiliary rate.
        for (int c = 0; c < 6; ++c)
        {
            double const* u = u1 + ND * c;
            // The x sweep keeps values in a and x derivatives in ag; the derivative is needed once
            // per direction, so values and slopes are swept together rather than in three separate
            // passes.
            double a[D1D][D1D][Q1D], ag[D1D][D1D][Q1D];
            for (int dz = 0; dz < D1D; ++dz)
                for (int dy = 0; dy < D1D; ++dy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        double sb = 0.0, sg = 0.0;
                        for (int dx = 0; dx < D1D; ++dx)
                        {
                            double const v = u[dx + D1D * (dy + D1D * dz)];
                            sb += B[qx][dx] * v;
                            sg += G[qx][dx] * v;
                        }
                        a[dz][dy][qx] = sb;
                        ag[dz][dy][qx] = sg;
                    }
            // The first letter tells what was applied in x and the second what was applied in y, b
            // for values and g for derivatives. A fourth array with both derivatives is not
            // needed, as each gradient component differentiates one direction.
            double bb[D1D][Q1D][Q1D], bg[D1D][Q1D][Q1D], gb[D1D][Q1D][Q1D];
            for (int dz = 0; dz < D1D; ++dz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        double s_bb = 0.0, s_bg = 0.0, s_gb = 0.0;
                        for (int dy = 0; dy < D1D; ++dy)
                        {
                            s_bb += B[qy][dy] * a[dz][dy][qx];
                            s_bg += G[qy][dy] * a[dz][dy][qx];
                            s_gb += B[qy][dy] * ag[dz][dy][qx];
                        }
                        bb[dz][qy][qx] = s_bb;
                        bg[dz][qy][qx] = s_bg;
                        gb[dz][qy][qx] = s_gb;
                    }
            for (int qz = 0; qz < Q1D; ++qz)
                for (int qy = 0; qy < Q1D; ++qy)
                    for (int qx = 0; qx < Q1D; ++qx)
                    {
                        double d1 = 0.0, d2 = 0.0, d3 = 0.0;
                        for (int dz = 0; dz < D1D; ++dz)
                        {
                            d1 += B[qz][dz] * gb[dz][qy][qx];
                            d2 += B[qz][dz] * bg[dz][qy][qx];
                            d3 += G[qz][dz] * bb[dz][qy][qx];
                        }
                        int const q = qx + Q1D * (qy + Q1D * qz);
                        // d1, d2 and d3 are reference derivatives along x, y and z, and slots 2 to
                        // 4 already hold the weighted adjugate times v, so their dot product is
                        // the weighted advection. Assignment, not addition, clears what the
                        // previous element left in acc.
                        acc[c][q] = pa[q + 2 * NQ] * d1 + pa[q + 3 * NQ] * d2 + pa[q + 4 * NQ] * d3;
                    }
        }
        for (int c = 0; c < 6; ++c)
        {
            pmlInterpolate<D1D, Q1D>(B, u2 + ND * c, psi);
            // Slot 1 holds W sigma, and the subtraction makes this term a decay. It relies on the
            // loop above having filled acc for this element.
            for (int q = 0; q < NQ; ++q) acc[c][q] -= pa[q + NQ] * psi[q];
        }
        // x2 is read again in the second pass after y2 has been written here, so the two must not
        // share storage.
        for (int c = 0; c < 6; ++c) pmlProject<D1D, Q1D>(Bt, acc[c], y2 + 6 * ND * e + ND * c);

        // Pass B: the field rate, acc[E] = W n x psiH and acc[H] = -W n x psiE.
        for (int c = 0; c < 6; ++c)
            for (int q = 0; q < NQ; ++q) acc[c][q] = 0.0;
        // Here each auxiliary component is scattered to the two field rows it feeds, the reverse
        // view of the cross table in the element matrix. With n = (0, 0, 1) and m = 3, psiH_x goes
        // to E_y with factor n_z = 1, while its E_z factor is zero.
        for (int m = 0; m < 6; ++m)
        {
            pmlInterpolate<D1D, Q1D>(B, u2 + ND * m, psi);
            int const c = m % 3;
            int const i1 = (c + 1) % 3, i2 = (c + 2) % 3;
            double const sign = m < 3 ? -1.0 : 1.0;
            // psiE (m below 3) feeds the H rows at base 3 and psiH feeds the E rows at base 0,
            // with opposite signs.
            int const base = m < 3 ? 3 : 0;
            double const f1 = sign * n[i2], f2 = -sign * n[i1];
            for (int q = 0; q < NQ; ++q)
            {
                double const wpsi = pa[q] * psi[q];
                acc[base + i1][q] += f1 * wpsi;
                acc[base + i2][q] += f2 * wpsi;
            }
        }
        for (int c = 0; c < 6; ++c) pmlProject<D1D, Q1D>(Bt, acc[c], y1 + 6 * ND * e + ND * c);
    }
}

} // namespace

void DGMaxwellPmlVolumeIntegrator::addMultTwoInput(mfem::Vector const& x1, mfem::Vector const& x2, mfem::Vector& y1,
                                                   mfem::Vector& y2) const
{
    using Kernel = void (*)(int, double const*, double const*, double const*, double const*, double const*,
                            double const*, std::array<double, 3>, double*, double*);
    Kernel kernel = nullptr;
    // The listed sizes are two to six nodes per direction, each with as many points as nodes or up
    // to two more. Five points for four nodes give the key 405.
    switch (d1d_ * 100 + q1d_)
    {
        case 202: kernel = &PAFusedPmlVolumeApply3D<2, 2>; break;
        case 203: kernel = &PAFusedPmlVolumeApply3D<2, 3>; break;
        case 204: kernel = &PAFusedPmlVolumeApply3D<2, 4>; break;
        case 303: kernel = &PAFusedPmlVolumeApply3D<3, 3>; break;
        case 304: kernel = &PAFusedPmlVolumeApply3D<3, 4>; break;
        case 305: kernel = &PAFusedPmlVolumeApply3D<3, 5>; break;
        case 404: kernel = &PAFusedPmlVolumeApply3D<4, 4>; break;
        case 405: kernel = &PAFusedPmlVolumeApply3D<4, 5>; break;
        case 406: kernel = &PAFusedPmlVolumeApply3D<4, 6>; break;
        case 505: kernel = &PAFusedPmlVolumeApply3D<5, 5>; break;
        case 506: kernel = &PAFusedPmlVolumeApply3D<5, 6>; break;
        case 507: kernel = &PAFusedPmlVolumeApply3D<5, 7>; break;
        case 606: kernel = &PAFusedPmlVolumeApply3D<6, 6>; break;
        case 607: kernel = &PAFusedPmlVolumeApply3D<6, 7>; break;
        case 608: kernel = &PAFusedPmlVolumeApply3D<6, 8>; break;
        default:
            MFEM_ABORT("DGMaxwellPmlVolumeIntegrator: no fused kernel for (d1d, q1d) = ("
                       << d1d_ << ", " << q1d_ << "); order > 5 unsupported on GPU (LDS limit) - use the block PML path.");
    }
    // Must precede the table accesses, because assemblePA leaves maps_ null for an empty element
    // list.
    if (ne_ <= 0) return;
    maps_->B.GetMemory().UseDevice(true);
    maps_->G.GetMemory().UseDevice(true);
    maps_->Bt.GetMemory().UseDevice(true);
    kernel(ne_, x1.Read(), x2.Read(), maps_->B.Read(), maps_->G.Read(), maps_->Bt.Read(), pa_data_.Read(), normal_,
           y1.ReadWrite(), y2.ReadWrite());
}

} // namespace vornel::Core::WeakForms
