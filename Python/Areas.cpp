// The register functions of areas whose classes are bound elsewhere or not yet: each
// already creates its place in the module tree, so scripts and the import order do not
// change when the area's classes arrive.
#include "Python/Bindings.hpp"

namespace nb = nanobind;

namespace vornel {

void register_Analysis(nb::module_&) {}
void register_Base_Coefficients(nb::module_&) {}
void register_Base_Initialization(nb::module_&) {}
void register_Partition(nb::module_&) {}
void register_Refinement(nb::module_&) {}

void register_Base_Methods(nb::module_& m)
{
    defineSubmodule(m, "methods");
}

void register_RigidBodyMotion_Motions(nb::module_& top)
{
    defineSubmodule(top, "motion");
}

void register_RigidBodyMotion_MeshMotion(nb::module_& top)
{
    defineSubmodule(top, "motion");
}

void register_RigidBodyMotion(nb::module_& top)
{
    register_RigidBodyMotion_Motions(top);
    register_RigidBodyMotion_MeshMotion(top);
}

void register_SolidThermal(nb::module_& top)
{
    defineSubmodule(top, "thermal");
}

void register_Structural(nb::module_& top)
{
    defineSubmodule(top, "structural");
}

void register_WallDistance(nb::module_& top)
{
    defineSubmodule(top, "walldistance");
}

void register_PassiveScalar(nb::module_& models)
{
    defineSubmodule(models, "passive_scalar");
}

void register_Electromagnetics(nb::module_& m)
{
    auto em = defineSubmodule(m, "electromagnetics");
    Electromagnetics::Common::register_AngularGrid(em);
    register_Electromagnetics_TimeDomainMagnetic(em);
    register_Electromagnetics_ExcitationCoil(em);
    register_Electromagnetics_CoreLossModel(em);
    register_Electromagnetics_TimeDomainMaxwell(em, m);
    register_Electromagnetics_TimeHarmonicMagnetic(em);
    register_Electromagnetics_TimeHarmonicMaxwell(em, m);
    register_Electromagnetics_Electrostatics(em);
    register_Electromagnetics_Modules(em);
}

namespace Electromagnetics::Common {
void register_AngularGrid(nb::module_&) {}
} // namespace Electromagnetics::Common

void register_Electromagnetics_TimeDomainMagnetic(nb::module_& em)
{
    defineSubmodule(em, "timedomainmagnetic");
}

void register_Electromagnetics_ExcitationCoil(nb::module_& em)
{
    defineSubmodule(em, "coil");
}

void register_Electromagnetics_CoreLossModel(nb::module_& em)
{
    defineSubmodule(em, "core_loss");
}

void register_Electromagnetics_TimeDomainMaxwell(nb::module_& em, nb::module_ const&)
{
    defineSubmodule(em, "timedomainmaxwell");
}

void register_Electromagnetics_TimeHarmonicMagnetic(nb::module_& em)
{
    defineSubmodule(em, "timeharmonicmagnetic");
}

void register_Electromagnetics_TimeHarmonicMaxwell(nb::module_& em, nb::module_ const&)
{
    defineSubmodule(em, "timeharmonicmaxwell");
}

void register_Electromagnetics_Electrostatics(nb::module_& em)
{
    defineSubmodule(em, "electrostatics");
}

void register_Electromagnetics_Module_Special(nb::module_& module)
{
    defineSubmodule(module, "special");
}

void register_Electromagnetics_Module_Superconductor(nb::module_& module)
{
    defineSubmodule(module, "superconductor");
}

void register_Electromagnetics_Module_Lamination(nb::module_& module)
{
    defineSubmodule(module, "lamination");
}

void register_Electromagnetics_ImplicitGeometry(nb::module_& module)
{
    defineSubmodule(module, "implicit_geometry");
}

void register_Electromagnetics_Module_Optimization(nb::module_& module)
{
    defineSubmodule(module, "optimization");
}

} // namespace vornel
