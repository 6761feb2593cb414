#pragma once
// The pre-solves that turn coil descriptions into potentials: the eddy-current suppression
// layer, the generalized source potential, the unit potential of open solid coils and the
// coil potential of every coil. All are collective over the processes, run for the same
// coils in the same order.
#include "Numerics/Solvers/SolverAmg.hpp"

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHOne;
class GfVariable;
class Marker;
class MeshField;
class Mesh;
class WeakFormManager;
} // namespace vornel

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;
using CoilList = std::vector<std::shared_ptr<CoilSpecification>>;

namespace ExcitationCoilSolver {

// Each coil's share goes into the fields of its own layer (CoilFieldLayer).
void markEddySuppressionLayer(ExcitationCoilModel const& model, CoilList const& coils);
void calculateGeneralizedSourcePotential(ExcitationCoilModel const& model, CoilList const& coils);
void solveUnitPotential(ExcitationCoilModel const& model, CoilList const& coils);
void solveCoilPotential(ExcitationCoilModel const& model, CoilList const& coils);

// The settings of the coil-potential solve.
SolverAmg::Settings coilPotentialSettings();

// A pre-solve whose non-convergence its settings only report (the coil potential's, the
// stranded equilibration's): it prints so and the run goes on with its last iterate. Watched
// apart, so that the magnetic model's solve, which it runs inside, is not taken to have failed.
void solveWatchedApart(WeakFormManager const& manager, GfVariable& variable, mfem::Array<int> const& fixed,
                       SolverAmg::Settings const& settings);

} // namespace ExcitationCoilSolver

// The cells of a volume marker that share a vertex with a set of boundary faces.
class SkinLayerFunction
{
  public:
    SkinLayerFunction(Marker const& boundary, Mesh const& mesh);
    ~SkinLayerFunction();
    // 1 on every cell of `cells` that touches the faces; other cells keep their values.
    void paintVar(MeshField& field, Marker const& cells) const;
    // Whether a local cell has a vertex on the faces that lies on none of the faces of
    // `other` (built on the same mesh).
    bool touchesAwayFrom(int cell, SkinLayerFunction const& other) const;
    bool touches(int cell) const;

  private:
    Mesh const& mesh_;
    std::shared_ptr<FeSpaceHOne> space_;
    std::unique_ptr<GfVariable> indicator_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
