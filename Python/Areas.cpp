// The register functions of areas whose classes are bound elsewhere or not yet: each
// already creates its place in the module tree, so scripts and the import order do not
// change when the area's classes arrive.
#include "Python/Bindings.hpp"

namespace nb = nanobind;

// An area that so far only creates its submodule inside the module it is given.
#define VORNEL_SUBMODULE_ONLY(function, name)                                                      \
    void function(nb::module_& parent)                                                             \
    {                                                                                              \
        defineSubmodule(parent, name);                                                             \
    }

namespace vornel {

void register_Electromagnetics(nb::module_& m)
{
    auto em = defineSubmodule(m, "electromagnetics");
    Electromagnetics::Common::register_Formulation(em);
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

VORNEL_SUBMODULE_ONLY(register_Electromagnetics_TimeDomainMagnetic, "timedomainmagnetic")
VORNEL_SUBMODULE_ONLY(register_Electromagnetics_ExcitationCoil, "coil")

VORNEL_SUBMODULE_ONLY(register_Electromagnetics_TimeHarmonicMagnetic, "timeharmonicmagnetic")

} // namespace vornel
