// Bindings of the time-harmonic magnetic area, `vornel.electromagnetics.timeharmonicmagnetic`:
// the complex property methods and the general material, the four boundary conditions, the
// solver settings, the refinement and the model.
#include "Core/Mesh/Marker.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/NonlinearPermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicPropertyMethods.hpp"
#include "Python/Coercion.hpp"
#include "Python/Export.hpp"

#include <nanobind/stl/vector.h>

#include <format>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

using Common::ComplexElectricConductivityPropertyTrait;
using Common::ComplexMagneticPermeabilityPropertyTrait;

// Resolves the permeability argument of the general material's factory, which calls this inside
// givenAs. None is settled here and the remaining inputs go to to_property_method. A number is
// taken as the relative permeability just as the script wrote it; no vacuum factor is applied at
// this point, unlike in to_permeability_method of the Maxwell bindings.
std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> to_magnetic_permeability_method(nb::handle value)
{
    // The factory below uses None as the default, so an omitted permeability arrives as None and
    // becomes a constant relative value of 1.0. The test has to come first, because the shared
    // coercion is only meant for real values.
    if (value.is_none()) return std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0);
    // The first template argument is the trait to return, the second the class that holds a plain
    // number. The message spells out the accepted forms by hand, so extend it together with the
    // template list.
    return to_property_method<ComplexMagneticPermeabilityPropertyTrait, MagneticPermeabilityPropertyMethodConstant>(
        value, "Expected ComplexMagneticPermeabilityPropertyTrait | float | int | None");
}

// Works like the permeability coercion, with two more accepted inputs: a
// LinearTemperatureCoefficient and a TemperatureTable can be given bare, without wrapping them in
// a method object first.
std::shared_ptr<ComplexElectricConductivityPropertyTrait> to_electric_conductivity_method(nb::handle value)
{
    using vornel::Common::LinearTemperatureCoefficient;
    using vornel::Common::TemperatureTable;
    // None means an insulator, so an omitted conductivity becomes a constant 0.0. The flag
    // has_eddy_currents is passed to the material separately and is not changed by this choice.
    if (value.is_none()) return std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0);
    // A PropertyMethodFrom entry pairs a value type with the method class built from it. The table
    // class is also exported by register_TimeHarmonicMagnetic_Material, while that function does
    // not export the linear-coefficient class, so there it is reached through this conversion.
    return to_property_method<
        ComplexElectricConductivityPropertyTrait, ElectricConductivityPropertyMethodConstant,
        PropertyMethodFrom<LinearTemperatureCoefficient, ElectricConductivityMethodLinearTemperatureCoefficient>,
        PropertyMethodFrom<TemperatureTable, ElectricConductivityMethodTemperatureTable>>(
        value, "Expected ComplexElectricConductivityPropertyTrait | float | int | (T,sigma) | None");
}

namespace {

// The raw literals in this block keep line breaks and indentation exactly as typed and are shown
// by Python's help(). Keep the text at column zero: indenting it to match the code would change
// the displayed docstring.
constexpr char const* permeabilityConstantDoc = R"(Constant magnetic permeability method.

Parameters
----------
relative_permeability_value : float
    Relative permeability value.)";

// The parameter names repeat the "_a" names of the constructor binding. Nothing in the compiler
// ties the two together, so a renamed argument needs a change in both places.
constexpr char const* nonlinearDoc = R"(Nonlinear isotropic magnetic permeability method.

Parameters
----------
magnetic_field_strength : list of float
    Magnetic field strength values.
magnetic_flux_density : list of float
    Magnetic flux density values.
averaging_method : AveragingMethod, optional
    Averaging method to use.)";

constexpr char const* susceptibilityDoc = R"(Magnetic permeability method built from a temperature-dependent susceptibility table.

Parameters
----------
magnetic_field_strength : list of float
    Magnetic field strength values.
magnetic_flux_density : list of float
    Magnetic flux density values.
temperature : list of float
    Temperature values.
