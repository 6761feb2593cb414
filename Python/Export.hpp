#pragma once
// Export templates. Every bound class starts from one of these and chains its own members
// after it, so that the hundreds of classes of the physics areas share one shape:
//
//   // A library object that crosses as std::shared_ptr, with keyword construction
//   // through a factory and its docstring:
//   auto cls = exportShared<SteadyRunner, RunnerTrait>(m, "SteadyRunner", steadyDoc,
//       [](unsigned n) { return std::make_shared<SteadyRunner>(n); }, "total_iterations"_a);
//   cls.def("advance", &SteadyRunner::advance, "iterations"_a = 1u, advanceDoc);
//
//   // A value type, copied in and out:      exportValue<FixedVector>(m, "FixedVector")
//   // An enumeration with the module repr:  exportEnum<Where>(m, "Where", {{"Volume", Where::Volume}})
//
//   // A physics model and its conditions: the shared members come from the template, the
//   // constructor and the model's own members are chained after:
//   exportCondition<FloatingPotentialCondition, ElectrostaticConditionTrait>(m, "FloatingPotentialCondition",
//       floatingDoc, "Name of the FloatingPotentialCondition.").def(nb::init<std::string, Marker const&>(), ...);
//   exportModel<ElectrostaticsModel, ElectrostaticMaterialTrait, ElectrostaticConditionTrait>(
//       m, "ElectrostaticsModel", modelDoc, "electrostatic").def(nb::init<...>(), ...);
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Support/SimulationBound.hpp"
#include "Python/Bindings.hpp"
#include "Python/Conversions.hpp"

#include <nanobind/stl/vector.h>

#include <format>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornel {

// The name Python knows a bound class by.
inline std::string pythonNameOf(nanobind::handle type)
{
    return nanobind::cast<std::string>(type.attr("__name__"));
}

// The ranges the class declares for the numbers it takes (Core/Serialization/Admitted.hpp),
// published as `_admitted` so that scripts' refused calls and the tests can name them; and,
// for an object tied to a simulation, how a call reaches that tie.
template <typename T, typename... Bases>
nanobind::class_<T, Bases...>& withAdmitted(nanobind::class_<T, Bases...>& cls)
{
    if constexpr (requires { T::Admits; }) cls.attr("_admitted") = admitted_to_python(T::Admits);
    if constexpr (std::is_base_of_v<SimulationBound, T>) remember_simulation_bound<T>(cls);
    return cls;
}

// A public field of a value type (a number or a list of numbers) as a property whose setter
// admits the value under `argument` of the type's declared ranges.
// Without `doc` the property has no docstring.
template <auto Field, typename T, typename... Bases>
nanobind::class_<T, Bases...>& withCheckedField(nanobind::class_<T, Bases...>& cls, char const* argument,
                                                char const* doc = nullptr)
{
    using V = std::remove_cvref_t<decltype(std::declval<T&>().*Field)>;
    auto const getter = [](T const& object) { return object.*Field; };
    auto const setter = [argument, owner = pythonNameOf(cls)](T& object, V value) {
            Admission admission(T::Admits, owner);
            if constexpr (std::is_same_v<V, double>)
                admission.number(argument, value);
            else if constexpr (std::is_integral_v<V>)
                admission.whole(argument, value);
            else
                admission.numbers(argument, value);
            object.*Field = std::move(value);
        };
    if (doc != nullptr)
        cls.def_prop_rw(argument, getter, setter, doc);
    else
        cls.def_prop_rw(argument, getter, setter);
    return cls;
}

// A class whose instances cross as std::shared_ptr: one made in Python is built by
// `make` (any keyword names follow it), one returned by the library is shared with it.
template <typename T, typename... Bases, typename Make, typename... Names>
nanobind::class_<T, Bases...> exportShared(nanobind::handle scope, char const* name, char const* doc, Make&& make,
                                           Names const&... names)
{
    nanobind::class_<T, Bases...> cls(scope, name, doc);
    cls.def(shared_new(std::forward<Make>(make)), names...);
    withAdmitted(cls);
    return cls;
}

