#pragma once
// A discrete interpolator whose element matrix is that of the reference element: the
// gradient into an edge space and the curl of an edge space into a face space map the
// degrees of freedom without the element's shape entering (the de Rham diagram commutes
// with the Piola maps), so on a mesh of one cell type every cell has the same matrix before
// the orientation of its dofs is applied. Computing it once per cell type instead of once
// per cell makes the assembly of these operators, which otherwise evaluates the basis at
// every dof node of every cell, a matter of copying.
#include <mfem.hpp>

#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace vornel {

class ReferenceInterpolator : public mfem::DiscreteInterpolator
{
  public:
    // Which of the two interpolators: the gradient of an H1 space into an H(curl) space, or
    // the curl of an H(curl) space into an H(div) space.
    enum class Kind
    {
        Gradient,
        Curl,
    };

    explicit ReferenceInterpolator(Kind kind);

    void AssembleElementMatrix2(mfem::FiniteElement const& domain, mfem::FiniteElement const& range,
                                mfem::ElementTransformation& T, mfem::DenseMatrix& matrix) override;

  private:
    // The pairs whose element matrices are known to be shape-free; any other pair goes to
    // the library's interpolator cell by cell.
    bool shapeFree(mfem::FiniteElement const& domain, mfem::FiniteElement const& range) const;

    Kind kind_;
    std::unique_ptr<mfem::DiscreteInterpolator> exact_; // the library's interpolator of this kind
    // Keyed by what tells two elements apart within one pair of spaces: the cell type, the
    // element kinds and their sizes, so that a mesh of mixed cells or orders keeps each apart.
    using Key = std::tuple<int, int, int, int, int, int, int>;
    std::map<Key, mfem::DenseMatrix> matrices_;
};

// The identity from a vector field of a nodal space into an edge space: row k of a cell's
// matrix is the shape functions at edge node k times J t_k, t_k the node's reference tangent.
// On an affine cell J is one matrix, the library's Jacobian at every node to the bit, and the
// shapes at the nodes are those of the reference cell: both are taken once (per cell and per
// pair of elements) where the library evaluates the basis and the Jacobian at every node of
// every cell. Other cells and elements go to the library's interpolator.
class AffineIdentityInterpolator : public mfem::DiscreteInterpolator
{
  public:
    AffineIdentityInterpolator();
    ~AffineIdentityInterpolator() override;

    void AssembleElementMatrix2(mfem::FiniteElement const& domain, mfem::FiniteElement const& range,
                                mfem::ElementTransformation& T, mfem::DenseMatrix& matrix) override;

  private:
    struct Tables
    {
        int functions = 0;
        std::vector<double> shapes;   // (edge node, function)
        std::vector<double> tangents; // (edge node, component)
    };
    Tables const& tablesFor(mfem::FiniteElement const& domain, mfem::FiniteElement const& range);

    std::unique_ptr<mfem::DiscreteInterpolator> exact_;
    using Key = std::tuple<int, int, int, int, int, int>;
    std::map<Key, Tables> tables_;
};

} // namespace vornel