susceptibility : list of float
    Susceptibility values.)";

constexpr char const* timeHarmonicMagneticConductivityConstantDoc = R"(Constant electric conductivity method.

Parameters
----------
conductivity : float
    Electric conductivity value.)";

constexpr char const* timeHarmonicMagneticConductivityTableDoc = R"(Electric conductivity method from a temperature/conductivity table.

Parameters
----------
temperature_table : TemperatureTable
    Temperature and conductivity values.)";

constexpr char const* timeHarmonicMagneticMaterialDoc = R"(Time-harmonic magnetic general material.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the volume
magnetic_permeability : ComplexMagneticPermeabilityPropertyTrait, optional
    Magnetic permeability method (None -> default linear mu_r=1)
electric_conductivity : ComplexElectricConductivityPropertyTrait, optional
    Electric conductivity method (None -> insulating)
has_eddy_currents : bool, optional
    True if the material has eddy currents)";

constexpr char const* hasEddyDoc = R"(Return true if the material has eddy currents.

Returns
-------
bool
    True if the material has eddy currents.)";

constexpr char const* setEddyDoc = R"(Set whether the material has eddy currents.

Parameters
----------
has_eddy_currents : bool
    True if the material has eddy currents.)";

constexpr char const* timeHarmonicMagneticMaterialNameDoc = R"(Return the name of the material.

Returns
-------
str
    Name of the material.)";

constexpr char const* fluxDoc = R"(Complex tangential magnetic flux boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* normalDoc = R"(Complex normal magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary)";

constexpr char const* tangentialDoc = R"(Complex tangential magnetic field boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
tangential_magnetic_field_real : CffVectorVariableTrait or FixedVector
    Tangential magnetic field coefficient (real part)
tangential_magnetic_field_imag : CffVectorVariableTrait or FixedVector
    Tangential magnetic field coefficient (imaginary part))";

constexpr char const* impedanceDoc = R"(Complex surface impedance boundary condition.

Parameters
----------
name : str
    Name of the condition
marker : Marker
    Marker of the boundary
magnetic_permeability : CffScalarVariableTrait or float
    Magnetic permeability coefficient (real part)
electric_conductivity : CffScalarVariableTrait or float
    Electric conductivity coefficient (real part))";

// The estimate is a fraction, not a percentage: a returned 0.05 stands for an error of 5 percent.
constexpr char const* timeHarmonicMagneticErrorEstimateDoc =
    "Return the relative Zienkiewicz-Zhu (recovery) a-posteriori energy-error estimate of the complex magnetic flux "
    "density (real and imaginary part) - asymptotically exact (dimensionless; multiply by 100 for percent).";
constexpr char const* timeHarmonicMagneticResidualDoc =
    "Return the residual-based a-posteriori error indicator (energy norm): the magnetic face jumps plus the "
    "eddy-current terms in conductors. Drives adaptive refinement.";
constexpr char const* timeHarmonicMagneticCompleteResidualDoc =
    "Return the complete residual estimator: the residual indicator with the impressed coil source in the interior "
    "residual (excluded from marking, exposed for completeness).";
// As an example, with the default 0.3 and a largest indicator of 2.0 the threshold is 0.6, so an
// element at 0.7 is refined and one at 0.5 is not. Raising the fraction therefore refines fewer
// elements.
constexpr char const* timeHarmonicMagneticMarkingDoc =
    "Set the fixed-fraction-of-maximum marking threshold (default 0.3): an element is refined when its indicator "
    "exceeds fraction times the maximum indicator.";
constexpr char const* criterionDoc =
    "Select how RefinementModel.refine_mesh() marks cells: RefinementCriterion.ErrorEstimate (default, "
    "error-driven) or RefinementCriterion.MaterialContrast (permeability-contrast interfaces).";
