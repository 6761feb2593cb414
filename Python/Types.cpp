// Bindings of the value and unit types.
#include "Core/Types/Dimension.hpp"
#include "Core/Support/Formatting.hpp"
#include "Python/Bindings.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace vornel::python {

void registerTypes(nb::module_& m)
{
    auto types = m.def_submodule("types", "Values, units and small algebra.");
    nb::class_<Dimension>(types, "Dimension", "Exponents of m, kg, s, A, K and cd.")
        .def(
            "__init__",
            [](Dimension* d, int m_, int kg, int s, int A, int K, int cd) {
                new (d) Dimension{static_cast<std::int8_t>(m_), static_cast<std::int8_t>(kg),
                                  static_cast<std::int8_t>(s),  static_cast<std::int8_t>(A),
                                  static_cast<std::int8_t>(K),  static_cast<std::int8_t>(cd)};
            },
            nb::arg("m") = 0, nb::arg("kg") = 0, nb::arg("s") = 0, nb::arg("A") = 0, nb::arg("K") = 0,
            nb::arg("cd") = 0)
        .def("__str__", [](Dimension const& d) { return to_string(d); });
    types.def("to_string_sci", &to_string_sci, nb::arg("value"), nb::arg("precision"));
}

} // namespace vornel::python
