// Bindings of the electrostatics area: the model and its solver, the formulation choice,
// the conditions, the material with its permittivity methods and the corner-singularity
// boundary function, all in `vornel.electromagnetics.electrostatics`.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsMeshRefiner.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsModel.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsOutputs.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticsSolver.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::Electrostatics {

std::shared_ptr<ElectricPermittivityMethodTrait> to_electric_permittivity_method(nb::handle value)
{
    if (value.is_none()) return std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0);
    if (nb::isinstance<ElectricPermittivityMethodTrait>(value))
        return nb::cast<std::shared_ptr<ElectricPermittivityMethodTrait>>(value);
    if (is_python_number(value))
        return std::make_shared<ElectricPermittivityMethodRelativeConstant>(nb::cast<double>(value));
    throw make_type_error("Expected ElectricPermittivityMethodTrait | float | int | None");
}

namespace {

constexpr char const* relativeConstantDoc = R"(Relative electric permittivity method with a constant value.

Parameters
----------
relative_electric_permittivity : float
    Relative electric permittivity.)";

// The function's value is used as it stands, unlike the relative constant: say so plainly,
// a script that passes a relative value gets a permittivity some 1e11 times too large.
constexpr char const* functionMethodDoc = R"(Absolute electric permittivity method backed by a scalar coefficient function.

Parameters
----------
cff_scalar_variable : CffScalarVariableTrait
    Coefficient-function variable providing the absolute permittivity eps in F/m (not
    multiplied by the vacuum permittivity).)";

constexpr char const* materialDoc = R"(Electrostatic material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
electric_permittivity : ElectricPermittivityMethodTrait, optional
    Electric permittivity method (None -> vacuum); a number is the relative permittivity)";

constexpr char const* modelDoc = R"(Electrostatics model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
formulation : Formulation, optional
    Continuous (H1) or Discontinuous (DG) Galerkin formulation.)";

// The name and marker reading of the bound classes, with the texts naming the class.
template <typename Class, typename T>
void withNameAndMarker(nb::class_<Class, T>& cls, char const* name, bool marker, char const* nameReturn)
{
    std::string const className(name);
    cls.def(
        "get_name", [](Class const& object) { return std::string(object.getName()); },
        (std::string("Return the name of the ") + className + ".\n\nReturns\n-------\nstr\n    " + nameReturn)
            .c_str());
    if (marker)
        cls.def("get_marker", &Class::getMarker, nb::rv_policy::reference_internal,
                (std::string("Return the marker of the ") + className + ".").c_str());
}

// A condition built through the scalar coercion: a number, an expression text or a shared
// coefficient object.
template <typename Condition>
void exportCoercedCondition(nb::module_ const& m, char const* name, char const* doc, char const* parameter,
                            char const* nameReturn)
{
    auto cls = exportShared<Condition, ElectrostaticConditionTrait>(
        m, name, doc,
        [](std::string const& conditionName, Marker const& marker, nb::handle value) {
            return std::make_shared<Condition>(conditionName, marker, to_cff_scalar(value, false));
        },
        "name"_a, "marker"_a, nb::arg(parameter));
    withNameAndMarker(cls, name, true, nameReturn);
}

// Sequences in: a None element would reach the model as an empty entry, so it is refused
// before anything is added.
template <typename T>
std::vector<std::shared_ptr<T>> checkedList(std::vector<std::shared_ptr<T>> items, char const* what)
{
    for (auto const& item : items)
        if (!item) throw make_type_error((std::string("Expected a sequence of ") + what + " without None").c_str());
    return items;
}

} // namespace

void register_Electrostatics_Material(nb::module_ const& m)
{
    exportView<ElectrostaticMaterialTrait>(m, "ElectrostaticMaterialTrait");
    exportView<ElectricPermittivityMethodTrait>(m, "ElectricPermittivityMethodTrait");
    exportDerived<ElectricPermittivityMethodRelativeConstant, ElectricPermittivityMethodTrait>(
        m, "ElectricPermittivityMethodRelativeConstant", relativeConstantDoc)
        .def(nb::init<double>(), "relative_electric_permittivity"_a);
    exportDerived<ElectricPermittivityMethodFunction, ElectricPermittivityMethodTrait>(
        m, "ElectricPermittivityMethodFunction", functionMethodDoc)
        .def(nb::init<std::shared_ptr<CffScalarVariableTrait>>(), "cff_scalar_variable"_a.none(false));
    auto material = exportShared<ElectrostaticMaterial, ElectrostaticMaterialTrait>(
        m, "ElectrostaticMaterial", materialDoc,
        [](std::string const& name, Marker const& marker, nb::handle permittivity) {
            return std::make_shared<ElectrostaticMaterial>(name, marker,
                                                           to_electric_permittivity_method(permittivity));
        },
        "name"_a, "marker"_a, "electric_permittivity"_a = nb::none());
    withNameAndMarker(material, "ElectrostaticMaterial", true, "Name of the material.");
}