// The region changes the threshold as well as the candidates. If the largest indicator is 10 in
// the whole domain but 1 in the region, a fraction of 0.3 gives a threshold of 0.3 instead of 3,
// so cells in a quiet region can still be marked.
constexpr char const* refinementMarkerDoc =
    "Restrict error-driven marking to the cells of a marker (for example the conductor whose loss matters); the "
    "maximum indicator is then taken over that region only.";

constexpr char const* timeHarmonicMagneticModelDoc = R"(Time-harmonic magnetic model.

Parameters
----------
frequency : float
    Frequency of the magnetic field [Hz].
marker : Marker, optional
    Marker of the computational domain. If omitted, the whole volume is used.
order : int, optional
    Order of the polynomial functions used to approximate the solution within each finite element.)";

constexpr char const* setFrequencyDoc = R"(Set the frequency of the time harmonic magnetic model.

Parameters
----------
frequency : float
    The frequency of the time harmonic magnetic model.)";

constexpr char const* getFrequencyDoc = R"(Get the frequency of the time harmonic magnetic model.

Returns
-------
float
    The frequency of the time harmonic magnetic model.)";

// Builds a get_name docstring for a given class name. The result is a temporary string whose
// c_str() is handed to def by the callers; it lives until the end of that full expression, and
// nanobind keeps its own copy of the text.
std::string numpyNameDoc(std::string const& className)
{
    // For "SurfaceImpedanceBoundaryCondition" the first line reads "Return the name of the
    // SurfaceImpedanceBoundaryCondition.", followed by a numpy-style Returns section with the type
    // str.
    return "Return the name of the " + className + ".\n\nReturns\n-------\nstr\n    Name of the " + className + ".";
}

} // namespace

