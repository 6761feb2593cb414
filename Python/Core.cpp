// Bindings of the object model: names, saved records and the class registry.
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Python/Bindings.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

namespace nb = nanobind;

namespace vornel::python {

void registerCore(nb::module_& m)
{
    auto core = m.def_submodule("core", "Object model: names, saved records and the class registry.");
    nb::exception<ApplicationException>(core, "ApplicationException", PyExc_RuntimeError);

    nb::class_<Name>(core, "Name", "The user-given name of an object.")
        .def(nb::init<std::string>(), nb::arg("name"))
        .def("getName", [](Name const& n) { return std::string(n.getName()); })
        .def("toJson",
             [](Name const& n) {
                 auto p = Properties::empty();
                 n.save(p);
                 return p.getJson().dump();
             })
        .def_static("fromJson",
                    [](std::string const& text) { return Name(Properties(nlohmann::json::parse(text))); });

    core.def("isRegisteredClass", [](std::string const& key) { return Serialization::getInstance().isRegistered(key); },
             nb::arg("key"), "True when a class is registered under the key.");
}

} // namespace vornel::python
