#include "Core/Weakforms/BlockWeakFormManager.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Weakforms/BlockFormsPA.hpp"
#include "Core/Weakforms/InteriorFaceTraces.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel {

AccumulatingOperator::AccumulatingOperator(int size, std::vector<std::pair<mfem::Operator*, double>> terms)
    : mfem::Operator(size), terms_(std::move(terms)), scratch_(size)
{
    assert_with_message(!terms_.empty(), "AccumulatingOperator: at least one term is needed");
}

AccumulatingOperator::~AccumulatingOperator() = default;

void AccumulatingOperator::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    auto const& [first, first_scale] = terms_.front();
    first->Mult(x, y);
    // Exact comparison on purpose: only a true 1.0 may skip the pass (a NaN scale does not).
    if (!(first_scale == 1.0)) y *= first_scale;
    for (std::size_t k = 1; k < terms_.size(); ++k)
    {
        terms_[k].first->Mult(x, scratch_);
        y.Add(terms_[k].second, scratch_);
    }
}

namespace WeakFormManager_detail {

using Manager = BlockWeakFormManagerBase<NumberType::Real>;
using Core::WeakForms::BlockFormsPA;
using Core::WeakForms::InteriorFaceTraces;

namespace {

int blockCountOf(mfem::Array<int> const& offsets)
{
    if (offsets.Size() == 0) throw std::length_error("BlockWeakFormManager: the block offsets have no entries");
    return offsets.Size() - 1;
}

// Inverse masses act block by block: each diagonal block is applied straight into its part of
// the result, where the library's block operator would apply it into a scratch vector and add
// that to a cleared result, two more passes over every field of an explicit step.
class BlockDiagonalOperator : public mfem::BlockOperator
{
  public:
    using mfem::BlockOperator::BlockOperator;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        auto const& offsets = RowOffsets();
        for (int i = 0; i < NumRowBlocks(); ++i)
        {
            mfem::Vector in, out;
            in.MakeRef(const_cast<mfem::Vector&>(x), offsets[i], offsets[i + 1] - offsets[i]);
            out.MakeRef(y, offsets[i], offsets[i + 1] - offsets[i]);
            if (IsZeroBlock(i, i))
            {
                out = 0.0;
                continue;
            }
            GetBlock(i, i).Mult(in, out);
            if (double const c = GetBlockCoef(i, i); c != 1.0) out *= c;
        }
    }
};

} // namespace

Manager::BlockWeakFormManagerBase(mfem::ParFiniteElementSpace& space, mfem::Array<int> const& block_offsets,
                                  AssemblyType assembly_type)
    : space_(space), offsets_(block_offsets), n_(blockCountOf(block_offsets)), assembly_type_(assembly_type),
      cells_(n_, std::vector<Cell>(n_)), inverse_masses_(n_)
{
}

Manager::~BlockWeakFormManagerBase() = default;

std::shared_ptr<mfem::ParBilinearForm> Manager::getOrCreateSystem(Cell& cell, double scale)
{
    for (auto const& entry : cell.entries)
        if (entry.scale == scale) return entry.form;
    auto form = std::make_shared<mfem::ParBilinearForm>(&space_);
    form->SetAssemblyLevel(static_cast<mfem::AssemblyLevel>(assemblyLevelOf(assembly_type_)));
    cell.entries.push_back(ScaledEntry{scale, form, {}});
    return form;
}

void Manager::addBilinearForm(int row, int col, double scale, Marker const& marker,
                              std::shared_ptr<BilinearForm> const& form)
{
    Cell& cell = cells_[row][col];
    auto const system = getOrCreateSystem(cell, scale);
    for (auto& entry : cell.entries)
        if (entry.form == system) entry.traits.push_back(form);
    addBilinearIntegrator(*system, marker, *form, "BlockWeakFormManager: unknown marker type");
}