// Binds the property methods first and the general material last. Within that order a trait
// precedes the classes derived from it, since nanobind looks up the registered base when it
// creates a derived class.
void register_TimeHarmonicMagnetic_Material(nb::module_& m)
{
    using vornel::Common::TemperatureTable;
    // Has to precede the three permeability classes below, which name this trait as their base.
    exportView<ComplexMagneticPermeabilityPropertyTrait>(m, "ComplexMagneticPermeabilityPropertyTrait");
    exportDerived<MagneticPermeabilityPropertyMethodConstant, ComplexMagneticPermeabilityPropertyTrait>(
        m, "MagneticPermeabilityPropertyMethodConstant", permeabilityConstantDoc)
        .def(nb::init<double>(), "relative_permeability_value"_a);

    using Nonlinear = MagneticPermeabilityMethodNonlinearIsotropic;
    using Averaging = Nonlinear::AveragingMethod;
    // Must be bound before the nonlinear class: nanobind converts the default SIMPLE_AVERAGE to a
    // Python object while def runs, and an enum type that is not registered yet cannot be
    // converted.
    auto averaging = exportEnum<Averaging>(m, "AveragingMethod",
                                           {{"NONE", Averaging::NONE},
                                            {"SIMPLE_AVERAGE", Averaging::SIMPLE_AVERAGE},
                                            {"EFFECTIVE_HARMONIC", Averaging::EFFECTIVE_HARMONIC}},
                                           true);
    // The final assignment hangs the module-level enum on the class as well, so scripts reach the
    // same type as AveragingMethod in the module or as an attribute of the class. It has to close
    // the chain, because attr yields an attribute accessor and not the class.
    exportDerived<Nonlinear, ComplexMagneticPermeabilityPropertyTrait>(
        m, "MagneticPermeabilityMethodNonlinearIsotropic", nonlinearDoc)
        .def(nb::init<std::vector<double>, std::vector<double>, Averaging>(), "magnetic_field_strength"_a,
             "magnetic_flux_density"_a, "averaging_method"_a = Averaging::SIMPLE_AVERAGE)
        .attr("AveragingMethod") = averaging;
    // All four arguments are float lists, so two lists swapped by position raise no type error.
    // The keyword names are what tells field strength, flux density, temperature and
    // susceptibility apart.
    exportDerived<MagneticPermeabilityMethodTemperatureTableSusceptibility, ComplexMagneticPermeabilityPropertyTrait>(
        m, "MagneticPermeabilityMethodTemperatureTableSusceptibility", susceptibilityDoc)
        .def(nb::init<std::vector<double>, std::vector<double>, std::vector<double>, std::vector<double>>(),
             "magnetic_field_strength"_a, "magnetic_flux_density"_a, "temperature"_a, "susceptibility"_a);

    // Base of the conductivity classes, bound ahead of them for the same reason. The Maxwell
    // bindings also need this trait and look for an existing registration before adding one, so
    // the Python name must stay the same in both places.
    exportView<ComplexElectricConductivityPropertyTrait>(m, "ComplexElectricConductivityPropertyTrait");
    exportDerived<ElectricConductivityPropertyMethodConstant, ComplexElectricConductivityPropertyTrait>(
        m, "ElectricConductivityPropertyMethodConstant", timeHarmonicMagneticConductivityConstantDoc)
        .def(nb::init<double>(), "conductivity"_a);
    // Wrapping a table explicitly in this class and giving the bare table to the material lead to
    // the same method class, the second way through to_electric_conductivity_method.
    exportDerived<ElectricConductivityMethodTemperatureTable, ComplexElectricConductivityPropertyTrait>(
        m, "ElectricConductivityMethodTemperatureTable", timeHarmonicMagneticConductivityTableDoc)
        .def(nb::init<TemperatureTable const&>(), "temperature_table"_a);

    // Common base of the materials in this area. The model's material list further down is typed
    // on it, so it has to be known by the time that list is bound.
    exportView<TimeHarmonicMagneticMaterialTrait>(m, "TimeHarmonicMagneticMaterialTrait");
    using H = nb::handle;
    using Material = TimeHarmonicMagneticGeneralMaterial;
    // The constructor is bound as a factory function because its property arguments may be
    // objects, numbers, tables or None. They are taken as raw handles, which leaves the type
    // decision to the coercion functions. The .none() marks let a script pass None explicitly,
    // with the same result as leaving the argument out.
    auto material = exportShared<Material, TimeHarmonicMagneticMaterialTrait>(
        m, "TimeHarmonicMagneticGeneralMaterial", timeHarmonicMagneticMaterialDoc,
        [](std::string const& name, Marker const& marker, H permeability, H conductivity, bool eddy) {
            // Label handed to givenAs together with the argument name. A material called "coil"
            // gives "TimeHarmonicMagneticGeneralMaterial 'coil'".
            auto const owner = std::format("TimeHarmonicMagneticGeneralMaterial '{}'", name);
            // The coercion is wrapped in a lambda so that it runs inside givenAs, where owner and
            // argument name are at hand, and not before the call. Permeability is handled ahead of
            // conductivity, so if both are refused the script hears about the permeability first.
            auto mu = givenAs(owner, "magnetic_permeability", [&] { return to_magnetic_permeability_method(permeability); },
                              Material::Admits);
            auto sigma = givenAs(owner, "electric_conductivity",
                                 [&] { return to_electric_conductivity_method(conductivity); }, Material::Admits);
            // The pointers are moved because the factory has no further use for them. The material
            // receives the coerced methods, not the Python handles they came from.
            return std::make_shared<Material>(name, marker, std::move(mu), std::move(sigma), eddy);
        },
        "name"_a, "marker"_a, "magnetic_permeability"_a.none() = nb::none(),
        "electric_conductivity"_a.none() = nb::none(), "has_eddy_currents"_a = true);
    // The flag chosen at construction can be changed later through set_eddy_currents. The
    // constructor defaults it to true, whereas the setter requires the value.
    material.def("has_eddy_currents", &Material::hasEddyCurrents, hasEddyDoc)
        .def("set_eddy_currents", &Material::setEddyCurrents, "has_eddy_currents"_a, setEddyDoc);
    // The helper returns the class, so further methods can be chained on it. The name is converted
    // to a std::string of its own, which makes the Python str independent of the material's
    // lifetime.
    withMarkerOf(material).def(
        "get_name", [](Material const& self) { return std::string(self.getName()); },
        timeHarmonicMagneticMaterialNameDoc);
}

