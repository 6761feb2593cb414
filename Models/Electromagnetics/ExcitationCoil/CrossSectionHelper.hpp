#pragma once
// The cross-section area of every coil in every coil cell. A potential runs inside each coil
// from 0 on its In terminal to 1 on its Out terminal; the areas of its iso-surfaces at 101
// levels, per coil piece, interpolated at the potential of a cell's centre, give the cell's
// area. A closed coil is solved twice, the second time cut where the first potential is 0.5.
#include "Core/Types/FixedVector.hpp"

#include <map>
#include <unordered_map>
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class GfVariable;
class Mesh;
class WeakFormManager;
} // namespace vornel

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;
class GfCrossSectionPotential;

namespace CrossSectionHelper {

using CoilList = std::vector<std::shared_ptr<CoilSpecification>>;

// The areas of one open coil, per coil piece, one per level. Every process inserts the same
// pieces in the same order and none later, so all of them walk it alike when they sum it.
class CrossSectionValuesMap : public std::unordered_map<int, std::vector<double>>
{
  public:
    CrossSectionValuesMap(std::size_t levels, std::vector<int> const& groups);
};

// The open coils of each field layer are solved together in that layer's cross-section
// potential: coils of one layer share no dof, so each runs from its own terminals alone.
void solveCoilCrossSection(ExcitationCoilModel const& model, Mesh const& mesh, CoilList const& coils);

// The diffusion form of one coil and, for an open coil, the Dirichlet data 0 on its In and 1
// on its Out terminal, whose true dofs are appended to `essential`.
// Instantiated for a constant coefficient on the cross-section potential and for a magnetic
// model's conductivity on a coil potential's residual.
template <typename CoefficientPtr, typename Space, typename Field>
void setupFormsWithInflow0Outflow1Dirichlet(WeakFormManager& manager, Space& space, mfem::Array<int>& essential,
                                            Field& field, CoilSpecification const& coil,
                                            CoefficientPtr const& coefficient);

// The k-th table, potential and coil belong together.
using CrossSectionPotentials = std::vector<GfCrossSectionPotential const*>;
void calculateCrossSection(Mesh const& mesh, std::vector<double> const& levels,
                           std::vector<CrossSectionValuesMap>& tables, CrossSectionPotentials const& potentials,
                           CoilList const& openCoils);
void setCrossSectionVar(Mesh const& mesh, std::vector<double> const& levels, std::vector<CrossSectionValuesMap>& tables,
                        CrossSectionPotentials const& potentials, CoilList const& openCoils);

// The area of the polygon cut from one cell at one level of a vertex-valued potential.
double cellSectionArea(mfem::Mesh const& mesh, int cell, mfem::Vector const& vertexValues, double level,
                       std::vector<FixedVector>& scratch);
void sortPointsByAngle(std::vector<FixedVector>& points);
// The area of an angle-ordered convex polygon, as a fan from its first point.
double calculate_area(std::vector<FixedVector> const& points);
// The same as a closed fan about the centroid.
double calculate_area2(std::vector<FixedVector> const& points);

} // namespace CrossSectionHelper

} // namespace vornel::Electromagnetics::ExcitationCoil
