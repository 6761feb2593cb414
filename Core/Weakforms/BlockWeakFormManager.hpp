#pragma once
// One square block operator over n copies of a single space, for explicit time stepping:
// each cell (row, col) sums bilinear forms, each form under a scale, and each block row
// may carry an inverse mass that together make a block-diagonal inverse-mass operator.
// Forms of one cell with exactly equal scales share one library form, so every distinct
// scale costs one operator application, and a lone scale of 1.0 is the library form
// itself.
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/WeakFormManagerBase.hpp"

#include <general/array.hpp>
#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

namespace Core::WeakForms {
class InteriorFaceTraces;
}

// y = sum of scale * (A x) over its terms, with one scratch vector made up front so that
// applying it allocates nothing. Not for concurrent use: the scratch is shared.
class AccumulatingOperator : public mfem::Operator
{
  public:
    AccumulatingOperator(int size, std::vector<std::pair<mfem::Operator*, double>> terms);
    ~AccumulatingOperator() override;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;

  private:
    std::vector<std::pair<mfem::Operator*, double>> terms_;
    mutable mfem::Vector scratch_;
};

namespace WeakFormManager_detail {

template <NumberType N>
class BlockWeakFormManagerBase;

template <>
class BlockWeakFormManagerBase<NumberType::Real>
{
  public:
    using BilinearForm = WeakFormTraits<NumberType::Real>::BilinearForm;

    struct ScaledEntry
    {
        double scale = 1.0;
        std::shared_ptr<mfem::ParBilinearForm> form;
        // Keep the coefficients the form's integrators read by reference alive.
        std::vector<std::shared_ptr<BilinearForm>> traits;
    };
    struct Cell
    {
        std::vector<ScaledEntry> entries;
    };

    BlockWeakFormManagerBase(mfem::ParFiniteElementSpace& space, mfem::Array<int> const& block_offsets,
                             AssemblyType assembly_type);
    ~BlockWeakFormManagerBase();
    BlockWeakFormManagerBase(BlockWeakFormManagerBase const&) = delete;
    BlockWeakFormManagerBase& operator=(BlockWeakFormManagerBase const&) = delete;

    template <IsBaseOf<BilinearForm> F, typename... Args>
    void addForm(int row, int col, double scale, Marker const& marker, Args&&... args)
    {
        addBilinearForm(row, col, scale, marker, std::make_shared<F>(marker, std::forward<Args>(args)...));
    }

    void addBilinearForm(int row, int col, double scale, Marker const& marker,
                         std::shared_ptr<BilinearForm> const& form);

    // The cell's library form for exactly this scale, made on first request.
    std::shared_ptr<mfem::ParBilinearForm> getOrCreateSystem(Cell& cell, double scale);

    // An empty operator clears the row.
    void setInverseMass(int row, std::shared_ptr<mfem::Operator> op);

    // The caller's promise that block `block` holds values on these local elements alone and
    // needs its rate nowhere else (a field that starts at zero and is driven only there, with
    // an inverse mass that acts only there): partially assembled forms that read or write it
    // then act on those elements, and on the faces beside them, alone. Takes effect at the
    // next assemble().
    void restrictBlock(int block, mfem::Array<int> const& elements);

    // Assembles every form afresh (a second call replaces the first's operators rather
    // than adding element contributions twice) and builds both block operators.
    void assemble();

    // Valid after assemble(); a later assemble() invalidates them.
    mfem::BlockOperator& getOperator();
    mfem::BlockOperator& getInverseMass();
    mfem::Array<int> const& getBlockOffsets() const { return offsets_; }
    int blockCount() const { return n_; }
    Cell const& cell(int row, int col) const { return cells_[row][col]; }

  private:
    mfem::ParFiniteElementSpace& space_;
    mfem::Array<int> offsets_;
    std::int32_t n_;
    AssemblyType assembly_type_;
    std::vector<std::vector<Cell>> cells_;
    std::vector<std::shared_ptr<mfem::Operator>> inverse_masses_;
    std::unique_ptr<mfem::BlockOperator> operator_;
    std::unique_ptr<mfem::BlockOperator> inverse_mass_;
    std::vector<std::unique_ptr<mfem::Operator>> accumulating_;
    // Traced at the first assembly that has interior-face forms; the mesh does not change
    // under a manager.
    std::shared_ptr<Core::WeakForms::InteriorFaceTraces const> face_traces_;
    std::map<int, mfem::Array<int>> restricted_blocks_;
};

} // namespace WeakFormManager_detail

class BlockWeakFormManager : public WeakFormManager_detail::BlockWeakFormManagerBase<NumberType::Real>
{
  public:
    using BlockWeakFormManagerBase::BlockWeakFormManagerBase;
};

} // namespace vornel
