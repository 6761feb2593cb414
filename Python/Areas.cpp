// The electromagnetics submodule and its areas, registered in a fixed order: later areas
// derive from classes the earlier ones bind.
#include "Python/Bindings.hpp"

namespace nb = nanobind;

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

} // namespace vornel
