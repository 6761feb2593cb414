// Bindings of how scripts load meshes and name their parts: interface declarations, the
// load-time options, the mesh and domain, and the marker forms (3 @ Vol, Bnd("In.*")).
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/LoadingAgreement.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "Python/Export.hpp"

#include <nanobind/operators.h>
#include <nanobind/stl/vector.h>

#include <format>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace vornel {

namespace Types {

namespace {

// `object` as a sequence of three items: no sequence is the cast error, another length a
// ValueError, both with `refusal`.
nb::sequence threeItems(nb::handle object, char const* refusal)
{
    // PySequence_Check looks at the type's item access alone, so lists and tuples pass, and so
    // does a str. What the three items hold is judged later, by entry or by a further threeItems
    // call for each row of a rotation.
    if (!PySequence_Check(object.ptr()))
        throw CastRefused(std::format("{}, and {} is not.", refusal, shown_value(object)));
    Py_ssize_t const size = PySequence_Size(object.ptr());
    // An object with __getitem__ but no __len__ passes the check above and arrives here as -1 with
    // a Python error pending. python_error carries that error on; without this line the -1 would
    // be reported as a wrong length while the error stayed set.
    if (size < 0) throw nb::python_error();
    // An empty sequence is refused here too, since 0 is not 3. Omitting a part is done with None,
    // which the caller handles before it gets this far.
    if (size != 3) throw nb::value_error(refusal);
    return nb::borrow<nb::sequence>(object);
}

// An entry of a translation or rotation as a number.
double entry(nb::handle item, char const* refusal)
{
    try
    {
        // The conversion is tried on each entry separately, so the refusal can quote the entry at
        // fault and not the whole vector or matrix.
        return cast_handle<double>(item);
    }
    catch (CastRefused const& refused)
    {
        // The outer rule comes first and the inner reason after it, so the reader sees both which
        // argument was wrong and why this entry failed. The type stays CastRefused, as in
        // threeItems for something that is no sequence.
        throw CastRefused(std::format("{}; its entry {}", refusal, refused.what()));
    }
}

} // namespace

// Builds T(x) = R*x + t from two optional Python arguments. Each part is read on its own, so
// giving one leaves the other at its neutral value. The transform is a local returned at the end:
// an exception from any entry leaves the caller with no half-filled result.
RigidTransform build_rigid_transform(nb::handle translation, nb::handle rotation)
{
    // Start from the map that moves nothing. With translation=(0, 0, 2) and rotation=None the
    // result is T(x) = x + (0, 0, 2), and with both None it is T(x) = x.
    RigidTransform transform(FixedMatrix::Identity, FixedVector::Null);
    if (!translation.is_none())
    {
        constexpr char const* refusal = "translation must be a length-3 sequence (x, y, z) or None";
        auto t = threeItems(translation, refusal);
        // The loop bound relies on threeItems having checked the length. The same refusal text
        // serves the shape and the entries, so every failure of this argument opens with the same
        // sentence.
        for (int k = 0; k < 3; ++k) transform.translation(k) = entry(t[k], refusal);
    }
    if (!rotation.is_none())
    {
        constexpr char const* refusal = "rotation must be a 3x3 nested sequence (3 rows of 3 entries) or None";
        auto rows = threeItems(rotation, refusal);
        for (int i = 0; i < 3; ++i)
        {
            // Each row passes the same length check as the outer sequence, so a flat list of three
            // numbers fails at its first item, which is no sequence, and a 3x2 nesting fails as a
            // wrong length.
            auto row = threeItems(rows[i], refusal);
            // Rows are the first index. For [[0,-1,0],[1,0,0],[0,0,1]] the -1 lands in rotation(0,
            // 1), and T takes (1, 0, 0) to (0, 1, 0); swapping i and j would load the transpose,
            // which is the inverse rotation.
            for (int j = 0; j < 3; ++j) transform.rotation(i, j) = entry(row[j], refusal);
        }
    }
    return transform;
}

} // namespace Types

