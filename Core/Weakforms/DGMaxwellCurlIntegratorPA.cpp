// The fused partial-assembly apply of the DG Maxwell curl term: both halves of the operator
// (minus the curl of E into the H rows, the curl of H into the E rows) in one pass over the
// elements, by sum factorisation with compile-time sizes.
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#define VORNEL_DG_KERNEL_ISA generic
#include "Core/Weakforms/DGMaxwellCurlKernel.hpp"
#undef VORNEL_DG_KERNEL_ISA

namespace vornel::Core::WeakForms {

namespace avx2 {
// The members built for processors with AVX2 and FMA (their own unit); null for a key
// without a member.
using CurlKernel = void (*)(int, double const*, double const*, double const*, double const*, double const*, double*);
CurlKernel curlKernel(int key);
} // namespace avx2

namespace {

// Host runs take the wider members where the processor has them: the contractions are
// bound by arithmetic, and twice the lanes with fused multiply-adds nearly halve the time.
// Asked during static initialisation, where the processor data must be filled in first.
bool host_has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

// x, y: (D1D^3, 6, ne); D as generic::curlFactorIndex lays it out; B, G: (Q1D, D1D); Bt: (D1D, Q1D).
template <int T_D1D, int T_Q1D>
void PAFusedCurlApply3D(int const ne, double const* B_, double const* G_, double const* Bt_, double const* D_,
                        double const* x, double* y)
{
    if (ne <= 0) return;
    mfem::forall(ne, [=] MFEM_HOST_DEVICE(int e) { generic::curlElement<T_D1D, T_Q1D>(e, B_, G_, Bt_, D_, x, y); });
}

using Kernel = void (*)(int, double const*, double const*, double const*, double const*, double const*, double*);

// The member for the key d1d * 100 + q1d; null for a key without one.
Kernel genericKernel(int key)
{
    switch (key)
    {
#define VORNEL_CURL_CASE(D, Q)                                                                              \
    case 100 * D + Q: return &PAFusedCurlApply3D<D, Q>;
        VORNEL_DG_CURL_KERNEL_SIZES(VORNEL_CURL_CASE)
#undef VORNEL_CURL_CASE
        default: return nullptr;
    }
}

} // namespace

bool detail::useWideCurlKernels(bool use)
{
    bool const before = host_has_avx2;
    host_has_avx2 = use && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return before;
}

bool DGMaxwellCurlIntegrator::fusedKernelFor(mfem::FiniteElementSpace const& fes)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    if (mesh.GetNE() == 0 || mesh.GetNumGeometries(mesh.Dimension()) != 1 ||
        mesh.GetElementGeometry(0) != mfem::Geometry::CUBE)
        return false;
    mfem::FiniteElement const& fe = *fes.GetFE(0);
    mfem::DofToQuad const& maps =
        fe.GetDofToQuad(defaultRule(fe, *mesh.GetElementTransformation(0)), mfem::DofToQuad::TENSOR);
    return genericKernel(100 * maps.ndof + maps.nqpt) != nullptr;
}

void DGMaxwellCurlIntegrator::AssemblePA(mfem::FiniteElementSpace const& fes)
{
    mfem::Mesh* mesh = fes.GetMesh();
    ne_ = mesh->GetNE();
    if (ne_ == 0)
    {
        pa_rule_ = nullptr;
        geom_ = nullptr;
        maps_ = nullptr;
        pa_data_.SetSize(0);
        return;
    }
    // Every element of the space has the same geometry and order: element 0 stands for all.
    mfem::FiniteElement const& fe = *fes.GetFE(0);
    pa_rule_ = IntRule ? IntRule : &defaultRule(fe, *mesh->GetElementTransformation(0));
    geom_ = mesh->GetGeometricFactors(*pa_rule_, mfem::GeometricFactors::JACOBIANS);
    maps_ = &fe.GetDofToQuad(*pa_rule_, mfem::DofToQuad::TENSOR);
    d1d_ = maps_->ndof;
    q1d_ = maps_->nqpt;

    int const nq = pa_rule_->GetNPoints();
    // Whole groups of elements: the last group's unused lanes hold zeros.
    int const groups = (ne_ + generic::kCurlLanes - 1) / generic::kCurlLanes;
    int const ne = ne_;
    pa_data_.SetSize(9 * nq * groups * generic::kCurlLanes, mfem::Device::GetDeviceMemoryType());
    pa_data_.UseDevice(true);

    auto const* J = geom_->J.Read();
    auto const* W = pa_rule_->GetWeights().Read();
    auto* D = pa_data_.Write();
    mfem::forall(nq * groups * generic::kCurlLanes, [=] MFEM_HOST_DEVICE(int i) {
        int const q = i % nq;
        int const e = i / nq;
        auto d = [&](int i_, int j_) -> double& { return D[generic::curlFactorIndex(e, i_ + 3 * j_, q, nq)]; };
        if (e >= ne)
        {
            for (int k = 0; k < 9; ++k) d(k % 3, k / 3) = 0.0;
            return;
        }
        // J(q, r, c, e) = dx_r / dxi_c.
        auto j = [&](int r, int c) { return J[q + nq * (r + 3 * (c + 3 * e))]; };
        double const w = W[q];
        double const J00 = j(0, 0), J01 = j(0, 1), J02 = j(0, 2);
        double const J10 = j(1, 0), J11 = j(1, 1), J12 = j(1, 2);
        double const J20 = j(2, 0), J21 = j(2, 1), J22 = j(2, 2);
        d(0, 0) = w * (J11 * J22 - J12 * J21);
        d(1, 0) = -w * (J01 * J22 - J02 * J21);
        d(2, 0) = w * (J01 * J12 - J02 * J11);
        d(0, 1) = -w * (J10 * J22 - J12 * J20);
        d(1, 1) = w * (J00 * J22 - J02 * J20);
        d(2, 1) = -w * (J00 * J12 - J02 * J10);
        d(0, 2) = w * (J10 * J21 - J11 * J20);
        d(1, 2) = -w * (J00 * J21 - J01 * J20);
        d(2, 2) = w * (J00 * J11 - J01 * J10);
    });
}

void DGMaxwellCurlIntegrator::AddMultPA(mfem::Vector const& x, mfem::Vector& y) const
{
    // A process without elements has nothing to apply and never learnt its sizes.
    if (ne_ == 0 && maps_ == nullptr) return;

    Kernel kernel = genericKernel(100 * d1d_ + q1d_);
    if (kernel == nullptr)
        MFEM_ABORT("DGMaxwellCurlIntegrator: no fused kernel for (d1d, q1d) = (" << d1d_ << ", " << q1d_
                                                                                  << "); add the specialization.");
    if (host_has_avx2 && !mfem::Device::Allows(mfem::Backend::DEVICE_MASK))
        kernel = avx2::curlKernel(100 * d1d_ + q1d_);
    kernel(ne_, maps_->B.Read(), maps_->G.Read(), maps_->Bt.Read(), pa_data_.Read(), x.Read(), y.ReadWrite());
}

} // namespace vornel::Core::WeakForms
