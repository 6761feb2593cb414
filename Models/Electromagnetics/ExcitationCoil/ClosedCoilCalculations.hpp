#pragma once
// The per-cell data on which closed-coil currents and every coil's direction rest. A closed
// coil has no terminals: a plane through its seed point cuts a thin layer of cells, a hat
// function that rises from 0 to 1 across that layer carries one circulation along the loop,
// and the current through the cut normalises it. Every function is collective: all
// processes call it for the same coils in the same order.
#include "Core/Machine/Parallel.hpp"
#include "Core/Types/FixedVector.hpp"

#include <memory>
#include <vector>

namespace vornel {
class Marker;
class Mesh;
} // namespace vornel

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class ExcitationCoilModel;
class GfCoilHatFunction;

namespace ClosedCoilCalculations {

// The coil cell that holds the point, agreed over all processes.
RankIndex findPointIndex(Mesh const& mesh, FixedVector const& point, Marker const& coilMarker);
// 1 on the coil cells that the plane cuts, 0 on its other cells.
void markCutPlane(Mesh const& mesh, FixedVector const& planePoint, FixedVector const& planeNormal,
                  Marker const& coilMarker);
// Keeps only the face-connected piece of the cut layer that holds the anchor cell.
void isolateAnchorPointCellSet(Mesh const& mesh, Marker const& coilMarker, RankIndex const& anchor);
// 1 on the positive side of the plane, 0 on the negative side, on the vertices of the cut layer,
// which it widens to the cells that function's hanging vertices make it vary in.
void setupHatFunction(Mesh const& mesh, Marker const& coilMarker, FixedVector const& planePoint,
                      FixedVector const& planeNormal, GfCoilHatFunction& hat);
// The current that the present coil potential and hat function carry through the cut, per turn.
double normalizeElectricCurrent(Mesh const& mesh, CoilSpecification const& coil, Marker const& coilMarker,
                                ExcitationCoilModel const& model);
// Numbers each coil's disjoint pieces, sets each coil's group ids and the direction signs.
void assignCoilGroups(Mesh const& mesh, std::vector<std::shared_ptr<CoilSpecification>> const& coils);

} // namespace ClosedCoilCalculations

} // namespace vornel::Electromagnetics::ExcitationCoil
