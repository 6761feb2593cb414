// The electromagnetic add-on modules: the core-loss model with its Steinmetz material
// (submodule "electromagnetics.core_loss"), the laminated-core materials of both magnetic
// models ("module.lamination"), the virtual air gap ("module.special"), the superconductor
// ("module.superconductor") and the implicit-geometry material ("module.implicit_geometry").
#include "Models/Electromagnetics/CoreLoss/CoreLossModel.hpp"
#include "Models/Electromagnetics/CoreLoss/SteinmetzModelMaterial.hpp"
#include "Models/Electromagnetics/Modules/AirGap/VirtualAirGapCondition.hpp"
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeDomainMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"
#include "Models/Electromagnetics/Modules/Superconductor/SuperconductorMagneticMaterial.hpp"
#include "Python/Bindings.hpp"
#include "Python/Export.hpp"

#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace {

namespace TD = Electromagnetics::TimeDomainMagnetic;
namespace TH = Electromagnetics::TimeHarmonicMagnetic;
using Electromagnetics::CoreLoss::CoreLossMaterialTrait;
using Electromagnetics::CoreLoss::CoreLossModel;
using Electromagnetics::CoreLoss::SteinmetzModelMaterial;
using ScalarInput = std::shared_ptr<CffScalarVariableInputTrait>;
using VectorInput = std::shared_ptr<CffVectorVariableInputTrait>;

constexpr char const* steinmetzDoc = R"(Steinmetz core-loss material model.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the material volume
k : float
    Steinmetz coefficient
alpha : float
    Steinmetz exponent
beta : float
    Steinmetz exponent
rho : float
    Density)";

constexpr char const* coreLossModelDoc = "Class representing a core-loss model. Constructed with default properties.";

// Shared by both lamination docstrings. The text opens with a line break and an empty line, so
// that the Parameters heading starts a new paragraph when it is appended to a sentence.
constexpr char const* laminationParameters = R"(

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the laminated volume
sheet_permeability : CffScalarVariableInputTrait
    Magnetic permeability μ of a single sheet, in N/A²
sheet_conductivity : CffScalarVariableInputTrait
    Electric conductivity σ of a single sheet, in S/m
stacking_direction : CffVectorVariableInputTrait
    Unit vector normal to the sheets
stacking_factor : CffScalarVariableInputTrait
    Volume fraction F of the magnetic phase, in (0, 1]
lamination_thickness : CffScalarVariableInputTrait
    Thickness d of a single sheet, in m
has_eddy_currents : bool, optional
    Adds the eddy-current channel (σ·∂ₜA in the time domain, iω·σ in the time-harmonic model)
with_homogenization_correction : bool, optional
    Adds the first-order in-sheet eddy-current correction of a published homogenisation method (in the
    time-harmonic material folded into the imaginary reluctivity); disabling it leaves the bare anisotropic
    constitutive law, for studying it in isolation)";

// The closing space matters, since each user of this text appends another sentence straight after
// it.
constexpr char const* laminationIntro =
    "Homogenised magnetic material for a stack of thin ferromagnetic sheets sandwiched between non-magnetic, "
    "non-conducting interlayers. The effective reluctivity tensor uses the arithmetic mean in the lamination plane "
    "and the harmonic mean across the stack; the effective conductivity is F·σ in the plane and zero "
    "perpendicular to the sheets. ";

// Built when the library loads, because joining the pieces needs a std::string: two char const*
// can't be added. Both pieces are constexpr, so they are ready before this runs. The object has
// static lifetime, and so the pointer from c_str() stays valid after registration.
std::string const timeDomainLaminationDoc =
    std::string(laminationIntro) +
    "The first-order in-sheet eddy-current correction is registered automatically (see "
    "with_homogenization_correction)." +
    laminationParameters;

// A number for the formula: with σ = 2e6 S/m and d = 0.5 mm, σd²/12 is about 0.0417, and at 50 Hz
// (ω ≈ 314) the imaginary part is about 13.1 m/H. Sheets twice as thick give four times that.
std::string const timeHarmonicLaminationDoc =
    std::string(laminationIntro) +
    "The correction is folded directly into the imaginary part of the complex reluctivity, "
    "ν_eff(ω) = ν̄ + iω·σd²/12·I (I the identity)." +
    laminationParameters;

constexpr char const* airGapDoc = R"(Virtual air-gap condition.

Parameters
----------
name : str
    The name of the condition