// A class that only the library hands out (a manager, a trait base): no constructor.
template <typename T, typename... Bases>
nanobind::class_<T, Bases...> exportView(nanobind::handle scope, char const* name, char const* doc = nullptr)
{
    nanobind::class_<T, Bases...> cls(scope, name, doc);
    withAdmitted(cls);
    return cls;
}

// A library class that a script builds in place and hands on, the library then sharing it
// (coefficient functions, reports, monitors, models): Python sees it under its interface
// `Base`, and its constructors and members are chained after.
template <typename T, typename Base>
nanobind::class_<T, Base> exportDerived(nanobind::handle scope, char const* name, char const* doc = nullptr)
{
    static_assert(std::is_base_of_v<Base, T>);
    nanobind::class_<T, Base> cls(scope, name, doc);
    withAdmitted(cls);
    return cls;
}

// A value type: crosses by copy, so Python owns its own and nothing reaches back into
// the library; its constructors are chained after.
template <typename T>
nanobind::class_<T> exportValue(nanobind::handle scope, char const* name, char const* doc = nullptr)
{
    static_assert(std::is_copy_constructible_v<T>, "value types cross the boundary by copy");
    nanobind::class_<T> cls(scope, name, doc);
    withAdmitted(cls);
    note_value_type(cls.ptr());
    return cls;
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

// A sequence handed to a model: a None element would reach the model as an empty entry,
// so the whole sequence is refused before anything is added.
template <typename T>
std::vector<std::shared_ptr<T>> checkedList(std::vector<std::shared_ptr<T>> items, char const* what)
{
    for (auto const& item : items)
        if (!item)
            throw refuse_value(nanobind::none(),
                               std::string("a ") + what + ": the list takes no None, and nothing of it was added");
    return items;
}

// The marker an object was placed with, shared with the object rather than copied.
// What get_marker hands out: the object's own marker, which keeps the object alive, or a copy.
enum class MarkerResult
{
    Reference,
    Copy
};

template <typename T, typename... Bases>
nanobind::class_<T, Bases...>& withMarkerOf(nanobind::class_<T, Bases...>& cls,
                                            MarkerResult result = MarkerResult::Reference)
{
    std::string const doc = "Return the marker of the " + pythonNameOf(cls) + ".";
    if (result == MarkerResult::Copy)
        cls.def("get_marker", [](T const& object) { return Marker(object.getMarker()); }, doc.c_str());
    else
        cls.def(
            "get_marker", [](T const& object) -> Marker const& { return object.getMarker(); },
            nanobind::rv_policy::reference_internal, doc.c_str());
    return cls;
}

// A condition of a physics model, seen under the model's condition trait: its name and, when
// it has one, its marker, with docstrings naming the class; `nameReturn` describes the name,
// and an empty one leaves the name's docstring at its summary line.
template <typename Condition, typename Trait>
nanobind::class_<Condition, Trait> exportCondition(nanobind::handle scope, char const* name, char const* doc,
                                                   char const* nameReturn, bool withMarker = true,
                                                   MarkerResult markerResult = MarkerResult::Reference)
{
    static_assert(std::is_base_of_v<Trait, Condition>);
    nanobind::class_<Condition, Trait> cls(scope, name, doc);
    withAdmitted(cls);
    std::string const className(name);
    std::string nameDoc = "Return the name of the " + className + ".";
    if (*nameReturn != '\0') nameDoc += std::string("\n\nReturns\n-------\nstr\n    ") + nameReturn;
    cls.def(
        "get_name", [](Condition const& condition) { return std::string(condition.getName()); }, nameDoc.c_str());
    if (withMarker) withMarkerOf(cls, markerResult);
    return cls;
}

template <typename Condition, typename Trait>
nanobind::class_<Condition, Trait> exportCondition(nanobind::handle scope, char const* name, char const* doc,
                                                   char const* nameReturn, MarkerResult markerResult)
{
    return exportCondition<Condition, Trait>(scope, name, doc, nameReturn, true, markerResult);
}

// A material of a physics model: its name and its marker, with docstrings naming the class
// unless `nameDoc` gives the name's own.
template <typename Material, typename... Bases>
nanobind::class_<Material, Bases...>& withNameAndMarker(nanobind::class_<Material, Bases...>& cls,
                                                        char const* nameDoc = nullptr)
{
    std::string const defaultNameDoc = "Return the name of the " + pythonNameOf(cls) + ".";
    cls.def(
        "get_name", [](Material const& material) { return std::string(material.getName()); },
        nameDoc != nullptr ? nameDoc : defaultNameDoc.c_str());
    return withMarkerOf(cls);
}

// The conditions of a model added, cleared and listed; the add and clear operations are
// virtual, so a model that overrides them is honoured. `kind` qualifies the list in the
// docstrings ("electrostatic"), and the condition trait, bound before its model, names what
// a refused sequence should have held.
template <typename Condition, typename Model, typename... Bases>
nanobind::class_<Model, Bases...>& withConditionList(nanobind::class_<Model, Bases...>& cls, char const* kind)
{
    using namespace nanobind::literals;
    using Conditions = AddConditionsTrait<Condition>;
    std::string const qualifier(kind);
    std::string const conditionName = pythonNameOf(nanobind::type<Condition>());
    cls.def(
           "add_condition",
           [](Model& model, std::shared_ptr<Condition> const& condition) { model.addCondition(condition); },
           "condition"_a.none(false))
        .def(
            "add_conditions",
            [conditionName](Model& model, std::vector<std::shared_ptr<Condition>> conditions) {
                model.addConditions(checkedList(std::move(conditions), conditionName.c_str()));
            },
            "conditions"_a, ("Add multiple " + qualifier + " conditions").c_str())
        .def("clear_conditions", [](Model& model) { model.clearConditions(); }, "Clear all conditions")
        .def(
            "get_conditions", [](Model const& model) { return model.Conditions::getConditions(); },
            ("Return the " + qualifier + " conditions").c_str());
    return cls;
}

// The materials of a model, as withConditionList has its conditions.
template <typename Material, typename Model, typename... Bases>
nanobind::class_<Model, Bases...>& withMaterialList(nanobind::class_<Model, Bases...>& cls, char const* kind)
{
    using namespace nanobind::literals;
    using Materials = AddMaterialsTrait<Material>;
    std::string const qualifier(kind);
    std::string const materialName = pythonNameOf(nanobind::type<Material>());
    cls.def(
           "add_material",
           [](Model& model, std::shared_ptr<Material> const& material) { model.addMaterial(material); },
           "material"_a.none(false))
        .def(
            "add_materials",
            [materialName](Model& model, std::vector<std::shared_ptr<Material>> materials) {
                model.addMaterials(checkedList(std::move(materials), materialName.c_str()));
            },
            "materials"_a, ("Add multiple " + qualifier + " materials").c_str())
        .def("clear_materials", [](Model& model) { model.clearMaterials(); }, "Clear all materials")
        .def(
            "get_materials", [](Model const& model) { return model.Materials::getMaterials(); },
            ("Return the " + qualifier + " materials").c_str());
    return cls;
}

// A physics model: its materials and conditions, its marker, its number of dofs (unless
// `withDofCount` is false) and its solver; `kind` qualifies the lists in the docstrings
// ("electrostatic"). The constructor and the model's own members are chained after.
template <typename Model, typename Material, typename Condition>
nanobind::class_<Model, ModelTrait> exportModel(nanobind::handle scope, char const* name, char const* doc,
                                                char const* kind, bool withDofCount = true)
{
    nanobind::class_<Model, ModelTrait> cls(scope, name, doc);
    withAdmitted(cls);
    withMaterialList<Material>(withConditionList<Condition>(cls, kind), kind);
    withMarkerOf(cls);
    if (withDofCount)
        cls.def(
            "number_of_dofs", [](Model const& model) { return model.numberOfDofs(); },
            "Return the number of degrees of freedom");
    cls.def(
        "get_solver", [](Model const& model) { return model.getSolver().get(); },
        nanobind::rv_policy::reference_internal, "Get the solver");
    return cls;
}

} // namespace vornel
