#pragma once
// Matching and periodic interfaces as linear constraints between true dofs of one
// process: each slave equals a weighted sum of masters. The projection eliminates the
// slaves from a parallel linear system, either keeping the system's size (slave rows
// become identity rows) or compacting it to the non-slave dofs.
#include "Core/Types/RigidTransform.hpp"

#include <HYPRE_utilities.h>

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

struct DofPair
{
    int master_tdof = 0;
    int slave_tdof = 0;
    double coefficient = 1.0; // x[slave] = Σ coefficient · x[master] over the slave's pairs
};

// Constraints that tie side 1 of a matching interface to side 0 (T maps side 1 onto
// side 0). Collective over the space's communicator.
std::vector<DofPair> make_dof_pairs(mfem::ParFiniteElementSpace const& pfes, Marker const& marker0,
                                    Marker const& marker1, Types::RigidTransform const& T);

class ConstraintProjection
{
  public:
    // Collective over the space's communicator.
    ConstraintProjection(std::vector<DofPair> pairs, mfem::ParFiniteElementSpace const& pfes);
    ~ConstraintProjection();
    ConstraintProjection(ConstraintProjection const&) = delete;
    ConstraintProjection& operator=(ConstraintProjection const&) = delete;

    // Pᵀ·A·P with every empty row given a unit diagonal, so the slaves solve to 0.
    std::unique_ptr<mfem::HypreParMatrix> reduce(mfem::HypreParMatrix const& A) const;
    void restrict(mfem::HypreParVector const& b, mfem::HypreParVector& out) const;
    // In place: slaves rebuilt from their masters (P·x).
    void lift(mfem::Vector& x) const;

    std::unique_ptr<mfem::HypreParMatrix> reduceCompact(mfem::HypreParMatrix const& A) const;
    void restrictCompact(mfem::HypreParVector const& b, mfem::HypreParVector& out) const;
    void packCompact(mfem::Vector const& x, mfem::Vector& xc) const;
    void liftCompact(mfem::Vector const& xc, mfem::Vector& x) const;

    mfem::HypreParMatrix const& getP() const { return *P; }
    mfem::HypreParMatrix const& getPc() const { return *Pc; }
    std::vector<int> const& getCompactIndex() const { return compact_index; }
    int getCompactSize() const { return compact_size; }
    std::vector<DofPair> const& getPairs() const { return pairs; }

  private:
    std::vector<DofPair> pairs;
    std::unique_ptr<mfem::SparseMatrix> P_local;
    std::unique_ptr<mfem::HypreParMatrix> P; // built on P_local, declared after it
    std::vector<int> compact_index;
    int compact_size = 0;
    HYPRE_BigInt compact_col_starts[2] = {0, 0};
    std::unique_ptr<mfem::SparseMatrix> Pc_local;
    std::unique_ptr<mfem::HypreParMatrix> Pc;
};

} // namespace vornel