namespace {

constexpr char const* meshMatchingDoc = R"(Mesh-level declaration of a pair of geometrically matching boundary markers.

Passed to load_mesh through its `matching` list, so that the partitioner keeps the volume cells
touching marker0 and marker1 on the same MPI rank. It does NOT merge any DOFs: the matched faces
stay distinct boundary entities, and per-model conditions (for example the thermal and
electromagnetic matching conditions) handle the dof-level coupling (continuity, jump, anti-periodic).

The markers are raw boundary-attribute names, not Marker objects: the condition must be
constructible before load_mesh runs, while a Marker needs an existing mesh. The names are resolved
against the boundary attribute sets once the serial mesh is loaded.

translation and rotation define the rigid transform T(x) = R*x + t with which the partitioner maps
side-1 face positions onto their side-0 partners. Leave both at their defaults for touching
interfaces; a two-pole rotational sector passes rotation=[[-1,0,0],[0,-1,0],[0,0,1]] (180 degrees about z).

Parameters
----------
name : str
    Name of the condition
marker0 : str or list[str]
    Boundary-attribute name(s) on the first side of the matched pair
marker1 : str or list[str]
    Boundary-attribute name(s) on the second side
translation : tuple of 3 floats, optional
    (tx, ty, tz) [m], or None for no translation
rotation : 3x3 nested sequence, optional
    Row-major rotation matrix (dimensionless), or None for identity)";

constexpr char const* mergedDoc = R"(Mesh-level declaration of two boundaries whose DOFs should be merged.

Passed to load_mesh through its `merging` list, so that the vertices on marker0 and marker1 are
stitched into a single dof set by the finite-element library's periodic-mesh construction
(MakePeriodic). After merging the matched faces are interior: there is no separate dof to apply a
model-level matching condition on, and the field is continuous across the interface. Use it for
plain continuity; couplings that must keep the two sides distinct (jump conditions, anti-periodic,
contact resistance) use MatchingInterfaceCondition, which only ensures partition co-residency.

The markers must be integer-attribute markers (for example 1 @ Bnd): name-based markers need the
mesh, while this condition has to exist before load_mesh.

Parameters
----------
name : str
    Name of the condition
marker0 : Marker
    Boundary marker on the first side of the merged pair
marker1 : Marker
    Boundary marker on the second side)";

// Factory behind both constructors of MatchingInterfaceCondition. One Names type covers both
// markers, so the two sides are given in the same form: two strings or two lists. For one name
// against several, the single name has to be wrapped in a list.
template <typename Names>
std::shared_ptr<MatchingInterfaceCondition> makeMatching(std::string name, Names marker0, Names marker1,
                                                        nb::handle translation, nb::handle rotation)
{
    // The transform is read before the condition is made, so a malformed translation or rotation
    // raises without a condition ever existing.
    auto transform = Types::build_rigid_transform(translation, rotation);
    return std::make_shared<MatchingInterfaceCondition>(std::move(name), std::move(marker0), std::move(marker1),
                                                        transform);
}

} // namespace

void register_MatchingInterfaceCondition(nb::module_& m)
{
    using Names = std::vector<std::string>;
    // First overload: one name for each side. The .none() marks let a script pass None explicitly
    // as well as leave the argument out, and build_rigid_transform reads both the same way.
    auto cls = exportShared<MatchingInterfaceCondition>(m, "MatchingInterfaceCondition", meshMatchingDoc,
                                                        &makeMatching<std::string>, "name"_a, "marker0"_a,
                                                        "marker1"_a, "translation"_a.none() = nb::none(),
                                                        "rotation"_a.none() = nb::none());
    // Second overload: a list of names for each side. The keywords and defaults repeat those of
    // the first, because each overload carries its own; a change to one has to be made in the
    // other for the two call forms to stay alike.
    cls.def(shared_new(&makeMatching<Names>), "name"_a, "marker0"_a, "marker1"_a, "translation"_a.none() = nb::none(),
            "rotation"_a.none() = nb::none())
        .def(
            "get_name", [](MatchingInterfaceCondition const& c) { return std::string(c.getName()); },
            "Return the name of the MatchingInterfaceCondition.");
}

void register_MergedInterfaceCondition(nb::module_& m)
{
    // Constructed in place from two existing Marker objects, with no factory, since nothing here
    // needs converting by hand as the transform of the matching condition does.
    nb::class_<MergedInterfaceCondition>(m, "MergedInterfaceCondition", mergedDoc)
        .def(nb::init<std::string, Marker const&, Marker const&>(), "name"_a, "marker0"_a, "marker1"_a)
        .def(
            "get_name", [](MergedInterfaceCondition const& c) { return std::string(c.getName()); },
            "Return the name of the MergedInterfaceCondition.");
}

