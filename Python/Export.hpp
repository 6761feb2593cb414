#pragma once
// Export templates. Every bound class starts from one of these and chains its own members
// after it, so that the hundreds of classes of the physics areas share one shape:
//
//   // A library object that crosses as std::shared_ptr, with keyword construction
//   // through a factory and its docstring:
//   auto cls = exportShared<SteadyRunner, RunnerTrait>(m, "SteadyRunner", steadyDoc,
//       [](unsigned n) { return std::make_shared<SteadyRunner>(n); }, "total_iterations"_a);
//   withJsonState(cls);                      // copy and pickle through the saved record
//   cls.def("advance", &SteadyRunner::advance, "iterations"_a = 1u, advanceDoc);
//
//   // A value type, copied in and out:      exportValue<FixedVector>(m, "FixedVector")
//   // An enumeration with the module repr:  exportEnum<Where>(m, "Where", {{"Volume", Where::Volume}})
#include "Core/Serialization/Serialization.hpp"
#include "Python/Bindings.hpp"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <format>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vornel {

// A class whose instances cross as std::shared_ptr: one made in Python is built by
// `make` (any keyword names follow it), one returned by the library is shared with it.
template <typename T, typename... Bases, typename Make, typename... Names>
nanobind::class_<T, Bases...> exportShared(nanobind::handle scope, char const* name, char const* doc, Make&& make,
                                           Names const&... names)
{
    nanobind::class_<T, Bases...> cls(scope, name, doc);
    cls.def(nanobind::new_(std::forward<Make>(make)), names...);
    return cls;
}

// A class that only the library hands out (a manager, a trait base): no constructor.
template <typename T, typename... Bases>
nanobind::class_<T, Bases...> exportView(nanobind::handle scope, char const* name, char const* doc = nullptr)
{
    return nanobind::class_<T, Bases...>(scope, name, doc);
}

// A library class that a script builds in place and hands on, the library then sharing it
// (coefficient functions, reports, monitors, models): Python sees it under its interface
// `Base`, and its constructors and members are chained after.
template <typename T, typename Base>
nanobind::class_<T, Base> exportDerived(nanobind::handle scope, char const* name, char const* doc = nullptr)
{
    static_assert(std::is_base_of_v<Base, T>);
    return nanobind::class_<T, Base>(scope, name, doc);
}

// A value type: crosses by copy, so Python owns its own and nothing reaches back into
// the library; its constructors are chained after.
template <typename T>
nanobind::class_<T> exportValue(nanobind::handle scope, char const* name, char const* doc = nullptr)
{
    static_assert(std::is_copy_constructible_v<T>, "value types cross the boundary by copy");
    return nanobind::class_<T>(scope, name, doc);
}

template <typename E>
nanobind::enum_<E> exportEnum(nanobind::handle scope, char const* name,
                              std::initializer_list<std::pair<char const*, E>> members, bool exportMembers = false,
                              char const* doc = nullptr)
{
    nanobind::enum_<E> enumeration(scope, name, doc);
    for (auto const& [memberName, value] : members) enumeration.value(memberName, value);
    if (exportMembers) enumeration.export_values();
    set_enum_repr(enumeration);
    return enumeration;
}

// Pickling and copy.deepcopy through the object's saved record: the state is the JSON text
// with its "ClassName", and restoring rebuilds the object through the class registry under
// that key, refusing a record of another class before anything is built in place.
template <typename T, typename... Bases>
nanobind::class_<T, Bases...>& withJsonState(nanobind::class_<T, Bases...>& cls)
{
    static_assert(std::is_move_constructible_v<T>, "a restored object is moved into its Python instance");
    cls.def("__getstate__", [](T const& object) {
        Properties record;
        object.save(record);
        return record.getJson().dump();
    });
    cls.def("__setstate__", [className = nanobind::cast<std::string>(cls.attr("__name__"))](T& object,
                                                                                          std::string const& text) {
        Properties record(nlohmann::json::parse(text));
        std::string key;
        record.load(key, "ClassName");
        auto restored = Serialization::getInstance().create(key, record);
        auto* typed = dynamic_cast<T*>(restored.get());
        if (typed == nullptr || typeid(*typed) != typeid(T))
            throw std::invalid_argument(
                std::format("{}: cannot restore from a record of class \"{}\".", className, key));
        new (&object) T(std::move(*typed));
    });
    return cls;
}

} // namespace vornel