marker : Marker
    The marker associated with the condition
gap_length : CffScalarVariableInputTrait
    The gap length parameter)";

constexpr char const* airGapConstantDoc = R"(Create a condition with a constant gap length.

Parameters
----------
name : str
    The name of the condition
marker : Marker
    The marker associated with the condition
gap_length : float
    The constant gap length value

Returns
-------
VirtualAirGapCondition
    The created condition)";

// Numbers for the smoothing: at |E| = 0, s is 1e-3·Ec instead of zero, so a negative power of it
// stays finite. At |E| = Ec, s is about 1.0000005·Ec, a change of half a millionth.
constexpr char const* superconductorDoc = R"(Superconductor magnetic material with a power-law E-J characteristic.

σ(|E|) is evaluated on a smoothed s = √(|E|² + ε²) with ε = 1e-3·Ec, which bounds the rank-1 term
of the Newton tangent as |E| → 0 and leaves the power-law transition near |E| ≈ Ec essentially
unchanged.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Marker of the material
Ec : float
    Critical electric field
Jc : float
    Critical current density
n : float
    Power-law exponent)";

constexpr char const* implicitGeometryDoc = R"(Implicit-geometry magnetic material for the time-domain magnetic model.

The material properties are selected by a level-set coefficient phi: where phi < 0 the "air"
parameters apply, where phi > 0 the "iron" parameters.

Parameters
----------
name : str
    Name of the material
marker : Marker
    Support region where the cut integration is applied
phi : CffScalarVariableTrait
    The level-set coefficient
relative_permeability_iron : float, optional
    Magnetic permeability μ of the iron region. Default 1.0.)";

// A model's material or condition interface, bound in the model's own submodule unless the
// model's bindings already did.
template <typename Trait>
void bindTraitOnce(char const* submodule, char const* name)
{
    // nanobind keeps one binding per C++ type, so a trait that is already known is left alone.
    // This lets several module functions ask for the same trait, in whatever order they run. Call
    // it before exportDerived, because nanobind refuses to create a class whose base isn't bound
    // yet.
    if (nb::type<Trait>().is_valid()) return;
    // PyImport_AddModule returns the entry in sys.modules, or adds an empty module under that name
    // if there is none; it doesn't run an import. The trait thus lands under its model's name even
    // when that submodule isn't there yet. The reference is borrowed, so it must not be released
    // here.
    PyObject* scope = PyImport_AddModule(submodule);
    // On failure the C API returns null with a Python exception already set, and nb::python_error
    // picks that exception up and carries it on to the caller.
    if (scope == nullptr) throw nb::python_error();
    exportView<Trait>(nb::handle(scope), name);
}

// A copy of the object's marker: changing it leaves the object as it was.
template <typename T, typename... Bases>
nb::class_<T, Bases...>& withMarkerCopy(nb::class_<T, Bases...>& cls, char const* doc)
{
    // The getter returns a Marker by value, so Python owns its copy and can keep it after the
    // object is gone. The core-loss classes below choose otherwise and return a reference into the
    // object.
    cls.def("get_marker", [](T const& object) { return Marker(object.getMarker()); }, doc);
    return cls;
}

// Binds one lamination material for either magnetic model. It works because both C++ classes have
// a constructor with the same parameter list; one that differed would fail to compile here. What
// varies is passed in: the name, the docstring and the text for has_eddy_currents.
template <typename Material, typename Trait>
nb::class_<Material, Trait> exportLamination(nb::handle scope, char const* name, std::string const& doc,
                                             char const* eddyDoc)
{
    auto cls = exportDerived<Material, Trait>(scope, name, doc.c_str());
    // The names are matched to the constructor by position. Four of the inputs share the type
    // ScalarInput, so swapping two names would still compile and would silently exchange, say,
    // permeability and conductivity. With none(false), a None from Python is refused with a
    // TypeError and no null pointer reaches the constructor. Both flags default to true.
    cls.def(nb::init<std::string const&, Marker const&, ScalarInput, ScalarInput, VectorInput, ScalarInput, ScalarInput,
                     bool, bool>(),
            "name"_a, "marker"_a, "sheet_permeability"_a.none(false), "sheet_conductivity"_a.none(false),
            "stacking_direction"_a.none(false), "stacking_factor"_a.none(false), "lamination_thickness"_a.none(false),
            "has_eddy_currents"_a = true, "with_homogenization_correction"_a = true)
        .def("has_eddy_currents", &Material::hasEddyCurrents, eddyDoc)
        .def("get_name", [](Material const& material) { return std::string(material.getName()); },
             "Return the name of the material.");
    withMarkerCopy(cls, "Return the marker of the material.");
    // The class object is a handle to the Python type, so the caller can go on adding methods to
    // the same class through the returned copy.
    return cls;
}

} // namespace

