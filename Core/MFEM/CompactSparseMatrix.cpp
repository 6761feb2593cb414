/*
 * Shrinks a large matrix or vector to the entries it touches, and computes a relaxation factor
 * from successive updates. The compact matrix is applied by gathering the touched entries of x,
 * multiplying, and scattering the result into y. The relaxation object carries the last update and
 * factor from one call to the next.
 */
#include "Core/MFEM/CompactSparseMatrix.hpp"

#include <mfem.hpp>

#include <algorithm>

namespace vornel {

namespace {

// Sums the local products over the space's processes; a dof held in the vectors of two processes
// would count twice.
double globalDot(mfem::ParFiniteElementSpace& space, mfem::Vector const& a, mfem::Vector const& b)
{
    double local = a * b, total = 0.0;
    MPI_Allreduce(&local, &total, 1, MPI_DOUBLE, MPI_SUM, space.GetComm());
    return total;
}

} // namespace

CompactSparseMatrix::CompactSparseMatrix(mfem::SparseMatrix const& a)
{
    MFEM_VERIFY(a.Height() == a.Width(), "CompactSparseMatrix requires a square matrix");
    int const n = a.Height();
    // Stored entries count whatever their value: an explicit zero still touches its row.
    std::vector<char> touched(n, 0);
    // Rows and columns share one index set, which keeps the compact matrix square. A single entry
    // at (2, 5) gives indices 2 and 5 and a 2x2 matrix with that entry at (0, 1).
    for (int r = 0; r < n; ++r)
    {
        if (a.RowSize(r) <= 0) continue;
        touched[r] = 1;
        int const* columns = a.GetRowColumns(r);
        for (int k = 0; k < a.RowSize(r); ++k) touched[columns[k]] = 1;
    }
    for (int i = 0; i < n; ++i)
        if (touched[i]) indices_.Append(i);
    int const m = indices_.Size();
    // P selects the touched entries, one unit per column, so the triple product only renumbers the
    // entries of a.
    mfem::SparseMatrix P(n, m);
    for (int k = 0; k < m; ++k) P.Set(indices_[k], k, 1.0);
    P.Finalize();
    std::unique_ptr<mfem::SparseMatrix> restricted(mfem::RAP(P, a, P));
    matrix_.Swap(*restricted);
    indices_.GetMemory().UseDevice(true);
    input_.SetSize(m, mfem::Device::GetDeviceMemoryType());
    output_.SetSize(m, mfem::Device::GetDeviceMemoryType());
    input_.UseDevice(true);
    output_.UseDevice(true);
}

void CompactSparseMatrix::AddMult(mfem::Vector const& x, mfem::Vector& y) const
{
    x.GetSubVector(indices_, input_);
    matrix_.Mult(input_, output_);
    y.AddElementVector(indices_, output_);
}

CompactVector::CompactVector(mfem::Vector const& v)
{
    double const* data = v.HostRead();
    // A NaN is not equal to zero, so it is kept and still shows up in the result.
    for (int i = 0; i < v.Size(); ++i)
        if (!(data[i] == 0.0)) indices_.Append(i);
    values_.SetSize(indices_.Size(), mfem::Device::GetDeviceMemoryType());
    values_.UseDevice(true);
    double* out = values_.HostWrite();
    for (int k = 0; k < indices_.Size(); ++k) out[k] = data[indices_[k]];
    indices_.GetMemory().UseDevice(true);
}

void CompactVector::AddTo(mfem::Vector& y, double a) const
{
    double* out = y.HostReadWrite();
    double const* values = values_.HostRead();
    int const* indices = indices_.HostRead();
    for (int k = 0; k < indices_.Size(); ++k) out[indices[k]] += a * values[k];
}

// From the second call on, the old factor is multiplied by -(previous · d) / (d · d), with d the
// change of the update. With factor 1 and an update going from 1 to 0.5, d is -0.5 and the new
// factor is 0.5 / 0.25 = 2, before clamping.
double System::AitkenRelaxation::factor(mfem::ParFiniteElementSpace& space, mfem::Vector const& update)
{
    double omega = omega_;
    if (!first_)
    {
        mfem::Vector d(update);
        d -= previous_;
        double const dd = globalDot(space, d, d);
        if (dd > bounds_.threshold)
        {
            double const pd = globalDot(space, previous_, d);
            omega = std::min(std::max(-omega_ * pd / dd, bounds_.lower), bounds_.upper);
        }
    }
    previous_ = update;
    // The clamped factor is stored, so the next call scales what was actually returned.
    omega_ = omega;
    first_ = false;
    return omega;
}

// The next factor call returns this omega as given, without clamping it to the bounds.
void System::AitkenRelaxation::reset(double omega)
{
    first_ = true;
    omega_ = omega;
    previous_.Destroy();
}

} // namespace vornel