namespace {

using Matching = SharedList<MatchingInterfaceCondition>;
using Merging = SharedList<MergedInterfaceCondition>;
using NonConforming = Mesh::NonConformingOption;

constexpr char const* meshDoc = R"(Represents a distributed finite element mesh using MFEM.

Parameters
----------
mesh_path : str
    Path to the mesh file.
matching : list[MatchingInterfaceCondition], optional
    Matching-interface conditions applied during partitioning: the partitioner keeps the volume
    cells touching paired markers on the same MPI rank. Empty by default.
merging : list[MergedInterfaceCondition], optional
    Merged-interface conditions applied during finalization: the vertices on each declared marker
    pair are stitched into a single dof set. Empty by default.
nonconforming : NonConformingOption, optional
    Non-conforming mesh settings (default is fully conforming).
ordering : MeshOrdering, optional
    Element reordering strategy; HILBERT by default.
partitioning : Partitioning, optional
    MPI rank-partitioning strategy; Balanced by default.)";

// The load arguments of Mesh() and Domain.load_mesh, with their defaults.
auto loadArguments()
{
    // The defaults become Python objects as this tuple is built, not when a script calls the
    // function. NonConformingOption, MeshOrdering and Partitioning must therefore be registered
    // first, which is why register_Mesh binds them ahead of Mesh, and why register_Domain has to
    // run after register_Mesh.
    return std::tuple("mesh_path"_a, "matching"_a = Matching{}, "merging"_a = Merging{},
                      "nonconforming"_a = NonConforming::defaultOption(), "ordering"_a = MeshOrdering::HILBERT,
                      "partitioning"_a = Partitioning::Balanced);
}

// Binds a function under the shared load arguments, so that Mesh() and Domain.load_mesh keep the
// same keywords and defaults. The function must take the object first and then the six arguments
// in the order of loadArguments, because nanobind pairs names with parameters by position.
template <typename Class, typename Func>
void defLoad(Class& cls, char const* name, Func&& func)
{
    // std::apply spreads the tuple into separate arguments, as def expects each annotation on its
    // own. The function is forwarded once, so it may be moved from.
    std::apply([&](auto&&... args) { cls.def(name, std::forward<Func>(func), args...); }, loadArguments());
}

} // namespace

constexpr char const* meshDefaultOptionDoc = R"(Return the default non-conforming option (fully conforming mesh).

Returns
-------
NonConformingOption)";

constexpr char const* meshGetTotalNumberCellsDoc = R"(Get the total number of mesh cells across all MPI processes.

Returns
-------
int)";

constexpr char const* meshScaleDoc = R"(Scale the mesh geometry by the given factor.

Parameters
----------
scale_factor : float
    Scaling factor to apply to the mesh geometry.)";