void register_Electrostatics_Conditions(nb::module_ const& m)
{
    exportView<ElectrostaticConditionTrait>(m, "ElectrostaticConditionTrait");
    exportCoercedCondition<ElectricPotentialCondition>(
        m, "ElectricPotentialCondition",
        "Electric potential condition.\n\nParameters\n----------\nname : str\n    Name of the condition\nmarker : "
        "Marker\n    Marker of the boundary or volume\nelectric_potential : CffScalarVariableTrait or float\n    "
        "Electric potential coefficient",
        "electric_potential", "Name of the ElectricPotentialCondition.");

    auto grounded = exportDerived<SinglePointGroundedCondition, ElectrostaticConditionTrait>(
        m, "SinglePointGroundedCondition",
        "Dirichlet condition that sets the electric potential to zero at the point with coordinates (0, 0, 0).\n\n"
        "Parameters\n----------\nname : str\n    Name of the condition");
    grounded.def(nb::init<std::string>(), "name"_a);
    withNameAndMarker(grounded, "SinglePointGroundedCondition", false, "Name of the condition.");

    exportCoercedCondition<ChargeDensityCondition>(
        m, "ChargeDensityCondition",
        "Charge density condition.\n\nParameters\n----------\nname : str\n    Name of the condition\nmarker : "
        "Marker\n    Marker of the boundary or volume\ncharge_density : CffScalarVariableTrait or float\n    "
        "Charge density coefficient",
        "charge_density", "Name of the condition.");

    auto displacement = exportDerived<ElectricDisplacementFieldBoundaryCondition, ElectrostaticConditionTrait>(
        m, "ElectricDisplacementFieldBoundaryCondition",
        "Electric displacement field boundary condition.\n\nParameters\n----------\nname : str\n    Name of the "
        "condition\nmarker : Marker\n    Marker of the boundary\ndisplacement_field : CffVectorVariableTrait\n    "
        "Electric displacement field coefficient");
    displacement.def(nb::init<std::string, Marker const&, std::shared_ptr<CffVectorVariableTrait>>(), "name"_a,
                     "marker"_a, "displacement_field"_a.none(false));
    withNameAndMarker(displacement, "ElectricDisplacementFieldBoundaryCondition", true, "Name of the condition.");

    auto floating = exportDerived<FloatingPotentialCondition, ElectrostaticConditionTrait>(
        m, "FloatingPotentialCondition",
        "Floating potential condition.\n\nParameters\n----------\nname : str\n    Name of the condition\nmarker : "
        "Marker\n    Marker of the volume");
    floating.def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    withNameAndMarker(floating, "FloatingPotentialCondition", true, "Name of the FloatingPotentialCondition.");

    auto jump = exportDerived<PotentialJumpCondition, ElectrostaticConditionTrait>(
        m, "PotentialJumpCondition",
        "Potential jump condition.\n\nParameters\n----------\nname : str\n    Name of the condition\nmarker0 : "
        "Marker\n    Marker on one side of the interface\nmarker1 : Marker\n    Marker on the other side of the "
        "interface\njump : float\n    Value of the potential jump");
    jump.def(nb::init<std::string, Marker const&, Marker const&, double>(), "name"_a, "marker0"_a, "marker1"_a,
             "jump"_a);
    withNameAndMarker(jump, "PotentialJumpCondition", false, "Name of the PotentialJumpCondition.");
}

void register_Electrostatics_Methods(nb::module_ const& m)
{
    exportDerived<CffFicheraBoundary, CffVectorVariableTrait>(m, "CffFicheraBoundary")
        .def(nb::init<double>(), "lambda_"_a)
        .def(
            "get_name", [](CffFicheraBoundary const& f) { return std::string(f.getName()); },
            "Return the name of the CffFicheraBoundary.\n\nReturns\n-------\nstr\n    Name of the boundary.");
}

} // namespace vornel::Electromagnetics::Electrostatics

