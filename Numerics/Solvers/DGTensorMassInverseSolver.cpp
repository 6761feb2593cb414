/*
 * Decides at construction whether the mass matrix of a space splits into one-dimensional factors,
 * and applies its inverse by tensor contractions. The constructor tests space, element numbering,
 * geometry and coefficient in turn and returns at the first mismatch, leaving exact_ false;
 * otherwise it has filled the one-dimensional inverse and one scale per element. Mult and
 * multElements verify exact_ and go through applyOn, which turns the run-time number of dofs per
 * direction into the template argument of apply.
 */
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>

namespace vornel::Numerics {

namespace {

// Largest absolute entry, 0 for an empty matrix; it makes the test for a constant Jacobian
// relative to the size of the element.
double maxAbs(mfem::DenseMatrix const& J)
{
    double m = 0.0;
    for (int i = 0; i < J.Height() * J.Width(); ++i) m = std::max(m, std::abs(J.Data()[i]));
    return m;
}

} // namespace

DGTensorMassInverseSolver::DGTensorMassInverseSolver(mfem::FiniteElementSpace& space,
                                                     std::shared_ptr<mfem::Coefficient const> coefficient)
    : mfem::Solver(space.GetTrueVSize()), coefficient(std::move(coefficient))
{
    mfem::Mesh& mesh = *space.GetMesh();
    numElements = mesh.GetNE();
    int const dim = mesh.Dimension();
    // A process without elements still judges the element its space would use on cubes, so
    // that it agrees with its neighbours.
    if (mesh.GetNumGeometries(dim) > 1 || (numElements > 0 && mesh.GetElementGeometry(0) != mfem::Geometry::CUBE))
        return;
    mfem::FiniteElement const* fe = space.FEColl()->FiniteElementForGeometry(mfem::Geometry::CUBE);
    auto const* tensor = dynamic_cast<mfem::TensorBasisElement const*>(fe);
    if (fe == nullptr || tensor == nullptr || space.GetVDim() != 1) return;
    // An integral-mapped basis carries 1/detJ in its functions; the factorisation below
    // assumes the values are mapped unchanged.
    if (fe->GetMapType() != mfem::FiniteElement::VALUE) return;
    int const order = fe->GetOrder();
    dofsPerDirection = order + 1;
    // Orders 1 to 5 give 2 to 6 dofs per direction, exactly the cases in applyOn; a wider range
    // here needs a matching case there.
    if (order < 1 || order > 5) return;
    int const n = dofsPerDirection;

    mfem::Array<int> dofs;
    int const d = fe->GetDof();
    // apply finds element e as the contiguous block starting at e * N^3, so the dof numbering must
    // be just that: with order 1, element 2 must own dofs 16 to 23 in ascending order.
    for (int k = 0; k < numElements; ++k)
    {
        space.GetElementDofs(k, dofs);
        if (dofs.Size() != d) return;
        for (int i = 0; i < d; ++i)
            if (dofs[i] != k * d + i) return;
    }

    mfem::Poly_1D::Basis const& basis = tensor->GetBasis1D();
    // The product of two basis polynomials has degree 2 * order, so this rule integrates the
    // one-dimensional mass matrix exactly up to rounding.
    mfem::IntegrationRule const& segment = mfem::IntRules.Get(mfem::Geometry::SEGMENT, 2 * order);
    mfem::DenseMatrix M(n);
    M = 0.0;
    mfem::Vector values(n);
    for (int q = 0; q < segment.GetNPoints(); ++q)
    {
        mfem::IntegrationPoint const& ip = segment.IntPoint(q);
        basis.Eval(ip.x, values);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) M(i, j) += ip.weight * values(i) * values(j);
    }
    mfem::DenseMatrixInverse inverse(M);
    mfem::DenseMatrix A(n);
    inverse.GetInverseMatrix(A);
    inverseMass1D.SetSize(n * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) inverseMass1D(i + n * j) = A(i, j);

