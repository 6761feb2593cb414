#pragma once
// Shared declarations of the binding files: one register function per bound area.
#include <nanobind/nanobind.h>

namespace vornel::python {

void registerCore(nanobind::module_& m);
void registerTypes(nanobind::module_& m);

} // namespace vornel::python
