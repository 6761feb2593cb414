// Linear elasticity (submodule "structural"): the model, its clamped and traction
// boundaries and the linear elastic material.
#include "Models/Structural/StructuralMaterial.hpp"
#include "Models/Structural/StructuralModel.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Python/Bindings.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <format>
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

// The raw string reaches Python as written, line breaks and leading blanks included, so the
// section heads have to stay at the left margin. Indenting them to match the C++ would show up in
// help().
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
    Young's modulus (E)
poissons_ratio : float
    Poisson's ratio (nu))";

constexpr char const* structuralModelDoc = R"(Structural model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.)";

void register_Structural_Conditions(nb::module_ const& m)
{
    // The trait comes first because nanobind can only attach a derived class to a base it already
    // knows. Binding a condition ahead of it would fail while the module is being imported.
    exportView<StructuralConditionTrait>(m, "StructuralConditionTrait");
    exportCondition<FixedDisplacementBoundaryCondition, StructuralConditionTrait>(
        m, "FixedDisplacementBoundaryCondition", clampedDoc, "Name of the FixedDisplacementBoundaryCondition.")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    // The traction is taken as a bare handle and converted inside the factory; a parameter typed
    // as the coefficient would limit the call to ready-made coefficient objects. None is refused
    // at the argument check, before the factory runs.
    exportCondition<TractionBoundaryCondition, StructuralConditionTrait>(m, "TractionBoundaryCondition", tractionDoc,
                                                                         "Name of the TractionBoundaryCondition.")
        .def(shared_new([](std::string const& name, Marker const& marker, nb::handle traction) {
                 // The conversion runs in the lambda handed to givenAs, with the owner and the
                 // argument named beside it: a condition called "load" gives the owner text
                 // "TractionBoundaryCondition 'load'". The string "traction" has to follow the
                 // keyword below if that is renamed.
                 auto vector = givenAs(std::format("TractionBoundaryCondition '{}'", name), "traction",
                                       [&] { return to_cff_vector(traction, false); });
                 return std::make_shared<TractionBoundaryCondition>(name, marker, std::move(vector));
             }),
             "name"_a, "marker"_a, "traction"_a.none(false));
}

void register_Structural_Materials(nb::module_ const& m)
{
    exportView<StructuralMaterialTrait>(m, "StructuralMaterialTrait");
    // Built in place, nothing being coerced: a Python subclass may then call this __init__ from
    // its own, whatever arguments its own takes.
    auto materialClass =
        exportDerived<LinearElasticMaterial, StructuralMaterialTrait>(m, "LinearElasticMaterial", elasticMaterialDoc);
    // Both trailing parameters are double, so only position ties E and nu to their keywords.
    // Exchanging the two keyword names would still compile.
    materialClass.def(nb::init<std::string const&, Marker const&, double, double>(), "name"_a, "marker"_a,
                      "youngs_modulus"_a, "poissons_ratio"_a);
    withNameAndMarker(materialClass).def("get_attributes", [](LinearElasticMaterial const& material) {
        auto const attributes = material.getAttributes();
        // The attributes are copied into a std::vector<int>, which nanobind turns into a Python
        // list. Editing that list does not change the material.
        return std::vector<int>(attributes.begin(), attributes.end());
    });
}

void register_Structural_Model(nb::module_ const& m)
{
    auto modelClass = exportDerived<StructuralModel, ModelTrait>(m, "StructuralModel", structuralModelDoc);
    auto& lists = withConditionList<StructuralConditionTrait>(modelClass, "structural");
    // The default Marker becomes a Python object while this def runs, not at the first call, so
    // Marker must be bound earlier. Calls that leave the argument out share that one object.
    withMarkerOf(withMaterialList<StructuralMaterialTrait>(lists, "structural"))
        .def(nb::init<Marker const&, int>(), "marker"_a = Marker(Where::Volume, true), "order"_a = 1);
}

} // namespace

void register_Structural(nb::module_& top)
{
    // All three steps receive the submodule, not the top module, so their classes land in
    // "structural". The model goes last, after the traits its two lists are built on.
    auto m = defineSubmodule(top, "structural");
    register_Structural_Conditions(m);
    register_Structural_Materials(m);
    register_Structural_Model(m);
}

} // namespace vornel