void Manager::setInverseMass(int row, std::shared_ptr<mfem::Operator> op)
{
    if (op) assert_with_message(op->Height() == offsets_[row + 1] - offsets_[row],
                                "setInverseMass: the operator's size does not match the block row's");
    inverse_masses_[row] = std::move(op);
}

void Manager::restrictBlock(int block, mfem::Array<int> const& elements)
{
    restricted_blocks_[block] = elements;
}

void Manager::assemble()
{
    // The old block operators point at the old accumulating operators: drop them first.
    operator_.reset();
    inverse_mass_.reset();
    accumulating_.clear();
    inverse_mass_ = std::make_unique<BlockDiagonalOperator>(offsets_);

    // Partially assembled forms are applied together, column by column, when every one of
    // them can be; every process holds the same forms, so all choose alike. The interior
    // faces of a conforming mesh then take one exchange per application.
    bool grouped = assembly_type_ == AssemblyType::Partial;
    bool faces = false;
    for (auto& row : cells_)
        for (auto& cell : row)
            for (auto& entry : cell.entries)
            {
                grouped = grouped && BlockFormsPA::accepts(*entry.form);
                faces = faces || entry.form->GetFBFI()->Size() > 0;
            }
    // Their face values are gathered from dofs: a nodal basis closed on the faces. A face
    // between refinement levels interpolates its coarse side from several dofs, which the
    // terms of restricted blocks, applied face by face to single dofs, cannot follow.
    auto const* l2 = dynamic_cast<mfem::L2_FECollection const*>(space_.FEColl());
    if (faces && (!l2 || l2->GetBasisType() != mfem::BasisType::GaussLobatto ||
                  (space_.GetParMesh()->Nonconforming() && !restricted_blocks_.empty())))
        grouped = false;
    BlockFormsPA* groupedOperator = nullptr;
    if (grouped)
    {
        if (faces && !face_traces_) face_traces_ = std::make_shared<InteriorFaceTraces const>(space_);
        auto made = std::make_unique<BlockFormsPA>(space_, offsets_, faces ? face_traces_ : nullptr);
        for (auto const& [block, elements] : restricted_blocks_) made->restrict(block, elements);
        groupedOperator = made.get();
        operator_ = std::move(made);
    }
    else
        operator_ = std::make_unique<mfem::BlockOperator>(offsets_);

    for (int i = 0; i < n_; ++i)
        if (inverse_masses_[i]) inverse_mass_->SetDiagonalBlock(i, inverse_masses_[i].get(), 1.0);

    for (int i = 0; i < n_; ++i)
    {
        for (int j = 0; j < n_; ++j)
        {
            auto const& entries = cells_[i][j].entries;
            if (entries.empty()) continue;
            std::vector<std::pair<mfem::Operator*, double>> terms;
            terms.reserve(entries.size());
            for (auto const& entry : entries)
            {
                // Legacy and full assembly add element contributions into the stored
                // matrix: start each assembly from an empty one.
                entry.form->Update();
                entry.form->Assemble(0);
                entry.form->Finalize(0);
                terms.emplace_back(entry.form.get(), entry.scale);
                if (groupedOperator) groupedOperator->add(i, j, entry.scale, *entry.form);
            }
            if (terms.size() == 1 && terms.front().second == 1.0)
            {
                operator_->SetBlock(i, j, terms.front().first, 1.0);
                continue;
            }
            auto accumulating =
                std::make_unique<AccumulatingOperator>(entries.back().form->Height(), std::move(terms));
            operator_->SetBlock(i, j, accumulating.get(), 1.0);
            accumulating_.push_back(std::move(accumulating));
        }
    }
}

mfem::BlockOperator& Manager::getOperator()
{
    if (!operator_) throw std::runtime_error("BlockWeakFormManager::getOperator: call assemble() first.");
    return *operator_;
}

mfem::BlockOperator& Manager::getInverseMass()
{
    if (!inverse_mass_) throw std::runtime_error("BlockWeakFormManager::getInverseMass: call assemble() first.");
    return *inverse_mass_;
}

} // namespace WeakFormManager_detail

} // namespace vornel