// Binds four conditions over one trait. The flux and normal-field conditions need only a name and
// a marker and use plain constructors; the tangential-field and impedance conditions carry
// coefficients and use factories that coerce them.
void register_TimeHarmonicMagnetic_Conditions(nb::module_& m)
{
    using Trait = TimeHarmonicMagneticConditionTrait;
    // Bound first, because the four classes below derive from it and the model's condition list is
    // typed on it.
    exportView<Trait>(m, "TimeHarmonicMagneticConditionTrait");

    using Flux = TangentialMagneticFluxBoundaryCondition;
    // The marker getter is written out here and returns a copy, so the Python marker stays usable
    // after the condition is gone and changing it does not touch the condition.
    exportDerived<Flux, Trait>(m, "TangentialMagneticFluxBoundaryCondition", fluxDoc)
        .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a)
        .def(
            "get_marker", [](Flux const& self) { return Marker(self.getMarker()); },
            "Return the marker of the TangentialMagneticFluxBoundaryCondition.")
        .def(
            "get_name", [](Flux const& self) { return std::string(self.getName()); },
            "Return the name of the TangentialMagneticFluxBoundaryCondition.");

    using Normal = NormalMagneticFieldBoundaryCondition;
    // The class object is kept in a variable so that withMarkerOf can extend it in the next
    // statement.
    auto normal = exportDerived<Normal, Trait>(m, "NormalMagneticFieldBoundaryCondition", normalDoc)
                      .def(nb::init<std::string, Marker const&>(), "name"_a, "marker"_a);
    withMarkerOf(normal).def(
        "get_name", [](Normal const& self) { return std::string(self.getName()); },
        "Return the name of the NormalMagneticFieldBoundaryCondition.");

    using Tangential = TangentialMagneticFieldBoundaryCondition;
    // The complex field is given as two separate vectors, a real and an imaginary part. Neither
    // has a default and None is refused, so a purely real field still needs an explicit zero
    // vector as its imaginary part.
    auto tangential = exportShared<Tangential, Trait>(
        m, "TangentialMagneticFieldBoundaryCondition", tangentialDoc,
        [](std::string const& name, Marker const& marker, nb::handle real, nb::handle imag) {
            auto const owner = std::format("TangentialMagneticFieldBoundaryCondition '{}'", name);
            // The two parts are coerced under their own argument names, so a message can point at
            // the part concerned. The strings repeat the "_a" names below and must be renamed with
            // them.
            auto re = givenAs(owner, "tangential_magnetic_field_real", [&] { return to_cff_vector(real, false); },
                              Tangential::Admits);
            auto im = givenAs(owner, "tangential_magnetic_field_imag", [&] { return to_cff_vector(imag, false); },
                              Tangential::Admits);
            return std::make_shared<Tangential>(name, marker, std::move(re), std::move(im));
        },
        "name"_a, "marker"_a, "tangential_magnetic_field_real"_a.none(false),
        "tangential_magnetic_field_imag"_a.none(false));
    // The docstring is built on the spot; its temporary outlives the def call that reads it, so no
    // named variable is needed.
    withMarkerOf(tangential).def(
        "get_name", [](Tangential const& self) { return std::string(self.getName()); },
        numpyNameDoc("TangentialMagneticFieldBoundaryCondition").c_str());

    using Impedance = SurfaceImpedanceBoundaryCondition;
    // There is no fallback for missing values here: both coefficients are required and None is
    // refused, whereas the volume material turns None into a relative permeability of 1.0 and a
    // conductivity of 0.0.
    auto impedance = exportShared<Impedance, Trait>(
        m, "SurfaceImpedanceBoundaryCondition", impedanceDoc,
        [](std::string const& name, Marker const& marker, nb::handle permeability, nb::handle conductivity) {
            auto const owner = std::format("SurfaceImpedanceBoundaryCondition '{}'", name);
            // The lambda captures the handle by reference, which holds because the factory's
            // arguments outlive this statement. Keep the coercion within the call and do not store
            // the lambda.
            std::shared_ptr<CffScalarVariableTrait> mu = givenAs(
                owner, "magnetic_permeability", [&] { return to_cff_scalar(permeability, false); }, Impedance::Admits);
            std::shared_ptr<CffScalarVariableTrait> sigma = givenAs(
                owner, "electric_conductivity", [&] { return to_cff_scalar(conductivity, false); }, Impedance::Admits);
            return std::make_shared<Impedance>(name, marker, std::move(mu), std::move(sigma));
        },
        "name"_a, "marker"_a, "magnetic_permeability"_a.none(false), "electric_conductivity"_a.none(false));
    withMarkerOf(impedance).def(
        "get_name", [](Impedance const& self) { return std::string(self.getName()); },
        numpyNameDoc("SurfaceImpedanceBoundaryCondition").c_str());
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

