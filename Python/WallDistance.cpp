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

constexpr char const* wallDoc = R"(Wall of the wall-distance problem: the potential is zero on it.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* noWallDoc = R"(Boundary without a wall: zero normal flux of the potential, as on a
boundary without any condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* modelDoc = R"(Wall-distance model: solves Δφ = 1 with φ = 0 on the walls and
publishes φ as the coefficient function "WallDistance" (zero on the walls, negative inside).

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.)";

} // namespace

void register_WallDistance(nb::module_& top)
{
    using namespace Models::WallDistance;
    auto m = defineSubmodule(top, "walldistance");
    exportView<WallConditionTrait>(m, "WallConditionTrait");
    exportCondition<WallCondition, WallConditionTrait>(m, "WallCondition", wallDoc, "Name of the condition.")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    exportCondition<NoWallCondition, WallConditionTrait>(m, "NoWallCondition", noWallDoc, "Name of the condition.")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);

    exportDerived<WallDistanceModel, ModelTrait>(m, "WallDistanceModel", modelDoc)
        .def(nb::init<Marker const&>(), "marker"_a = Marker(Where::Volume, true))
        .def(
            "add_condition",
            [](WallDistanceModel& model, std::shared_ptr<WallConditionTrait> const& condition) {
                model.addCondition(condition);
            },
            "condition"_a.none(false), "Add a wall-distance condition")
        .def(
            "add_conditions",
            [](WallDistanceModel& model, std::vector<std::shared_ptr<WallConditionTrait>> conditions) {
                model.addConditions(checkedList(std::move(conditions), "WallConditionTrait"));
            },
            "conditions"_a, "Add multiple wall-distance conditions")
        .def("clear_conditions", [](WallDistanceModel& model) { model.clearConditions(); }, "Clear all conditions")
        .def(
            "get_conditions", [](WallDistanceModel const& model) { return model.getConditions(); },
            "Return the wall-distance conditions")
        .def(
            "get_marker", [](WallDistanceModel const& model) -> Marker const& { return model.getMarker(); },
            nb::rv_policy::reference_internal, "Return the marker of the WallDistanceModel.")
        .def(
            "number_of_dofs", [](WallDistanceModel const& model) { return model.numberOfDofs(); },
            "Return the number of degrees of freedom");
}

} // namespace vornel
