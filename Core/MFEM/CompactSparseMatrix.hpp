#pragma once
// A square sparse matrix or a vector that touches only a few entries of a large system,
// stored on those entries alone and added into full-size vectors; and the dynamic
// (Aitken) relaxation factor of a fixed-point iteration.
#include <general/array.hpp>
#include <linalg/sparsemat.hpp>
#include <linalg/vector.hpp>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class CompactSparseMatrix
{
  public:
    explicit CompactSparseMatrix(mfem::SparseMatrix const& a);

    // y[indices] += matrix · x[indices]. Uses the work vectors: one thread per object.
    void AddMult(mfem::Vector const& x, mfem::Vector& y) const;

    mfem::Array<int> const& getIndices() const { return indices_; }
    mfem::SparseMatrix const& getMatrix() const { return matrix_; }

  private:
    mfem::Array<int> indices_; // touched rows and columns, ascending
    mfem::SparseMatrix matrix_;
    mutable mfem::Vector input_;
    mutable mfem::Vector output_;
};

class CompactVector
{
  public:
    explicit CompactVector(mfem::Vector const& v);

    // y[indices] += a · values.
    void AddTo(mfem::Vector& y, double a) const;

    mfem::Array<int> const& getIndices() const { return indices_; }
    mfem::Vector const& getValues() const { return values_; }

  private:
    mfem::Array<int> indices_;
    mfem::Vector values_;
};

namespace System {

class AitkenRelaxation
{
  public:
    struct Bounds
    {
        double lower;
        double upper;
        double threshold; // below this squared change of the update the factor stays
    };

    explicit AitkenRelaxation(Bounds bounds) : bounds_(bounds) {}

    // The factor for this iteration's update. Collective except on the first call.
    double factor(mfem::ParFiniteElementSpace& space, mfem::Vector const& update);
    void reset(double omega);

  private:
    mfem::Vector previous_;
    double omega_ = 1.0;
    bool first_ = true;
    Bounds bounds_;
};

} // namespace System

} // namespace vornel
