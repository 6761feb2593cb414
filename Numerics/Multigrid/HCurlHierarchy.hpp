#pragma once
// The polynomial-order hierarchy of an H(curl) space for the p-multigrid: level l holds
// the Nedelec space of order l + 1 on one mesh, the finest level being the model's own
// space. Only level 0 is solved with an assembled matrix.
//
// The level operators are matrix-free libCEED operators on the local (L-vector) dofs,
// applied on true dofs as P^T A P, with exact true-dof diagonals for the smoothers; level 0
// is assembled from its operator.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <linalg/operator.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHCurl;
class FeSpaceHOne;
} // namespace vornel

namespace vornel::Multigrid {

class FeSpaceHCurlHierarchy
{
  public:
    // Collective: assembles the gradients and prolongations.
    FeSpaceHCurlHierarchy(mfem::ParMesh& mesh, int p_max, FeSpaceHCurl& fine);
    ~FeSpaceHCurlHierarchy();
    FeSpaceHCurlHierarchy(FeSpaceHCurlHierarchy const&) = delete;
    FeSpaceHCurlHierarchy& operator=(FeSpaceHCurlHierarchy const&) = delete;

    mfem::ParFiniteElementSpace& space(int level);
    mfem::ParFiniteElementSpace const& space(int level) const;
    mfem::ParFiniteElementSpace& h1Space(int level);
    mfem::ParFiniteElementSpace const& h1Space(int level) const;
    // Built by the space on first request and owned by it.
    mfem::HypreParMatrix& trueDofMatrix(int level);
    mfem::HypreParMatrix& h1TrueDofMatrix(int level);
    // Discrete gradient from true dofs of h1Space(level) to true dofs of space(level).
    mfem::HypreParMatrix const& gradient(int level) const;
    // Interpolation from true dofs of space(level) to true dofs of space(level + 1).
    mfem::HypreParMatrix const& prolongation(int level) const;
    int finestLevel() const { return p_max_ - 1; }
    int p_max() const { return p_max_; }

  private:
    int p_max_;
    FeSpaceHCurl& fine_;
    std::vector<std::unique_ptr<FeSpaceHCurl>> coarse_spaces_;
    std::vector<std::unique_ptr<FeSpaceHOne>> h1_spaces_;
    std::vector<std::unique_ptr<mfem::HypreParMatrix>> gradients_;
    std::vector<std::unique_ptr<mfem::HypreParMatrix>> prolongations_;
};

// The H1 true dofs touched by the gradient of at least one essential edge dof: nodal
// corrections there would move the fixed edge values.
mfem::Array<int> nodalEssentialTdofs(mfem::HypreParMatrix const& G, mfem::Array<int> const& essentialEdgeTdofs);

// P^T A P on true dofs with essential rows and columns replaced by the identity (the
// library's DIAG_ONE policy), for a symmetric local operator A.
class MatrixFreeLevelOperator : public mfem::Operator
{
  public:
    MatrixFreeLevelOperator(std::shared_ptr<mfem::Operator const> localOperator, mfem::HypreParMatrix const& P,
                            mfem::Array<int> essentialTdofs);
    ~MatrixFreeLevelOperator() override;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override;
    // The true-dof diagonal, 1 at essential dofs.
    void AssembleDiagonal(mfem::Vector& diag) const override;
    // Takes the diagonal of a twin of the local operator: a libCEED operator keeps the data
    // of a diagonal assembly for as long as it lives, about the size of a stored matrix,
    // while a twin's dies with it.
    void assembleDiagonalThroughTwin(std::unique_ptr<mfem::Operator> twin);

    std::shared_ptr<mfem::Operator const> const localOperator;

  private:
    mfem::HypreParMatrix const& P_;
    std::unique_ptr<mfem::RAPOperator> triple_product_;
    mfem::Array<int> essential_tdofs_;
    std::unique_ptr<mfem::ConstrainedOperator> constrained_;
    mfem::Vector diagonal_;
};

// Everything the p-multigrid solver needs of one build: the operators of all levels, the
// assembled level-0 matrix and the essential lists. Movable, not copyable.
struct PMultigridHierarchy
{
    PMultigridHierarchy();
    ~PMultigridHierarchy();
    PMultigridHierarchy(PMultigridHierarchy&&) noexcept;
    PMultigridHierarchy& operator=(PMultigridHierarchy&&) noexcept;

    // Entry l >= 1 is the level operator of space(l); entry 0 is empty unless there is one
    // level only.
    std::vector<std::shared_ptr<mfem::Operator const>> levelOperators;
    // Level 0 on true dofs, essential rows and columns eliminated with 1 on the diagonal.
    std::unique_ptr<mfem::HypreParMatrix> coarseMatrix;
    std::vector<mfem::Array<int>> levelEssentialTdofs;
    // Empty, or one nodal operator per level >= 1 (entry 0 empty).
    std::vector<std::shared_ptr<mfem::Operator const>> auxiliaryOperators;
    std::vector<mfem::Array<int>> auxiliaryEssentialTdofs;
};

class MatrixFreeHierarchyBuilder
{
  public:
    MatrixFreeHierarchyBuilder(FeSpaceHCurlHierarchy& hierarchy, std::function<mfem::Array<int>(int)> essentialDofs);

    // Curl-curl plus mass with one constant per element attribute (attribute a at a - 1).
    PMultigridHierarchy build(std::vector<double> const& curlCurlCoefficients,
                              std::vector<double> const& massCoefficients, TimeStamp const& stamp) const;
    // The same operator from the model's form descriptions (CurlCurl and Mass forms).
    PMultigridHierarchy buildFromForms(std::vector<Core::WeakForms::CeedFormSpec> const& forms,
                                       TimeStamp const& stamp) const;
    // The nodal operators G^T A G of levels >= 1 as H1 diffusion with the coefficients of
    // the Mass forms: on gradients the curl-curl term vanishes.
    void buildAuxiliaryOperators(PMultigridHierarchy& hierarchy, std::vector<Core::WeakForms::CeedFormSpec> forms,
                                 TimeStamp const& stamp) const;

  private:
    // The local operator of one level's space; `keep` false for a twin built only for its
    // diagonal, whose libCEED operators must not outlive it.
    using LevelFactory = std::function<std::unique_ptr<mfem::Operator>(mfem::ParFiniteElementSpace&, bool keep)>;
    PMultigridHierarchy buildLevels(LevelFactory const& levelOperator,
                                    std::vector<Core::WeakForms::CeedFormSpec> const& massForms,
                                    TimeStamp const& stamp) const;

    FeSpaceHCurlHierarchy& hierarchy_;
    std::function<mfem::Array<int>(int)> essential_dofs_;
};

} // namespace vornel::Multigrid
