// The extension module: creates the submodules and calls each area's registration.
#include "Core/Support/Version.hpp"
#include "Python/Bindings.hpp"

#include <mpi.h>

namespace nb = nanobind;

namespace {

// MPI must be finalised before the interpreter exits, or the launcher reports an
// improper exit; Python's atexit runs while the library is still loaded.
void finalizeMpi()
{
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    if (initialized && !finalized) MPI_Finalize();
}

} // namespace

NB_MODULE(vornel, m)
{
    m.doc() = "vornel: finite-element simulation of electromagnetic and coupled multiphysics fields.";
    try
    {
        vornel::python::registerCore(m);
        vornel::python::registerTypes(m);
    }
    catch (std::exception const& e)
    {
        throw nb::import_error(e.what());
    }
    auto const version = vornel::version();
    m.attr("__version__") = nb::str(version.data(), version.size());
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&finalizeMpi));
}
