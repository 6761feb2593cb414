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
#include "Core/Weakforms/ConvectionFormsPA.hpp"

namespace vornel::Core::WeakForms {

class InteriorFaceTraces;
namespace detail {
class DGMaxwellNormalJumpIntegratorBase;
}
namespace dgmaxwell {
struct JumpGroupRow;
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
        std::vector<int> matrices; // per entity: where its matrix starts in matrix_pool_
        std::vector<int> wideMatrices; // per entity: where its matrix starts in wide_pool_
    };
    // Each distinct matrix of the restricted terms once: a layer's profile repeats from
    // element to element and from term to term, so a few dozen serve thousands of entities.
    int pooled(std::vector<double>::const_iterator first, int entries);
    std::vector<double> matrix_pool_;
    std::map<std::vector<double>, int> matrix_of_;
    // The pooled matrices once more, transposed and padded for the four-lane member: each
    // made when a term first uses it, keyed by where it starts in matrix_pool_.
    int pooledWide(int pooledAt, int size);
    std::vector<double> wide_pool_;
    std::map<int, int> wide_of_;

    // out += the groups of the row applied to the columns' values.
    void applyRow(Kind const& kind, std::vector<Group> const& groups, mfem::Array<int> const* attributes,
                  mfem::Vector& out) const;
    mfem::Vector block(mfem::Vector const& x, int b) const;
    void addElementSubset(int row, int col, double scale, mfem::Array<int> const* marker,
                          mfem::BilinearFormIntegrator& integrator);
    void addFaceSubset(int row, int col, double scale, mfem::BilinearFormIntegrator& integrator);
    // y_row += the term applied to its column's values `x` (indexed by `inputs`).
    void applySubset(SubsetTerm const& term, double const* x, double* y) const;
    mutable std::vector<double> subset_scratch_;

    mfem::ParFiniteElementSpace& space_;
    mfem::Array<int> offsets_;
    std::shared_ptr<InteriorFaceTraces const> traces_;
    mfem::Operator const* element_restriction_ = nullptr;
    bool element_identity_ = false; // the element values are the dofs themselves
    mfem::FaceRestriction const* boundary_restriction_ = nullptr;
    // The boundary restriction traced once on a conforming mesh: the dof of each face value
    // (-1 on the side beyond the boundary), and per boundary dof its face values in the order
    // the library's transpose sums them. Empty where the trace did not show plain copies.
    void traceBoundary();
    std::vector<int> boundary_dof_of_, boundary_dofs_, boundary_start_, boundary_values_;
    mfem::Array<int> element_attributes_, boundary_attributes_;
    Kind elements_, boundary_faces_, interior_faces_;
    std::map<int, std::vector<char>> restricted_; // block -> which local elements it holds
    std::vector<int> element_dofs_;               // element value -> its dof
    std::vector<int> element_of_dof_;
    std::vector<SubsetTerm> element_subsets_, face_subsets_;
    // The normal-jump face forms of one face kind and one basis at the face points, applied
    // face by face: their columns' traces at the points, every form's blocks there, and each
    // row's projection.
    struct JumpSums
    {
        struct Term
        {
            int col;
            int weights; // among `weights`
            double same, other, second;
        };
        mfem::DofToQuad const* maps = nullptr;
        int faces = 0;
        // The forms' point weights, each distinct one once: forms of one coefficient and normal
        // components (the same upwind penalty in three rows, a normal pair in either order)
        // share it. An attribute marker is folded in: a face it leaves out weighs zero.
        std::vector<std::vector<double>> weights;
        std::vector<std::vector<unsigned char>> acts; // per weights and face: not all zero
        std::map<int, std::vector<Term>> rows;
        // The kernel's view of the forms, made at the first application.
        mutable std::vector<int> columns;
        mutable std::vector<double const*> columnValues;
        mutable std::vector<dgmaxwell::JumpGroupRow> kernelRows;
        mutable std::map<int, mfem::Vector> values; // row -> its face values
        // The faces with those where the same forms act side by side (faces of one normal
        // direction, on a mesh of boxes), for the wide kernel's lanes.
        mutable std::vector<int> order;
        mutable std::vector<std::vector<double>> laneWeights; // per weights, in that order

        // Whether the form joins: a basis other than this family's keeps it out.
        bool add(int row, int col, double scale, detail::DGMaxwellNormalJumpIntegratorBase const& jump,
                 mfem::Array<int> const* marker, mfem::Array<int> const& attributes);
        // Every row's face values, from the columns' face values held by `kind`.
        void apply(Kind const& kind, std::vector<double>& scratch) const;
    };
    // Joins a normal-jump form to a family of `families` over faces whose values have `size`
    // entries; false when it cannot join any (another layout of its face values).
    static bool addJump(std::vector<JumpSums>& families, int size, int row, int col, double scale,
                        mfem::BilinearFormIntegrator& integrator, mfem::Array<int> const* marker,
                        mfem::Array<int> const& attributes);
    // The rows of a face kind that receive anything: those of its groups and of its families.
    static std::vector<int> rowsOf(Kind const& kind, std::vector<JumpSums> const& families);
    // A row's face values from its families, or the kind's zeroed row values without any.
    static mfem::Vector& familyValues(Kind const& kind, std::vector<JumpSums> const& families, int row);
    mutable std::vector<double> jump_scratch_;
    std::vector<JumpSums> interior_jumps_, boundary_jumps_;

    // The convection forms of the element terms, which share one basis at the element points:
    // each column's reference derivatives once, every form's point data there, and one
    // projection per row.
    bool addConvection(int row, int col, double scale, mfem::Array<int> const* marker,
                       mfem::BilinearFormIntegrator& integrator);
    mfem::DofToQuad const* convection_maps_ = nullptr;
    // The forms' point data on their directions that are not zero everywhere, an attribute
    // marker folded in; each distinct one once (the forms of one velocity share it).
    struct ConvectionData
    {
        std::vector<double> values;
        int count = 0;
        int directions[3] = {0, 0, 0};
    };
    std::vector<ConvectionData> convection_data_;
    struct ConvectionTerm
    {
        int col;
        double scale;
        int data; // among convection_data_
    };
    std::map<int, std::vector<ConvectionTerm>> convection_rows_;
    // Into convection_values_, or straight into y's rows where the element values are the dofs.
    void applyConvection(int size, mfem::Vector& y) const;
    // The kernel's view of the forms, made at the first application; the values move with
    // every application.
    mutable std::vector<convection::Column> convection_columns_;
    mutable std::vector<int> convection_column_blocks_;
    mutable std::vector<convection::Row> convection_kernel_rows_;
    mutable std::map<int, mfem::Vector> convection_values_; // row -> its element values
    mutable std::vector<double> convection_scratch_;
};

} // namespace vornel::Core::WeakForms