void register_Mesh(nb::module_& m)
{
    register_MatchingInterfaceCondition(m);
    register_MergedInterfaceCondition(m);
    // The false after the members keeps them out of the module's own namespace: scripts write
    // MeshOrdering.HILBERT, and a name as general as NONE does not appear beside the classes.
    exportEnum<MeshOrdering>(m, "MeshOrdering",
                             {{"NONE", MeshOrdering::NONE}, {"HILBERT", MeshOrdering::HILBERT},
                              {"GECKO", MeshOrdering::GECKO}},
                             false,
                             R"(Element reordering strategy applied to the serial mesh at load time.

Reordering runs before partitioning, so every rank inherits the reordered layout; it is skipped for
non-conforming meshes and NURBS meshes.

Values
------
NONE
    Keep the order of the mesh file.
HILBERT
    Hilbert space-filling curve: cheap, purely geometric; the default and the right choice for most meshes.
GECKO
    Graph reordering: more expensive set-up, better degree-of-freedom locality on irregular or
    anisotropic meshes.)");
    exportEnum<Partitioning>(m, "Partitioning",
                             {{"Balanced", Partitioning::Balanced}, {"Contiguous", Partitioning::Contiguous}}, false,
                             R"(Strategy for assigning mesh cells to MPI ranks.

A matching-interface partition always takes precedence when present; this selects the fallback.

Values
------
Balanced
    Multilevel graph partitioning into well-balanced, compact subdomains with a small inter-rank
    interface: minimal edge cut, lowest communication and ghost layer, higher set-up cost. The default.
Contiguous
    Equal contiguous ranges of the mesh's space-filling (Hilbert) curve ordering, one per rank: nearly
    free but ghost-heavy. The finite-element library's own default for nonconforming meshes; a
    conforming mesh falls back to Balanced internally.)");

    nb::class_<NonConforming>(m, "NonConformingOption", R"(Configuration for handling non-conforming meshes.

Parameters
----------
is_nonconforming : bool, optional
    Whether the mesh is non-conforming. Defaults to False.
simplicies_nonconforming : bool, optional
    Whether the simplicial elements are non-conforming. Defaults to False.)")
        .def(
            "__init__",
            [](NonConforming* option, bool isNonconforming, bool simplicesNonconforming) {
                // nanobind hands __init__ raw storage, so the object is built there with placement
                // new. The braces take the simplex flag first, the reverse of the Python order:
                // NonConformingOption(True) arrives as isNonconforming = true and is built as
                // {false, true}. Putting the two in argument order would silently swap their
                // meaning, since both are bool.
                new (option) NonConforming{simplicesNonconforming, isNonconforming};
            },
            "is_nonconforming"_a = false, "simplicies_nonconforming"_a = false)
        .def_static("defaultOption", &NonConforming::defaultOption, meshDefaultOptionDoc)
        .def("__repr__", [](NonConforming const& option) {
            // Spelled with Python's True and False and the constructor's own keywords, so the text
            // can be pasted back as a call that gives an equal option.
            return std::format("NonConformingOption(is_nonconforming={}, simplicies_nonconforming={})",
                               option.is_nonconforming ? "True" : "False",
                               option.simplicies_nonconforming ? "True" : "False");
        });

    nb::class_<Mesh> mesh(m, "Mesh", meshDoc);
    withAdmitted(mesh);
    // Bound as __init__ by hand, not through nb::init, because the arguments are checked and
    // converted before the C++ constructor runs.
    defLoad(
        mesh, "__init__",
        [](Mesh* self, nb::str const& meshPath, Matching const& matching, Merging const& merging,
           NonConforming option, MeshOrdering ordering, Partitioning partitioning) {
            // Converted once and kept, as both the comparison between ranks and the constructor
            // need it. The two names passed along identify the call and the argument.
            std::string const path = path_in_utf8(meshPath, "Mesh", "mesh_path");
            // The comparison comes before the constructor and covers every load argument. An
            // option added to loadArguments has to be added to this call as well as to the
            // constructor call, or a difference between ranks in that option would go unnoticed
            // here.
            if (Parallel::isRunning())
                requireSameLoading("Mesh", path, withoutNone(matching, "matching"), withoutNone(merging, "merging"),
                                   option, ordering, partitioning);
            // self is uninitialised memory until this line completes. Everything above must leave
            // it alone, and an exception up to this point leaves no Mesh to destroy.
            new (self) Mesh(path, withoutNone(matching, "matching"), withoutNone(merging, "merging"), option, ordering,
                            partitioning);
        });
    mesh.def("get_total_number_cells", &Mesh::GetTotalNumberCells, meshGetTotalNumberCellsDoc)
        .def("scale", &Mesh::scale, "scale_factor"_a, meshScaleDoc);
}

void register_Domain(nb::module_& m)
{
    // exportView gives Domain no constructor, so a script works on a domain it was handed and
    // fills it through load_mesh.
    auto domain = exportView<Domain>(m, "Domain");
    defLoad(
        domain, "load_mesh",
        [](Domain& self, nb::str const& meshPath, Matching const& matching, Merging const& merging,
           NonConforming option, MeshOrdering ordering, Partitioning partitioning) {
            // Here self is a living object, unlike in Mesh.__init__, so the mesh is loaded into it
            // by a member call. The path is converted under the name Domain.load_mesh, so that a
            // refusal names the call the script made.
            self.loadMesh(path_in_utf8(meshPath, "Domain.load_mesh", "mesh_path"), withoutNone(matching, "matching"), withoutNone(merging, "merging"), option, ordering,
                          partitioning);
        });
    domain.def("get_mesh", [](Domain& self) { return self.getMesh(); });
}