namespace vornel {

void register_Electromagnetics_Electrostatics(nb::module_& em)
{
    using namespace Electromagnetics::Electrostatics;
    auto m = defineSubmodule(em, "electrostatics");
    register_Electrostatics_Material(m);
    register_Electrostatics_Conditions(m);
    register_Electrostatics_Methods(m);

    exportView<ElectrostaticsSolver>(m, "ElectrostaticsSolver")
        .def("set_verbose", &ElectrostaticsSolver::setVerbose, "verbose"_a, "Set the verbosity level")
        .def("set_frozen", &ElectrostaticsSolver::setFrozen, "is_frozen"_a, "Set the solver to frozen state");

    using Strategy = ElectrostaticsMeshRefiner::RefinementStrategy;
    exportEnum<Strategy>(m, "RefinementStrategy",
                         {{"NoRefinement", Strategy::NoRefinement},
                          {"L2ZienkiewiczZhu", Strategy::L2ZienkiewiczZhu},
                          {"LSZienkiewiczZhu", Strategy::LSZienkiewiczZhu},
                          {"Kelly", Strategy::Kelly}},
                         true);

    constexpr char const* fractionDoc =
        "the refinement fraction which defines the fraction of cells from the cells with the highest error to be "
        "refined";
    constexpr char const* smoothDoc = "the switch which defines the space (Hdiv - true,  H1 - false) for the smooth "
                                      "flux in Zienkiewicz-Zhu estimator";
    exportView<ElectrostaticsMeshRefiner>(m, "ElectrostaticsMeshRefiner")
        .def("get_refinement_strategy", &ElectrostaticsMeshRefiner::getRefinementStrategy,
             "Get the refinement strategy")
        .def("get_refinement_fraction", &ElectrostaticsMeshRefiner::getRefinementFraction,
             (std::string("Get ") + fractionDoc).c_str())
        .def("get_smooth_rt", &ElectrostaticsMeshRefiner::getSmoothRT, (std::string("Get ") + smoothDoc).c_str())
        .def("set_refinement_strategy", &ElectrostaticsMeshRefiner::setRefinementStrategy, "refinement_strategy"_a,
             "Set the refinement strategy")
        .def("set_refinement_fraction", &ElectrostaticsMeshRefiner::setRefinementFraction, "refinement_fraction"_a,
             (std::string("Set ") + fractionDoc).c_str())
        .def("set_smooth_rt", &ElectrostaticsMeshRefiner::setSmoothRT, "smooth_rt"_a,
             (std::string("Set ") + smoothDoc).c_str());

    exportEnum<Formulation>(m, "Formulation",
                            {{"Continuous", Formulation::Continuous}, {"Discontinuous", Formulation::Discontinuous}},
                            true);

    using Materials = AddMaterialsTrait<ElectrostaticMaterialTrait>;
    using Conditions = AddConditionsTrait<ElectrostaticConditionTrait>;
    exportDerived<ElectrostaticsModel, ModelTrait>(m, "ElectrostaticsModel", modelDoc)
        .def(nb::init<Marker const&, int, Formulation>(), "marker"_a = Marker(Where::Volume, true), "order"_a = 1,
             "formulation"_a = Formulation::Continuous)
        .def(
            "add_condition",
            [](ElectrostaticsModel& model, std::shared_ptr<ElectrostaticConditionTrait> const& condition) {
                model.addCondition(condition);
            },
            "condition"_a.none(false))
        .def(
            "add_material",
            [](ElectrostaticsModel& model, std::shared_ptr<ElectrostaticMaterialTrait> const& material) {
                model.addMaterial(material);
            },
            "material"_a.none(false))
        .def(
            "add_materials",
            [](ElectrostaticsModel& model, std::vector<std::shared_ptr<ElectrostaticMaterialTrait>> materials) {
                model.addMaterials(checkedList(std::move(materials), "ElectrostaticMaterialTrait"));
            },
            "materials"_a, "Add multiple electrostatic materials")
        .def(
            "add_conditions",
            [](ElectrostaticsModel& model, std::vector<std::shared_ptr<ElectrostaticConditionTrait>> conditions) {
                model.addConditions(checkedList(std::move(conditions), "ElectrostaticConditionTrait"));
            },
            "conditions"_a, "Add multiple electrostatic conditions")
        .def(
            "clear_conditions", [](ElectrostaticsModel& model) { model.clearConditions(); }, "Clear all conditions")
        .def(
            "clear_materials", [](ElectrostaticsModel& model) { model.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](ElectrostaticsModel const& model) { return model.Materials::getMaterials(); },
            "Return the electrostatic materials")
        .def(
            "get_conditions", [](ElectrostaticsModel const& model) { return model.Conditions::getConditions(); },
            "Return the electrostatic conditions")
        .def("get_marker", &ElectrostaticsModel::getMarker, nb::rv_policy::reference_internal,
             "Return the marker of the ElectrostaticsModel.")
        .def("number_of_dofs", &ElectrostaticsModel::numberOfDofs, "Return the number of degrees of freedom")
        .def(
            "get_solver", [](ElectrostaticsModel const& model) { return model.getSolver().get(); },
            nb::rv_policy::reference_internal, "Get the solver")
        .def(
            "get_mesh_refiner", [](ElectrostaticsModel const& model) { return model.getMeshRefiner().get(); },
            nb::rv_policy::reference_internal, "Get the mesh refiner");
}

} // namespace vornel
