#pragma once
// The block operator of the block weak-form manager when its scalar forms are partially
// assembled: the same blocks, applied column by column and row by row instead of form by
// form. Each column's element values, boundary-face values and interior-face values are
// formed once for every form that reads that column, every form's integrators add into its
// row's values (a group per scale and attribute marker), and each row goes back to the dofs
// once. The interior-face values of all columns come from one exchange of neighbour values,
// posted before the element terms and awaited after them: a form applied alone exchanges on
// every application. Transposed application stays the base's, form by form.
#include <general/array.hpp>
#include <linalg/blockoperator.hpp>
#include <linalg/vector.hpp>

#include <map>
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class InteriorFaceTraces;
namespace detail {
class DGMaxwellNormalJumpIntegratorBase;
}
namespace dgmaxwell {
struct JumpPointTerm;
}

class BlockFormsPA : public mfem::BlockOperator
{
  public:
    // `traces` may be empty when no form has interior-face terms.
    BlockFormsPA(mfem::ParFiniteElementSpace& space, mfem::Array<int> const& offsets,
                 std::shared_ptr<InteriorFaceTraces const> traces);
    ~BlockFormsPA() override;

    // Block `block` holds values on these local elements alone and needs its rate nowhere
    // else: the terms that read it or write it act there alone. Before add().
    void restrict(int block, mfem::Array<int> const& elements);
    // Joins the integrators of a partially assembled form of block (row, col) under its scale.
    void add(int row, int col, double scale, mfem::ParBilinearForm& form);
    // Whether a form can join: the parts of a form this operator forms values for.
    static bool accepts(mfem::ParBilinearForm& form);

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;

  private:
    struct Term
    {
        int col;
        mfem::BilinearFormIntegrator* integrator;
    };
    // Terms of one row under one scale and one marker (null: every element or face).
    struct Group
    {
        double scale;
        mfem::Array<int> const* marker;
        std::vector<Term> terms;
    };
    // One kind of values: element, boundary face or interior face.
    struct Kind
    {
        std::map<int, std::vector<Group>> rows;
        std::vector<int> columns;       // the columns read, in the order first read
        std::map<int, int> slotOfColumn; // column -> its values among `columnValues`
        mutable std::vector<mfem::Vector> columnValues;
        mutable mfem::Vector rowValues, scratch;
        void add(int row, int col, double scale, mfem::Array<int> const* marker, mfem::BilinearFormIntegrator* integrator);
        void read(int col);
    };
    // A term of restricted blocks: its matrices on the few elements or faces where it acts,
    // read off its partial assembly, and the dofs each row of them reads and writes.
    struct SubsetTerm
    {
        int row, col;
        double scale;
        int size;                 // rows (and columns) of each matrix
        std::vector<int> inputs;  // per entity and row: where its column values are read
        std::vector<int> outputs; // per entity and row: the row's dof, or -1 where it adds nothing
        std::vector<double> matrices;
    };

    // y_row (values) += the groups of the row applied to the columns' values.
    void applyRow(Kind const& kind, std::vector<Group> const& groups, mfem::Array<int> const* attributes) const;
    mfem::Vector block(mfem::Vector const& x, int b) const;
    void addElementSubset(int row, int col, double scale, mfem::Array<int> const* marker,
                          mfem::BilinearFormIntegrator& integrator);
    void addFaceSubset(int row, int col, double scale, mfem::BilinearFormIntegrator& integrator);
    // y_row += the term applied to its column's values `x` (indexed by `inputs`).
    static void applySubset(SubsetTerm const& term, double const* x, double* y);

    mfem::ParFiniteElementSpace& space_;
    mfem::Array<int> offsets_;
    std::shared_ptr<InteriorFaceTraces const> traces_;
    mfem::Operator const* element_restriction_ = nullptr;
    mfem::FaceRestriction const* boundary_restriction_ = nullptr;
    mfem::Array<int> element_attributes_, boundary_attributes_;
    Kind elements_, boundary_faces_, interior_faces_;
    std::map<int, std::vector<char>> restricted_; // block -> which local elements it holds
    std::vector<int> element_dofs_;               // element value -> its dof
    std::vector<int> element_of_dof_;
    std::vector<SubsetTerm> element_subsets_, face_subsets_;
    // The normal-jump face forms, which share one basis at the face points: their columns'
    // traces at the points once, every form's blocks there, and one projection per row.
    struct JumpTerm
    {
        int col;
        int weights; // among jump_weights_
        double same, other, second;
    };
    bool addJump(int row, int col, double scale, mfem::BilinearFormIntegrator& integrator);
    std::map<int, std::vector<JumpTerm>> jump_rows_;
    std::map<int, int> jump_slot_of_column_;
    mfem::DofToQuad const* jump_maps_ = nullptr;
    int jump_faces_ = 0;
    // The forms' point weights, each distinct one once: forms of one coefficient and normal
    // components (the same upwind penalty in three rows, a normal pair in either order) share it.
    std::vector<std::vector<double>> jump_weights_;
    mutable std::vector<mfem::Vector> jump_points_;
    mutable mfem::Vector jump_sum_;
    mutable std::vector<dgmaxwell::JumpPointTerm> jump_terms_;
};

} // namespace vornel::Core::WeakForms