void register_Electromagnetics_CoreLossModel(nb::module_& em)
{
    auto m = defineSubmodule(em, "core_loss");
    // Runs before the model is bound, so the material trait that add_materials and get_materials
    // exchange with Python is already known.
    register_CoreLossModel_Materials(m);
    // ModelTrait is the base and must be bound before this point. The marker getter uses
    // reference_internal: the script sees the model's own marker, not a copy, and the returned
    // object keeps the model alive for as long as it is held.
    exportDerived<CoreLossModel, ModelTrait>(m, "CoreLossModel", coreLossModelDoc)
        .def(nb::init<>())
        .def(
            "get_marker", [](CoreLossModel const& model) -> Marker const& { return model.getMarker(); },
            nb::rv_policy::reference_internal, "Return the marker of the CoreLossModel.")
        .def(
            "add_materials",
            [](CoreLossModel& model, std::vector<std::shared_ptr<CoreLossMaterialTrait>> materials) {
                // The list is checked before the model is touched: if checkedList throws,
                // addMaterials isn't called and the model keeps the materials it had.
                model.addMaterials(checkedList(std::move(materials), "CoreLossMaterialTrait"));
            },
            "materials"_a, "Add multiple core loss materials")
        .def("clear_materials", [](CoreLossModel& model) { model.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](CoreLossModel const& model) { return model.getMaterials(); },
            "Return the core loss materials");
}

// Fills the core_loss submodule that its caller has just created, so it adds names to the module
// it is given and doesn't define one itself.
void register_CoreLossModel_Materials(nb::module_ const& m)
{
    // The trait comes first because it is the base of the Steinmetz class on the next line.
    exportView<CoreLossMaterialTrait>(m, "CoreLossMaterialTrait");
    // The constructor takes four doubles in a row, so the order k, alpha, beta, rho has to match
    // the C++ one; the compiler can't notice a swap. As with the model, get_marker gives a
    // reference into the material and keeps the material alive.
    auto steinmetz = exportDerived<SteinmetzModelMaterial, CoreLossMaterialTrait>(m, "SteinmetzModelMaterial", steinmetzDoc);
    steinmetz
        .def(nb::init<std::string const&, Marker const&, double, double, double, double>(), "name"_a, "marker"_a, "k"_a,
             "alpha"_a, "beta"_a, "rho"_a)
        .def("get_name", [](SteinmetzModelMaterial const& material) { return std::string(material.getName()); },
             "Return the name of the material.")
        .def(
            "get_marker", [](SteinmetzModelMaterial const& material) -> Marker const& { return material.getMarker(); },
            nb::rv_policy::reference_internal, "Return the marker of the material.");
}

// One submodule serves both magnetic models, so two material traits are needed, each bound under
// the name of its own model and not under lamination.
void register_Electromagnetics_Module_Lamination(nb::module_& module)
{
    auto m = defineSubmodule(module, "lamination");
    bindTraitOnce<TD::TimeDomainMagneticMaterialTrait>("vornel.electromagnetics.timedomainmagnetic",
                                                       "TimeDomainMagneticMaterialTrait");
    bindTraitOnce<TH::TimeHarmonicMagneticMaterialTrait>("vornel.electromagnetics.timeharmonicmagnetic",
                                                         "TimeHarmonicMagneticMaterialTrait");
    // Gets no setter, so a script picks the eddy-current channel of the time-domain material when
    // it constructs it.
    exportLamination<TD::TimeDomainMagneticLaminationMaterial, TD::TimeDomainMagneticMaterialTrait>(
        m, "TimeDomainMagneticLaminationMaterial", timeDomainLaminationDoc,
        "Return True if the eddy-current channel σ·∂_tA is enabled.");
    // Adds set_eddy_currents to the shared set of methods, so in the time-harmonic model the
    // channel can also be switched after construction.
    exportLamination<TH::TimeHarmonicMagneticLaminationMaterial, TH::TimeHarmonicMagneticMaterialTrait>(
        m, "TimeHarmonicMagneticLaminationMaterial", timeHarmonicLaminationDoc,
        "Return True if the eddy-current channel iω·σ is enabled.")
        .def("set_eddy_currents", &TH::TimeHarmonicMagneticLaminationMaterial::setEddyCurrents, "has_eddy_currents"_a,
             "Enable or disable the iω·σ eddy-current channel.");
}

