// The wall-distance model and its two boundary conditions (submodule "walldistance").
#include "Models/WallDistance/WallDistanceModel.hpp"
#include "Models/WallDistance/conditions/WallConditions.hpp"
#include "Python/Bindings.hpp"
#include "Python/Export.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

// Holds the Python docstrings and the one function that fills the wall-distance submodule. That
// function creates the submodule inside the parent module and hands it to each export helper. The
// condition trait ties the exports together: both conditions name it as their base, and the
// model's condition list is typed on it.
constexpr char const* wallConditionDoc = R"(Marks a boundary as a wall (zero wall distance).

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* noWallDoc = R"(Marks a boundary that is not a wall (e.g. an inlet, outlet, or symmetry plane).

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* wallModelDoc = R"(Wall distance model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.)";

} // namespace

void register_WallDistance(nb::module_& top)
{
    using namespace Models::WallDistance;
    auto m = defineSubmodule(top, "walldistance");
    // Exported ahead of the two conditions because nanobind expects a base class to be registered
    // before the classes derived from it.
    exportView<WallConditionTrait>(m, "WallConditionTrait");
    exportCondition<NoWallCondition, WallConditionTrait>(m, "NoWallCondition", noWallDoc, "")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    exportCondition<WallCondition, WallConditionTrait>(m, "WallCondition", wallConditionDoc, "")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);

    auto modelClass = exportDerived<WallDistanceModel, ModelTrait>(m, "WallDistanceModel", wallModelDoc);
    // nanobind converts a default argument to a Python object while the binding is made, so Marker
    // must already be registered when this runs.
    withConditionList<WallConditionTrait>(modelClass, "wall-distance")
        .def(nb::init<Marker const&>(), "marker"_a = Marker(Where::Volume, true));
}

} // namespace vornel
