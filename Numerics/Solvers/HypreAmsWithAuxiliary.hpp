#pragma once
// Auxiliary-space Maxwell preconditioners whose auxiliary operators are built here rather
// than by the library from the space, so that they can be reduced by the same constraint
// projection (periodic or matched interfaces) as the system matrix they precondition.
#include "Core/Mesh/ConstraintProjection.hpp"

#include <linalg/hypre.hpp>

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// HYPRE's AMS over a caller-built discrete gradient and either a vector interpolation
// (optionally with its components) or the vertex coordinates of the H1 partner.
class HypreAmsWithAuxiliary : public mfem::HypreSolver
{
  public:
    // Coordinate form; `y` and `z` may be null for space dimensions below 3.
    HypreAmsWithAuxiliary(mfem::HypreParMatrix const& A, int dim, std::unique_ptr<mfem::HypreParMatrix> G,
                          std::unique_ptr<mfem::HypreParVector> x, std::unique_ptr<mfem::HypreParVector> y,
                          std::unique_ptr<mfem::HypreParVector> z);
    // Interpolation form; the components may be null.
    HypreAmsWithAuxiliary(mfem::HypreParMatrix const& A, int dim, std::unique_ptr<mfem::HypreParMatrix> G,
                          std::unique_ptr<mfem::HypreParMatrix> Pi, std::unique_ptr<mfem::HypreParMatrix> Pix,
                          std::unique_ptr<mfem::HypreParMatrix> Piy, std::unique_ptr<mfem::HypreParMatrix> Piz);
    ~HypreAmsWithAuxiliary() override;
    HypreAmsWithAuxiliary(HypreAmsWithAuxiliary const&) = delete;
    HypreAmsWithAuxiliary& operator=(HypreAmsWithAuxiliary const&) = delete;

    // Recreates the AMS object on the new matrix with the kept auxiliary objects; the
    // operator must be a HypreParMatrix.
    void SetOperator(mfem::Operator const& op) override;
    operator HYPRE_Solver() const override { return ams_; }
    HYPRE_PtrToParSolverFcn SetupFcn() const override;
    HYPRE_PtrToParSolverFcn SolveFcn() const override;

    // Tells AMS that part of the domain has no mass term; stays in force across
    // SetOperator.
    void setZeroBetaPoisson(bool zero);
    bool getZeroBetaPoisson() const { return zero_beta_poisson_; }
    // Another cycle (a HYPRE_AMSSetCycleType code) than the default of the auxiliary form
    // given, and another strength threshold for the vector-interpolation multigrid than the
    // default of both; both stay in force across SetOperator.
    void setCycle(int type, double vectorStrongThreshold);
    int getDim() const { return dim_; }
    bool usesCoordinates() const { return Pi_ == nullptr; }
    mfem::HypreParMatrix const& getGradient() const { return *G_; }
    mfem::HypreParMatrix const* getInterpolation() const { return Pi_.get(); }
    mfem::HypreParVector const* getCoordinate(int direction) const;

  private:
    static constexpr double defaultStrongThreshold = 0.25;

    void initSolver(int dim);
    int cycleType() const;
    void applySmoother();
    void destroyAms();

    int dim_ = 0;
    bool zero_beta_poisson_ = false;
    int cycle_type_ = 0; // 0: the default for the auxiliary form given
    double vector_strong_threshold_ = defaultStrongThreshold;
    HYPRE_Solver ams_ = nullptr;
    std::unique_ptr<mfem::HypreParMatrix> G_;
    std::unique_ptr<mfem::HypreParMatrix> Pi_, Pix_, Piy_, Piz_;
    std::unique_ptr<mfem::HypreParVector> x_, y_, z_;
};

// The library's AMS built from the space, print level 0.
std::shared_ptr<mfem::HypreAMS> makeAms(mfem::ParFiniteElementSpace& fes, mfem::HypreParMatrix const& A,
                                        bool zeroBetaPoisson);

// AMS for a Nedelec space of any order: the discrete gradient of the H1 space of the
// Nedelec order, the whole-vector interpolation from the first-order vector H1 space, and
// the two auxiliary corrections applied side by side between the smoothings. Collective.
std::shared_ptr<HypreAmsWithAuxiliary> makeFirstOrderInterpolationAms(mfem::ParFiniteElementSpace& fes,
                                                                      mfem::HypreParMatrix const& A);

// AMS on vertex coordinates (order 1) or on the vector H1 interpolation (higher orders)
// of an H1 partner of the given order. Collective.
std::shared_ptr<HypreAmsWithAuxiliary> makeUnconstrainedCoordinateAms(mfem::ParFiniteElementSpace& fes, int order,
                                                                      mfem::HypreParMatrix const& A,
                                                                      bool zeroBetaPoisson);

// Builds AMS preconditioners for a Nedelec space whose degrees of freedom may be tied by
// constraint pairs, keeping the H1 partners and their projections between builds.
class ConstraintAmsSolver
{
  public:
    ConstraintAmsSolver(mfem::ParFiniteElementSpace const& fes, int order);
    ~ConstraintAmsSolver();
    ConstraintAmsSolver(ConstraintAmsSolver const&) = delete;
    ConstraintAmsSolver& operator=(ConstraintAmsSolver const&) = delete;

    // The scalar H1 partner's projection from the pairs of every condition, in order.
    // Collective.
    template <typename Conditions>
    ConstraintProjection const* getOrBuildH1Partner(Conditions const& conditions) const
    {
        if (h1_projection_) return h1_projection_.get();
        ensureH1Space();
        std::vector<DofPair> pairs;
        for (auto const& condition : conditions)
        {
            auto const part = condition->dofPairs(*h1_space_);
            pairs.insert(pairs.end(), part.begin(), part.end());
        }
        return buildH1Projection(std::move(pairs));
    }

    // The vector partner with `vdim` components, its pairs lifted component by component
    // from the scalar partner's. Collective.
    ConstraintProjection const* getOrBuildVectorH1Partner(int vdim) const;

    std::shared_ptr<mfem::HypreAMS> buildUnconstrainedAms(mfem::HypreParMatrix& A, bool zeroBetaPoisson) const;

    // AMS on the compact system `reducedA` = Pc_eᵀ A Pc_e: the auxiliary operators are
    // reduced by the edge and node projections. getOrBuildH1Partner must have run.
    std::shared_ptr<HypreAmsWithAuxiliary> buildReducedAms(mfem::HypreParMatrix& reducedA,
                                                           mfem::HypreParMatrix const& A,
                                                           ConstraintProjection const& edgeProjection,
                                                           ConstraintProjection const& nodeProjection) const;

    // Drops the partners; the owner calls it after a mesh change.
    void invalidate();

  private:
    void ensureH1Space() const;
    ConstraintProjection const* buildH1Projection(std::vector<DofPair> pairs) const;

    mfem::ParFiniteElementSpace const& fes_;
    int order_;
    mutable std::unique_ptr<mfem::FiniteElementCollection> h1_collection_;
    mutable std::unique_ptr<mfem::ParFiniteElementSpace> h1_space_;
    mutable std::shared_ptr<ConstraintProjection> h1_projection_;
    mutable std::unique_ptr<mfem::ParFiniteElementSpace> vector_h1_space_;
    mutable std::shared_ptr<ConstraintProjection> vector_h1_projection_;
};

} // namespace vornel
