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

#include <format>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::Electrostatics {

// Converts Python arguments into the shared objects the electrostatics classes take, and publishes
// those classes in one submodule. register_Electromagnetics_Electrostatics creates the submodule,
// has the three smaller functions bind the material, the conditions and the boundary function,
// then binds the solver, the refiner, two enums and the model. The permittivity conversion runs
// within the ElectrostaticMaterial factory, so a script may pass a method object, a bare number or
// None. Order matters: a base class must be bound before the classes derived from it, and an enum
// before a default argument that uses it.
std::shared_ptr<ElectricPermittivityMethodTrait> to_electric_permittivity_method(nb::handle value)
{
    // None stands for vacuum, a relative permittivity of 1.0, so the material still receives a
    // method object and never a null pointer from this branch.
    if (value.is_none()) return std::make_shared<ElectricPermittivityMethodRelativeConstant>(1.0);
    // An existing method is shared, not copied: two materials given the same Python object refer
    // to one C++ method.
    if (nb::isinstance<ElectricPermittivityMethodTrait>(value))
        return nb::cast<std::shared_ptr<ElectricPermittivityMethodTrait>>(value);
    // A bare number is taken as relative, so 4.0 gives the same method as
    // ElectricPermittivityMethodRelativeConstant(4.0). An absolute value in F/m has to come in
    // through ElectricPermittivityMethodFunction instead.
    if (is_python_number(value))
        return std::make_shared<ElectricPermittivityMethodRelativeConstant>(number_as_double(value));
    // A coefficient function passed directly has no branch of its own above; it must first be
    // wrapped in ElectricPermittivityMethodFunction.
    throw make_type_error("Expected ElectricPermittivityMethodTrait | float | int | None");
}

namespace {

// The raw strings keep their line breaks and indentation, so help() in Python shows the text as
// laid out here.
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
    Coefficient-function variable providing the absolute permittivity eps [F/m] (not
    multiplied by the vacuum permittivity).)";

// The "None -> vacuum" promise is kept by to_electric_permittivity_method, which builds the
// relative constant 1.0; change the two together.
constexpr char const* electrostaticsMaterialDoc = R"(Electrostatic material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
electric_permittivity : ElectricPermittivityMethodTrait, optional
    Electric permittivity method (None -> vacuum))";

// The defaults described here are set where the constructor is bound, at the end of this file.
constexpr char const* electrostaticsModelDoc = R"(Electrostatics model.

Parameters
----------
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.
formulation : Formulation, optional
    Continuous (H1) or Discontinuous (DG) Galerkin formulation.)";

constexpr char const* electrostaticsMaterialNameDoc = R"(Return the name of the material.

Returns
-------
str
    Name of the material.)";

constexpr char const* potentialDoc = R"(Electric potential condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary or volume
electric_potential : CffScalarVariableTrait or float
    Electric potential coefficient)";

constexpr char const* groundedDoc =
    R"(Dirichlet condition that sets the electric potential to zero at the point with coordinates (0, 0, 0).

Parameters
----------
name : str
    Name of the condition)";

constexpr char const* chargeDensityDoc = R"(Charge density condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary or volume
charge_density : CffScalarVariableTrait or float
    Charge density coefficient)";

// Only a vector variable is accepted here, with no plain number as a shorthand, unlike the
// potential and the charge density.
constexpr char const* displacementDoc = R"(Electric displacement field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
displacement_field : CffVectorVariableTrait
    Electric displacement field coefficient)";

constexpr char const* floatingDoc = R"(Floating potential condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the volume)";

constexpr char const* jumpDoc = R"(Potential jump condition.

Parameters
----------
name : str
    Name of the condition
marker0 : Marker
    Marker on one side of the interface
marker1 : Marker
    Marker on the other side of the interface
jump : float
    Value of the potential jump)";

constexpr char const* ficheraNameDoc = R"(Return the name of the CffFicheraBoundary.

