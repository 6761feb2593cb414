// Linear elasticity (submodule "structural"): the model, its clamped and traction
// boundaries and the linear elastic material.
#include "Models/Structural/StructuralMaterial.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Python/Bindings.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

using Models::Structural::FixedDisplacementBoundaryCondition;
using Models::Structural::LinearElasticMaterial;
using Models::Structural::StructuralConditionTrait;
using Models::Structural::StructuralMaterialTrait;
using Models::Structural::StructuralModel;
using Models::Structural::TractionBoundaryCondition;

constexpr char const* clampedDoc = R"(Fixed displacement (clamped) boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* tractionDoc = R"(Traction boundary condition (surface load).

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
traction : CffVectorVariableTrait or FixedVector
    Traction vector coefficient)";

constexpr char const* elasticMaterialDoc = R"(Linear elastic material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
youngs_modulus : float
    Young's modulus (E), positive
poissons_ratio : float
    Poisson's ratio (nu), in (-1, 0.5))";

constexpr char const* structuralModelDoc = R"(Structural model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.)";

void register_Structural_Conditions(nb::module_ const& m)
{
    exportView<StructuralConditionTrait>(m, "StructuralConditionTrait");
    exportCondition<FixedDisplacementBoundaryCondition, StructuralConditionTrait>(
        m, "FixedDisplacementBoundaryCondition", clampedDoc, "Name of the FixedDisplacementBoundaryCondition.")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    exportCondition<TractionBoundaryCondition, StructuralConditionTrait>(m, "TractionBoundaryCondition", tractionDoc,
                                                                         "Name of the TractionBoundaryCondition.")
        .def(nb::new_([](std::string const& name, Marker const& marker, nb::handle traction) {
                 return std::make_shared<TractionBoundaryCondition>(name, marker, to_cff_vector(traction, false));
             }),
             "name"_a, "marker"_a, "traction"_a.none(false));
}

void register_Structural_Materials(nb::module_ const& m)
{
    exportView<StructuralMaterialTrait>(m, "StructuralMaterialTrait");
    exportShared<LinearElasticMaterial, StructuralMaterialTrait>(
        m, "LinearElasticMaterial", elasticMaterialDoc,
        [](std::string const& name, Marker const& marker, double youngsModulus, double poissonsRatio) {
            return std::make_shared<LinearElasticMaterial>(name, marker, youngsModulus, poissonsRatio);
        },
        "name"_a, "marker"_a, "youngs_modulus"_a, "poissons_ratio"_a)
        .def(
            "get_attributes",
            [](LinearElasticMaterial const& material) {
                auto const attributes = material.getAttributes();
                return std::vector<int>(attributes.begin(), attributes.end());
            })
        .def(
            "get_name", [](LinearElasticMaterial const& material) { return std::string(material.getName()); },
            "Return the name of the LinearElasticMaterial.")
        .def("get_marker", &LinearElasticMaterial::getMarker, nb::rv_policy::reference_internal,
             "Return the marker of the LinearElasticMaterial.");
}

void register_Structural_Model(nb::module_ const& m)
{
    exportDerived<StructuralModel, ModelTrait>(m, "StructuralModel", structuralModelDoc)
        .def(nb::init<Marker const&, int>(), "marker"_a = Marker(Where::Volume, true), "order"_a = 1)
        .def(
            "get_materials", [](StructuralModel const& model) { return model.getMaterials(); },
            "Return the structural materials")
        .def(
            "add_material",
            [](StructuralModel& model, std::shared_ptr<StructuralMaterialTrait> const& material) {
                model.addMaterial(material);
            },
            "material"_a.none(false))
        .def(
            "add_materials",
            [](StructuralModel& model, std::vector<std::shared_ptr<StructuralMaterialTrait>> materials) {
                model.addMaterials(checkedList(std::move(materials), "StructuralMaterialTrait"));
            },
            "materials"_a, "Add multiple structural materials")
        .def(
            "add_condition",
            [](StructuralModel& model, std::shared_ptr<StructuralConditionTrait> const& condition) {
                model.addCondition(condition);
            },
            "condition"_a.none(false))
        .def(
            "add_conditions",
            [](StructuralModel& model, std::vector<std::shared_ptr<StructuralConditionTrait>> conditions) {
                model.addConditions(checkedList(std::move(conditions), "StructuralConditionTrait"));
            },
            "conditions"_a, "Add multiple structural conditions")
        .def("clear_conditions", [](StructuralModel& model) { model.clearConditions(); }, "Clear all conditions")
        .def("clear_materials", [](StructuralModel& model) { model.clearMaterials(); }, "Clear all materials")
        .def(
            "get_conditions", [](StructuralModel const& model) { return model.getConditions(); },
            "Return the structural conditions")
        .def(
            "get_marker", [](StructuralModel const& model) -> Marker const& { return model.getMarker(); },
            nb::rv_policy::reference_internal, "Return the marker of the StructuralModel.");
}

} // namespace

void register_Structural(nb::module_& top)
{
    auto m = defineSubmodule(top, "structural");
    register_Structural_Conditions(m);
    register_Structural_Materials(m);
    register_Structural_Model(m);
}

} // namespace vornel
