#pragma once
// The discrete adjoint of the uniform-field objective for a magnetostatic problem of the
// time-domain magnetic model in the vector-potential formulation: K lambda = dF/dA on the
// current mesh, and the shape gradient w = d(lambda^T K A*)/dx over the mesh vertices as
// one pass of configurational-force assembly (straight-sided tetrahedra). K is the
// curl-curl operator of the model's materials with the forward solve's essential
// constraints (homogeneous here) and tie projection.
//
// The gradient differentiates that operator alone, not the objective's own region nor the
// sources (remanence, source currents): their vertices must stay where they are, which the
// solver checks at every forward snapshot against where they were when it was made. A
// snapshot taken after the mesh moved must also hold a forward solution of the moved mesh.
#include "Core/Serialization/Admitted.hpp"
#include "Numerics/Optimization/ShapeSensitivity.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fem/lininteg.hpp>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}

namespace vornel::Electromagnetics::Optimization {

using TimeDomainMagnetic::TimeDomainMagneticModel;
class UniformFieldObjective;

// The boundary load int s c (n . curl v) dS of an H(curl) space, s the sign of d against
// the face normal at the face centre (+1 on a degenerate face).
class VectorFEBoundaryNormalCurlLFIntegrator : public mfem::LinearFormIntegrator
{
  public:
    VectorFEBoundaryNormalCurlLFIntegrator(mfem::Coefficient& c, std::array<double, 3> direction);
    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override;
    using mfem::LinearFormIntegrator::AssembleRHSElementVect;

  private:
    mfem::Coefficient* c_;
    std::array<double, 3> direction_;
};

class AdjointSolver : public Numerics::Optimization::ShapeSensitivity
{
  public:
    // A vertex number outside the mesh would be read past its end.
    static constexpr auto Admits =
        admits(Range::whole("n", {}, -2147483648.0, 2147483647.0),
               Range::whole("vertex_id", {}, 0, 2147483647.0));

    enum class NewtonCorrection : std::uint8_t
    {
        Off = 0,
        On = 1,
    };

    // Both must outlive the solver. A model that is already initialised has its target
    // region and sources located now, on the mesh as it stands; otherwise at the first
    // snapshot.
    AdjointSolver(TimeDomainMagneticModel const& model, UniformFieldObjective const& objective);
    ~AdjointSolver() override;

    void setRelativeTolerance(double tolerance) { relative_tolerance_ = tolerance; }
    void setAbsoluteTolerance(double tolerance) { absolute_tolerance_ = tolerance; }
    void setMaxIterations(int iterations)
    {
        Admission(Admits, "AdjointSolver.set_max_iterations").whole("n", iterations);
        max_iterations_ = iterations;
    }
    void setVerbose(bool verbose) { verbose_ = verbose; }

    // Refuses a mesh whose target region or sources have moved, and a forward solution that
    // was not solved again after the mesh moved. Collective.
    void snapshotForwardSolution();
    // Collective.
    void solve();
    void solveAdjoint() override;
    // Collective: the forward snapshot is distributed over the processes' dofs.
    void assembleShapeGradient(mfem::Vector& w) const;
    void assembleShapeStress(mfem::Vector& w) const override { assembleShapeGradient(w); }
    void getAdjointTrueDofs(mfem::Vector& out) const;

    // r = K0 x - f on the true dofs, zero on the forward's essential dofs. Collective.
    void assembleResidual(mfem::Vector const& x, mfem::Vector& r) const;
    // -lambda . r(A*), process-local. Collective.
    double residualDotAdjoint() const;
    // w at the vertex, then forward differences of lambda^T R with step h. The mesh ends
    // exactly as it was. Collective.
    std::vector<double> nodeFDCheck(int vertex, double h) const;
    // Collective.
    double computeTargetVolume() const;

    // Add integrators to unassembled forms on the model's space; the coefficients they refer
    // to live until the same builder is called again on the same thread.
    void buildOperator(mfem::ParBilinearForm& a, NewtonCorrection correction) const;
    void buildAdjointRHS(mfem::ParLinearForm& b, double V) const;
    void buildSourceRHS(mfem::ParLinearForm& f) const;

    TimeDomainMagneticModel const& getModel() const { return model_; }
    UniformFieldObjective const& getObjective() const { return objective_; }

  private:
    // The forward's essential true dofs, from its conditions as homogeneous constraints.
    mfem::Array<int> essentialTrueDofs() const;
    // w −= λ · ∂F/∂x of the loads the model registered on boundary faces (a prescribed
    // tangential field): the rim of a design face may lie on them.
    void addBoundaryLoadDerivative(mfem::Vector& w) const;
    // Refuses meshes the shape gradient's straight-tetrahedron formula does not cover.
    void requireStraightTetrahedra(char const* operation) const;
    // The vertices of the objective's target region and of the sources, with where they are
    // now and what holds them.
    void recordHeldVertices();
    void requireHeldVerticesInPlace() const;
    void requireFreshForwardSolution(mfem::Vector const& A, std::vector<double> const& positions) const;
    void see(mfem::Vector A, std::vector<double> positions);

    // The vertices the gradient assumes still, on the mesh (and its refinement sequence) they
    // were found on: where each was and which region holds it.
    struct HeldVertices
    {
        mfem::ParMesh const* mesh = nullptr;
        long sequence = -1;
        std::vector<int> ids;
        std::vector<double> positions;
        std::vector<std::size_t> holders;
        std::vector<std::string> holderNames;
    };

    TimeDomainMagneticModel const& model_;
    UniformFieldObjective const& objective_;
    std::unique_ptr<mfem::ParGridFunction> adjoint_;
    // The space and its sequence that the adjoint field was made for.
    mfem::ParFiniteElementSpace const* adjoint_space_ = nullptr;
    long adjoint_sequence_ = -1;
    std::unique_ptr<mfem::Vector> snapshot_;
    HeldVertices held_;
    // The forward solution and every vertex coordinate when last seen (when the solver was
    // made, then at each snapshot), on that mesh and sequence.
    std::unique_ptr<mfem::Vector> seen_solution_;
    std::vector<double> seen_positions_;
    mfem::ParMesh const* seen_mesh_ = nullptr;
    long seen_sequence_ = -1;
    double relative_tolerance_ = 1e-10;
    double absolute_tolerance_ = 1e-14;
    int max_iterations_ = 500;
    bool verbose_ = false;
};

} // namespace vornel::Electromagnetics::Optimization
