// The electromagnetics submodule and its areas, registered in a fixed order: later areas
// derive from classes the earlier ones bind. The time-harmonic Maxwell area only creates its
// place in the module tree so far, so scripts and the import order do not change when its
// classes arrive.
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

void register_Electromagnetics_TimeHarmonicMaxwell(nb::module_& em, nb::module_ const&)
{
    defineSubmodule(em, "timeharmonicmaxwell");
}

} // namespace vornel