Returns
-------
str
    Name of the boundary.)";

// Starts in lower case because "Get " or "Set " is put in front of it, so that getter and setter
// share one wording.
constexpr char const* fractionDoc = "the refinement fraction which defines the fraction of cells from the cells with "
                                    "the highest error to be refined";
// Used like fractionDoc, for the pair get_smooth_rt and set_smooth_rt: true selects Hdiv, false
// H1.
constexpr char const* smoothDoc = "the switch which defines the space (Hdiv - true,  H1 - false) for the smooth flux "
                                  "in Zienkiewicz-Zhu estimator";

} // namespace

// Binds the two trait classes first, then the permittivity methods, and the material last, since
// its constructor takes one of those methods.
void register_Electrostatics_Material(nb::module_ const& m)
{
    // No constructor is bound for the trait classes here; they serve as the Python bases of the
    // concrete classes below.
    exportView<ElectrostaticMaterialTrait>(m, "ElectrostaticMaterialTrait");
    exportView<ElectricPermittivityMethodTrait>(m, "ElectricPermittivityMethodTrait");
    exportDerived<ElectricPermittivityMethodRelativeConstant, ElectricPermittivityMethodTrait>(
        m, "ElectricPermittivityMethodRelativeConstant", relativeConstantDoc)
        .def(nb::init<double>(), "relative_electric_permittivity"_a);
    // none(false) makes nanobind refuse None before the constructor runs, so a script cannot build
    // a method around a null variable.
    exportDerived<ElectricPermittivityMethodFunction, ElectricPermittivityMethodTrait>(
        m, "ElectricPermittivityMethodFunction", functionMethodDoc)
        .def(nb::init<std::shared_ptr<CffScalarVariableTrait>>(), "cff_scalar_variable"_a.none(false));
    // A factory is used instead of nb::init because the permittivity arrives as an untyped handle.
    // A parameter typed as a shared pointer to the method trait would not let a bare number reach
    // the conversion.
    auto materialClass = exportShared<ElectrostaticMaterial, ElectrostaticMaterialTrait>(
        m, "ElectrostaticMaterial", electrostaticsMaterialDoc,
        [](std::string const& name, Marker const& marker, nb::handle permittivity) {
            // The conversion runs inside givenAs, which is handed the material's name and the
            // argument's name: for a material called "air" the owner text is
            // "ElectrostaticMaterial 'air'".
            auto method = givenAs(std::format("ElectrostaticMaterial '{}'", name), "electric_permittivity",
                                  [&] { return to_electric_permittivity_method(permittivity); });
            return std::make_shared<ElectrostaticMaterial>(name, marker, std::move(method));
        },
        "name"_a, "marker"_a, "electric_permittivity"_a = nb::none());
    withNameAndMarker(materialClass, electrostaticsMaterialNameDoc);
}