    // The coefficient is evaluated through a non-const interface; evaluation does not change it.
    auto& rho = const_cast<mfem::Coefficient&>(*this->coefficient);
    mfem::IntegrationRule const& cube = mfem::IntRules.Get(mfem::Geometry::CUBE, 2 * order);
    elementScale.SetSize(numElements);
    mfem::IsoparametricTransformation T;
    for (int k = 0; k < numElements; ++k)
    {
        mesh.GetElementTransformation(k, &T);
        if (cube.GetNPoints() == 0) return;
        T.SetIntPoint(&cube.IntPoint(0));
        double const rho0 = rho.Eval(T, cube.IntPoint(0));
        // A copy is needed: T.Jacobian() refers to storage inside T that is evaluated anew at the
        // next integration point, and the comparison below would otherwise set the matrix against
        // itself.
        mfem::DenseMatrix const J0 = T.Jacobian();
        double const w0 = T.Weight();
        double const scale = maxAbs(J0);
        for (int q = 1; q < cube.GetNPoints(); ++q)
        {
            T.SetIntPoint(&cube.IntPoint(q));
            double const value = rho.Eval(T, cube.IntPoint(q));
            mfem::DenseMatrix difference = T.Jacobian();
            difference -= J0;
            // Both limits are relative. With a largest Jacobian entry of 0.01, a deviation above
            // 1e-14 at one point is enough to reject the whole space.
            if (maxAbs(difference) > 1e-12 * scale || std::abs(value - rho0) > 1e-12 * std::abs(rho0)) return;
        }
        // Written as a negation so that a NaN determinant is rejected along with zero and negative
        // ones. The accepted values then divide without trouble: detJ 0.125 and rho 4 give a scale
        // of 2.
        if (!(w0 > 0.0) || rho0 == 0.0) return;
        elementScale(k) = 1.0 / (w0 * rho0);
    }
    // Reached only when every test has passed, and also with no elements, where the loops above do
    // not run.
    exact_ = true;
}

DGTensorMassInverseSolver::~DGTensorMassInverseSolver() = default;

// Three one-dimensional contractions per element with fixed bounds, so the compiler
// unrolls the inner loops. A, the element block and both intermediates live in local
// arrays: with nothing that may alias the output, they stay in registers and cache.
template <int N>
void DGTensorMassInverseSolver::apply(double const* x, double* y, int const* elements, int count) const
{
    constexpr int N3 = N * N * N;
    double A[N * N];
    std::copy_n(inverseMass1D.HostRead(), N * N, A);
    double const* scale = elementScale.HostRead();
    double u[N3];
    double t1[N3];
    double t2[N3];
    for (int k = 0; k < count; ++k)
    {
        // Fixed before the loops below, which reuse the name k for the third tensor index.
        int const e = elements ? elements[k] : k;
        // The block is copied out before its result is written, so x and y may be the same array.
        std::copy_n(x + static_cast<std::ptrdiff_t>(e) * N3, N3, u);
        // The first index runs fastest. For N = 2, the entry (1, 0, 1) sits at 1 + 0 + 4 = 5, and
        // this pass computes t1[5] = A[1] * u[4] + A[3] * u[5]. The next two passes do the same
        // along j and k.
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j)
                for (int i = 0; i < N; ++i)
                {
                    double s = 0.0;
                    for (int a = 0; a < N; ++a) s += A[i + N * a] * u[a + N * j + N * N * k];
                    t1[i + N * j + N * N * k] = s;
                }
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j)
                for (int i = 0; i < N; ++i)
                {
                    double s = 0.0;
                    for (int b = 0; b < N; ++b) s += A[j + N * b] * t1[i + N * b + N * N * k];
                    t2[i + N * j + N * N * k] = s;
                }
        // The element factor enters once, in the last pass, because the three contractions are
        // linear.
        double const se = scale[e];
        double* out = y + static_cast<std::ptrdiff_t>(e) * N3;
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j)
                for (int i = 0; i < N; ++i)
                {
                    double s = 0.0;
                    for (int c = 0; c < N; ++c) s += A[k + N * c] * t2[i + N * j + N * N * c];
                    out[i + N * j + N * N * k] = se * s;
                }
    }
}

void DGTensorMassInverseSolver::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    MFEM_VERIFY(exact_, "DGTensorMassInverseSolver applied on a mesh it does not support (see isExact()).");
    applyOn(nullptr, numElements, x, y);
}

void DGTensorMassInverseSolver::multElements(mfem::Array<int> const& elements, mfem::Vector const& x,
                                             mfem::Vector& y) const
{
    MFEM_VERIFY(exact_, "DGTensorMassInverseSolver applied on a mesh it does not support (see isExact()).");
    applyOn(elements.HostRead(), elements.Size(), x, y);
}

void DGTensorMassInverseSolver::applyOn(int const* elements, int count, mfem::Vector const& x, mfem::Vector& y) const
{
    double const* in = x.HostRead();
    // Read access is requested too, since multElements must preserve the entries of unlisted
    // elements; write-only access would allow the current values to be dropped.
    double* out = y.HostReadWrite();
    switch (dofsPerDirection)
    {
    case 2: apply<2>(in, out, elements, count); break;
    case 3: apply<3>(in, out, elements, count); break;
    case 4: apply<4>(in, out, elements, count); break;
    case 5: apply<5>(in, out, elements, count); break;
    case 6: apply<6>(in, out, elements, count); break;
    default: MFEM_ABORT("DGTensorMassInverseSolver: unsupported order.");
    }
}

} // namespace vornel::Numerics