void register_Electromagnetics_Module_Special(nb::module_& module)
{
    auto m = defineSubmodule(module, "special");
    // This class is a condition, not a material, so it needs the model's condition trait as its
    // base.
    bindTraitOnce<TD::TimeDomainMagneticConditionTrait>("vornel.electromagnetics.timedomainmagnetic",
                                                        "TimeDomainMagneticConditionTrait");
    auto cls = exportDerived<TD::VirtualAirGapCondition, TD::TimeDomainMagneticConditionTrait>(m, "VirtualAirGapCondition",
                                                                                              airGapDoc);
    // The gap length can be given in two ways: the constructor wants a coefficient object and
    // refuses None, while the static Constant takes a plain float, as in
    // VirtualAirGapCondition.Constant("gap", marker, 0.001).
    cls.def(nb::init<std::string, Marker const&, ScalarInput>(), "name"_a, "marker"_a, "gap_length"_a.none(false))
        .def_static(
            "Constant",
            [](std::string name, Marker const& marker, double gapLength) {
                return TD::VirtualAirGapCondition::Constant(std::move(name), marker, gapLength);
            },
            "name"_a, "marker"_a, "gap_length"_a, airGapConstantDoc)
        .def("get_name", [](TD::VirtualAirGapCondition const& c) { return std::string(c.getName()); },
             "Return the name of the VirtualAirGapCondition.");
    withMarkerCopy(cls, "Return the marker of the VirtualAirGapCondition.");
}

void register_Electromagnetics_Module_Superconductor(nb::module_& module)
{
    auto m = defineSubmodule(module, "superconductor");
    // The lamination and implicit-geometry functions ask for this trait too. Whichever of them
    // runs first binds it, and the later calls return at once.
    bindTraitOnce<TD::TimeDomainMagneticMaterialTrait>("vornel.electromagnetics.timedomainmagnetic",
                                                       "TimeDomainMagneticMaterialTrait");
    auto cls = exportDerived<TD::SuperconductorMagneticMaterial, TD::TimeDomainMagneticMaterialTrait>(
        m, "SuperconductorMagneticMaterial", superconductorDoc);
    // Ec, Jc and n are plain floats, not coefficient objects, and are again matched by position.
    // The constructor has no eddy-current flag, so a script can query that channel but not choose
    // it here.
    cls.def(nb::init<std::string, Marker const&, double, double, double>(), "name"_a, "marker"_a, "Ec"_a, "Jc"_a, "n"_a)
        .def("has_eddy_currents", &TD::SuperconductorMagneticMaterial::hasEddyCurrents,
             "Return True if the material has eddy currents (always, for a superconductor).");
    withNameAndMarker(cls, "Return the name of the material.");
}

void register_Electromagnetics_ImplicitGeometry(nb::module_& module)
{
    using Electromagnetics::Modules::ImplicitGeometry::TimeDomainMagneticImplicitGeometryMaterial;
    // The classes are bound into this new submodule, while their base trait goes to the
    // time-domain model's submodule; the scope of a base and that of its derived class may differ.
    auto m = defineSubmodule(module, "implicit_geometry");
    bindTraitOnce<TD::TimeDomainMagneticMaterialTrait>("vornel.electromagnetics.timedomainmagnetic",
                                                       "TimeDomainMagneticMaterialTrait");
    auto cls = exportDerived<TimeDomainMagneticImplicitGeometryMaterial, TD::TimeDomainMagneticMaterialTrait>(
        m, "TimeDomainMagneticImplicitGeometryMaterial", implicitGeometryDoc);
    // phi is a CffScalarVariableTrait, not the ScalarInput type that the other materials in this
    // file take, so the alias can't stand in for it here. None is refused for phi. The iron
    // permeability may be left out and is then 1.0; no parameter for the air side is offered.
    cls.def(nb::init<std::string, Marker, std::shared_ptr<CffScalarVariableTrait>, double>(), "name"_a, "marker"_a,
            "phi"_a.none(false), "relative_permeability_iron"_a = 1.0);
    withNameAndMarker(cls, "Return the material name");
}

} // namespace vornel