// Conditions with a scalar coefficient get their constructor arguments through
// withScalarCoefficients; the others bind a typed nb::init directly.
void register_Electrostatics_Conditions(nb::module_ const& m)
{
    exportView<ElectrostaticConditionTrait>(m, "ElectrostaticConditionTrait");
    auto potential = exportCondition<ElectricPotentialCondition, ElectrostaticConditionTrait>(
        m, "ElectricPotentialCondition", potentialDoc, "Name of the ElectricPotentialCondition.");
    withScalarCoefficients(potential, "electric_potential"_a);
    // The trailing false is passed for the two conditions whose constructors have no single marker
    // argument, this one and PotentialJumpCondition; the others leave it at its default.
    exportCondition<SinglePointGroundedCondition, ElectrostaticConditionTrait>(
        m, "SinglePointGroundedCondition", groundedDoc, "Name of the condition.", false)
        .def(nb::init<std::string>(), "name"_a);
    auto chargeDensity = exportCondition<ChargeDensityCondition, ElectrostaticConditionTrait>(
        m, "ChargeDensityCondition", chargeDensityDoc, "Name of the condition.");
    withScalarCoefficients(chargeDensity, "charge_density"_a);
    // The coefficient has to be a vector variable object, and none(false) turns None away before
    // the constructor is called.
    exportCondition<ElectricDisplacementFieldBoundaryCondition, ElectrostaticConditionTrait>(
        m, "ElectricDisplacementFieldBoundaryCondition", displacementDoc, "Name of the condition.")
        .def(nb::init<std::string, Marker const&, std::shared_ptr<CffVectorVariableTrait>>(), "name"_a, "marker"_a,
             "displacement_field"_a.none(false));
    exportCondition<FloatingPotentialCondition, ElectrostaticConditionTrait>(
        m, "FloatingPotentialCondition", floatingDoc, "Name of the FloatingPotentialCondition.")
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    // The two sides are told apart by argument order, marker0 then marker1. The jump is bound as a
    // double, so it is one constant value and not a coefficient function.
    exportCondition<PotentialJumpCondition, ElectrostaticConditionTrait>(
        m, "PotentialJumpCondition", jumpDoc, "Name of the PotentialJumpCondition.", false)
        .def(nb::init<std::string, Marker const&, Marker const&, double>(), "name"_a, "marker0"_a, "marker1"_a,
             "jump"_a);
}

void register_Electrostatics_Methods(nb::module_ const& m)
{
    // Deriving from CffVectorVariableTrait lets an instance be passed wherever a vector variable
    // is expected, for example as displacement_field. That base is not bound here, so it must
    // already be registered. The argument carries a trailing underscore because lambda is a Python
    // keyword: a script writes CffFicheraBoundary(lambda_=0.5).
    exportDerived<CffFicheraBoundary, CffVectorVariableTrait>(m, "CffFicheraBoundary")
        .def(nb::init<double>(), "lambda_"_a)
        .def(
            "get_name", [](CffFicheraBoundary const& f) { return std::string(f.getName()); },
            ficheraNameDoc);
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
    // Bound before the refiner, whose getter and setter pass these values: nanobind can convert an
    // enum only once it is registered.
    exportEnum<Strategy>(m, "RefinementStrategy",
                         {{"NoRefinement", Strategy::NoRefinement},
                          {"L2ZienkiewiczZhu", Strategy::L2ZienkiewiczZhu},
                          {"LSZienkiewiczZhu", Strategy::LSZienkiewiczZhu},
                          {"Kelly", Strategy::Kelly}},
                         true);

    // The joined doc strings are temporaries that live until the end of this whole statement. That
    // is enough, as nanobind copies a function's doc text while binding it.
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

    // Must come before the model: the default Formulation::Continuous is converted to a Python
    // object while the constructor is being bound, which fails for an unregistered enum.
    exportEnum<Formulation>(m, "Formulation",
                            {{"Continuous", Formulation::Continuous}, {"Discontinuous", Formulation::Discontinuous}},
                            true);

    // Called without arguments, the constructor gives a first-order continuous model on the whole
    // volume. The Marker default is converted at binding time too, so Marker must be registered
    // earlier. get_mesh_refiner hands out a plain pointer: Python does not own the refiner, and
    // reference_internal keeps the model alive for as long as the script holds it.
    exportModel<ElectrostaticsModel, ElectrostaticMaterialTrait, ElectrostaticConditionTrait>(
        m, "ElectrostaticsModel", electrostaticsModelDoc, "electrostatic")
        .def(nb::init<Marker const&, int, Formulation>(), "marker"_a = Marker(Where::Volume, true), "order"_a = 1,
             "formulation"_a = Formulation::Continuous)
        .def(
            "get_mesh_refiner", [](ElectrostaticsModel const& model) { return model.getMeshRefiner().get(); },
            nb::rv_policy::reference_internal, "Get the mesh refiner");
}

} // namespace vornel