namespace {

// The empty tags behind Vol, Bnd and Everywhere.
template <Where W>
struct LocationTag
{
};
using VolMarker = LocationTag<Where::Volume>;
using BndMarker = LocationTag<Where::Boundary>;
// Carries no data: its type alone selects the __matmul__ that builds a marker of a whole location.
struct EverywhereTag
{
};

// The form scripts write, used in error texts. Anything but Where::Volume reads as Bnd, so a
// further location would need its own case here.
template <Where W>
constexpr char const* tagName = W == Where::Volume ? "Vol" : "Bnd";

// An int, subclasses (bool) included; a number of another type is no attribute number.
bool isAttributeNumber(nb::handle item)
{
    return PyLong_Check(item.ptr());
}

bool isName(nb::handle item)
{
    return PyUnicode_Check(item.ptr());
}

// True for an empty sequence, as no item fails the test. The order in which a caller tries its
// tests therefore decides what an empty list means.
template <typename Test>
bool allItemsAre(nb::sequence const& sequence, Test test)
{
    for (nb::handle item : sequence)
        if (!test(item)) return false;
    return true;
}

// An operand's number or name that does not convert: the cast error, naming the form and the
// value ("1099511627776 @ Vol: 1099511627776 is not an int of 32 bits ...").
template <typename T>
T operandPart(nb::handle part, std::string_view form)
{
    try
    {
        return cast_handle<T>(part);
    }
    catch (CastRefused const& refused)
    {
        throw CastRefused(std::format("{}: {}", form, refused.what()));
    }
}

// Each item of a sequence as a T, so that the one that does not convert is the one named.
template <typename T>
std::vector<T> operandItems(nb::sequence const& sequence, std::string_view form)
{
    std::vector<T> items;
    // Items are converted in order and the first failure ends the loop by exception, so no partial
    // list is returned.
    for (nb::handle item : sequence) items.push_back(operandPart<T>(item, form));
    return items;
}

// x @ Vol: one number, one attribute-set name, or a list of only numbers or only names. A
// number beyond 32 bits, or a name that is not UTF-8, is the cast error, naming it.
template <Where W>
Marker markerFromOperand(nb::handle operand)
{
    // Builds the text for errors, such as 3 @ Vol. As a lambda it is run in the branches that
    // convert something. The string it returns lives to the end of the return statement, long
    // enough for the string_view that operandPart and operandItems hold.
    auto const form = [&] { return std::format("{} @ {}", shown_value(operand), tagName<W>); };
    if (isAttributeNumber(operand)) return Marker(W, std::vector<int>{operandPart<int>(operand, form())});
    // This test must come before the sequence test. A str is a sequence too, and each of its items
    // is a str, so "inlet" @ Vol would otherwise be read as the five names i, n, l, e and t.
    if (isName(operand)) return Marker(W, operandPart<std::string>(operand, form()));
    if (PySequence_Check(operand.ptr()))
    {
        auto sequence = nb::borrow<nb::sequence>(operand);
        // An empty list passes this test first, so [] @ Vol gives a marker built from an empty
        // list of numbers. A mixed list such as [1, 'a'] passes neither this test nor the next and
        // reaches the exception below. Tuples are taken like lists.
        if (allItemsAre(sequence, isAttributeNumber)) return Marker(W, operandItems<int>(sequence, form()));
        if (allItemsAre(sequence, isName)) return Marker(W, operandItems<std::string>(sequence, form()));
        // nanobind turns std::invalid_argument into a Python ValueError, whereas an item of the
        // right type that does not convert raises the cast error. The example in the text follows
        // the tag: for Bnd it reads ['Bnd1', 'Bnd2'].
        throw std::invalid_argument(std::format(
            "Unsupported operand for @ {0}. A list containing only integers or strings is supported. For example, "
            "[1, 2, 3] or ['{0}1', '{0}2']",
            tagName<W>));
    }
    throw std::invalid_argument(
        std::format("Unsupported operand for @ {}. Only integers or strings are supported.", tagName<W>));
}

// Vol(pattern) and Vol([patterns]): the union of the sets whose whole name matches.
template <Where W>
Marker markerFromPatterns(nb::handle patterns)
{
    auto const form = [&] { return std::format("{}({})", tagName<W>, shown_value(patterns)); };
    // As with @, a str is tested before the sequence case so that its characters are not taken as
    // separate patterns. No number is accepted on its own here: Vol(3) ends in the exception at
    // the bottom, while 3 @ Vol is the form for attribute numbers.
    if (isName(patterns)) return Marker::fromPattern(W, operandPart<std::string>(patterns, form()));
    if (PySequence_Check(patterns.ptr()))
    {
        // The union starts from a marker with no attributes, which is also what Vol([]) returns.
        Marker result(W, std::vector<int>{});
        // The whole list is converted before the loop body first runs, so a bad item anywhere in
        // it is reported before any pattern is looked up.
        for (auto const& pattern : operandItems<std::string>(nb::borrow<nb::sequence>(patterns), form()))
            result = result + Marker::fromPattern(W, pattern);
        return result;
    }
    throw std::invalid_argument(std::format("Unsupported pattern type for {}()", tagName<W>));
}

// Binds one tag class with its three forms: Vol.Everywhere, x @ Vol and Vol(pattern). The class is
// registered under name, while the object scripts use is set later in register_Marker.
template <Where W>
void exportLocationTag(nb::module_& m, char const* name)
{
    auto tag = nb::class_<LocationTag<W>>(m, name);
    // The tag stands on the right of @, hence __rmatmul__: Python asks the left operand first, and
    // int, str and list have no __matmul__, so the call comes here. The .none() lets None through
    // to markerFromOperand and markerFromPatterns, whose exceptions say what is supported. The
    // static property receives the class as its handle and has no use for it.
    tag.def(nb::init<>())
        .def_prop_ro_static("Everywhere", [](nb::handle) { return Marker(W, true); })
        .def(
            "__rmatmul__", [](LocationTag<W> const&, nb::handle operand) { return markerFromOperand<W>(operand); },
            nb::arg().none())
        .def(
            "__call__", [](LocationTag<W> const&, nb::handle patterns) { return markerFromPatterns<W>(patterns); },
            nb::arg().none());
}

} // namespace