namespace vornel {

// Builds the submodule from its parts outwards: materials and conditions, then the solver and
// refinement with their enums, and the model last, since it refers to all of them. The parent
// module must already hold Formulation when this runs.
void register_Electromagnetics_TimeHarmonicMagnetic(nb::module_& em)
{
    using namespace Electromagnetics::TimeHarmonicMagnetic;
    auto m = defineSubmodule(em, "timeharmonicmagnetic");
    // Publishes the parent's enum under this submodule too, as the same Python object. The lookup
    // raises an AttributeError if the parent has not bound it yet; the model's default formulation
    // below depends on that binding as well.
    m.attr("Formulation") = em.attr("Formulation");
    register_TimeHarmonicMagnetic_Material(m);
    register_TimeHarmonicMagnetic_Conditions(m);

    // Registered ahead of the solver so that the signatures nanobind generates for the relaxation
    // setter and getter show the Python type name.
    exportEnum<RelaxationType>(m, "RelaxationType",
                               {{"Constant", RelaxationType::Constant}, {"Aitken", RelaxationType::Aitken}});
    using Solver = TimeHarmonicMagneticSolver;
    // A solver can be created on its own with the empty constructor, or taken from a model through
    // get_solver, in which case the settings act on the model's own object.
    nb::class_<Solver> solver(m, "TimeHarmonicMagneticSolver");
    // The setters are bound straight to the C++ members. The defaults quoted in the docstrings are
    // plain text, so they have to be updated by hand when the class changes its initial values.
    withAdmitted(solver)
        .def(nb::init<>())
        .def("set_iteration_number", &Solver::setIterationNumber, "iteration_number"_a,
             "Set the maximum number of iterations of the linear solver. Default 250.")
        .def("set_relative_tolerance", &Solver::setRelativeTolerance, "relative_tolerance"_a,
             "Set the relative tolerance of the linear solver. Default 1e-6.")
        .def("set_absolute_tolerance", &Solver::setAbsoluteTolerance, "absolute_tolerance"_a,
             "Set the absolute tolerance of the linear solver. Default 0.")
        .def("set_verbose", &Solver::setVerbose, "verbose"_a, "Set the verbosity level")
        .def("set_direct_solver", &Solver::setDirectSolver, "use_direct_solver"_a,
             "Use a direct solver instead of the iterative solver")
        .def("set_under_relaxation_factor", &Solver::setUnderrelaxationFactor, "under_relaxation_factor"_a,
             "Set the under relaxation factor. Default 1.0 (no under-relaxation).")
        .def("set_frozen", &Solver::setFrozen, "is_frozen"_a, "Set the solver to frozen state")
        .def("set_relaxation_type", &Solver::setRelaxationType, "relaxation_type"_a,
             "Set the coupling under-relaxation: Constant (default, fixed factor) or Aitken (adaptive).")
        .def("get_relaxation_type", &Solver::getRelaxationType)
        .def("get_residual_history", &Solver::getResidualHistory);

    // Registered before the refinement class, whose criterion setter and getter use it in their
    // signatures.
    exportEnum<RefinementCriterion>(
        m, "RefinementCriterion",
        {{"ErrorEstimate", RefinementCriterion::ErrorEstimate}, {"MaterialContrast", RefinementCriterion::MaterialContrast}});
    using Refinement = TimeHarmonicMagneticRefinement;
    // No constructor is bound here: scripts obtain the object from a model's get_refinement. The
    // calls fall into two groups, compute methods that return estimates and setters that steer
    // which cells are marked. Clearing the marker returns marking to the whole domain.
    exportView<Refinement>(m, "TimeHarmonicMagneticRefinement")
        .def("compute_error_estimate", &Refinement::computeErrorEstimate, timeHarmonicMagneticErrorEstimateDoc)
        .def("compute_residual_error_indicator", &Refinement::computeResidualErrorIndicator,
             timeHarmonicMagneticResidualDoc)
        .def("compute_complete_residual_error_indicator", &Refinement::computeCompleteResidualErrorIndicator,
             timeHarmonicMagneticCompleteResidualDoc)
        .def("set_marking_fraction", &Refinement::setMarkingFraction, "fraction"_a, timeHarmonicMagneticMarkingDoc)
        .def("get_marking_fraction", &Refinement::getMarkingFraction)
        .def("set_refinement_criterion", &Refinement::setRefinementCriterion, "criterion"_a, criterionDoc)
        .def("get_refinement_criterion", &Refinement::getRefinementCriterion)
        .def("set_refinement_marker", &Refinement::setRefinementMarker, "marker"_a, refinementMarkerDoc)
        .def("clear_refinement_marker", &Refinement::clearRefinementMarker,
             "Mark over the whole model domain again (the default).");

    using Model = TimeHarmonicMagneticModel;
    // ModelTrait is the base class and must have been registered by the time this line runs, or
    // nanobind cannot create the derived class.
    nb::class_<Model, ModelTrait> model(m, "TimeHarmonicMagneticModel", timeHarmonicMagneticModelDoc);
    withAdmitted(model);
    // Default arguments are converted once, while def runs, so Marker and Formulation must be
    // bound by then. A call with only 50.0 gives a 50 Hz model on the whole volume with order 1
    // and formulation A. The get_solver binding returns a reference to the model's solver, and
    // reference_internal keeps the model alive as long as Python holds it.
    model.def(nb::init<double, Marker const&, int, Formulation>(), "frequency"_a,
              "marker"_a = Marker(Where::Volume, true), "order"_a = 1, "formulation"_a = Formulation::A)
        .def("get_formulation", &Model::getFormulation, "Return the formulation (A or TOmega) the model solves for.")
        .def("get_solver", &Model::getSolver, nb::rv_policy::reference_internal);
    // The inner call adds the condition list and hands the class on to the outer one, which adds
    // the material list. Both are typed on the traits registered earlier in this function.
    withMaterialList<TimeHarmonicMagneticMaterialTrait>(
        withConditionList<TimeHarmonicMagneticConditionTrait>(model, "magnetic"), "magnetic");
    // The explicit Refinement& return type matters: a lambda without it would deduce a value and
    // try to copy the object. With the reference, settings made from Python reach the model's own
    // refinement, and reference_internal keeps the model alive meanwhile.
    withMarkerOf(model)
        .def(
            "get_refinement", [](Model& self) -> Refinement& { return self.getRefinement(); },
            nb::rv_policy::reference_internal,
            "Return the adaptive refinement: query the recovery/residual error estimates and configure the marking "
            "(criterion, region, marking fraction) through it.")
        .def("number_of_dofs", &Model::numberOfDofs,
             "[dev only] Return the number of degrees of freedom of the H(curl) FE space.")
        .def("set_frequency", &Model::setFrequency, "frequency"_a, setFrequencyDoc)
        .def("get_frequency", &Model::getFrequency, getFrequencyDoc);
}

} // namespace vornel