void register_Marker(nb::module_& m)
{
    // In Python @ binds tighter than +, so 3 @ Vol + 4 @ Vol adds two finished markers and needs
    // no parentheses.
    nb::class_<Marker>(m, "Marker")
        .def("iter_names", &Marker::getSetNames, "Return list of attribute names associated with this marker")
        .def(nb::self + nb::self)
        .def("__repr__", [](Marker const& marker) {
            // Uses the C++ stream output of Marker, so that both languages print a marker alike.
            std::ostringstream text;
            text << marker;
            return text.str();
        });
    // Both tag classes must be registered before the module attributes at the end are set, because
    // converting VolMarker{} or BndMarker{} to Python needs the bound type.
    exportLocationTag<Where::Volume>(m, "VolMarker");
    exportLocationTag<Where::Boundary>(m, "BndMarker");
    nb::class_<EverywhereTag>(m, "Everywhere")
        .def(nb::init<>())
        .def("__matmul__", [](EverywhereTag const&, nb::handle location) {
            // Tests for an instance, so Everywhere @ Vol works and Everywhere @ VolMarker, the
            // class itself, is refused. The result is built with the same arguments as
            // Vol.Everywhere. Since Everywhere stands on the left and takes any operand, Python
            // does not go on to the tag's __rmatmul__.
            if (nb::isinstance<VolMarker>(location)) return Marker(Where::Volume, true);
            if (nb::isinstance<BndMarker>(location)) return Marker(Where::Boundary, true);
            throw std::invalid_argument("Everywhere @ ... only supports VolMarker or BndMarker as right operand");
        }, nb::arg().none());
    // Scripts use ready-made instances, not the classes, because the operators work on objects:
    // Vol is one VolMarker, Bnd one BndMarker.
    m.attr("Vol") = VolMarker{};
    m.attr("Bnd") = BndMarker{};
    // Replaces the class registered above under the same name, so Everywhere in the module is the
    // instance. This must stay after the class binding, which would otherwise take the name back
    // and leave Everywhere @ Vol applied to a class.
    m.attr("Everywhere") = EverywhereTag{};
}

} // namespace vornel
