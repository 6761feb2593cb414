/*
 * Holds a selection of mesh attributes and turns it into the 0/1 arrays that the library takes.
 * The selection is either a list, given by numbers, set names or a pattern, or a flag for
 * everything, which is resolved against whichever mesh is asked. updateSet keeps the lookup set in
 * step with the list, and getMarker builds the array on demand and keeps it under the mesh's time
 * stamp. Overloads without a mesh argument turn to the current mesh when they need one. The
 * operators combine two markers of the same location into a new one.
 */
#include "Core/Mesh/Marker.hpp"

#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace vornel {

namespace {

// Abbreviations for the printed form of a marker; the error messages use the full names from
// to_string.
std::string_view shortForm(Where where)
{
    switch (where)
    {
    case Where::None: return "Undefined";
    case Where::Volume: return "Vol";
    case Where::Boundary: return "Bnd";
    case Where::Face: return "Face";
    case Where::Edge: return "Edge";
    case Where::Point: return "Point";
    case Where::Interface: return "IFace";
    }
    return "";
}

// The mesh keeps attribute lists and named sets for its elements and its boundary only. Callers
// check this before using the two helpers below, which take every location other than Volume for
// the boundary.
bool resolvable(Where where)
{
    return where == Where::Volume || where == Where::Boundary;
}

mfem::AttributeSets const& attributeSets(mfem::Mesh const& mesh, Where where)
{
    return where == Where::Volume ? mesh.attribute_sets : mesh.bdr_attribute_sets;
}

mfem::Array<int> const& meshAttributes(mfem::Mesh const& mesh, Where where)
{
    return where == Where::Volume ? mesh.attributes : mesh.bdr_attributes;
}

Mesh const& currentMesh()
{
    if (auto const* mesh = findCurrentMesh()) return *mesh;
    // Without a live simulation, fail as the simulation root does; with one that has no
    // mesh yet, with the current-mesh error.
    getCurrentDomain();
    return getCurrentMesh();
}

mfem::Mesh const& currentParMesh()
{
    return *currentMesh().getParMesh();
}

std::vector<std::string> namesMatching(Where where, std::string const& pattern, mfem::Mesh const& mesh)
{
    // Compiled ahead of the location check, so a malformed pattern throws std::regex_error
    // whatever the location.
    std::regex const re(pattern);
    if (!resolvable(where))
        throw std::invalid_argument(std::format(
            "Marker::fromPattern: location '{}' is not supported (only Volume and Boundary are).", to_string(where)));
    // The pattern must match a whole name: `wall` does not select `wall_1`, but `wall.*` does. If
    // nothing matches, the list is empty and the marker made from it selects nothing.
    std::vector<std::string> names;
    // GetAttributeSetNames hands the names out in ascending order.
    for (auto const& name : attributeSets(mesh, where).GetAttributeSetNames())
        if (std::regex_match(name, re)) names.push_back(name);
    return names;
}

} // namespace

std::string_view to_string(Where where)
{
    switch (where)
    {
    case Where::None: return "Undefined";
    case Where::Volume: return "Volume";
    case Where::Boundary: return "Boundary";
    case Where::Face: return "Face";
    case Where::Edge: return "Edge";
    case Where::Point: return "Point";
    case Where::Interface: return "Interface";
    }
    return "Unknown";
}

Marker::Marker() = default;

// The array library's move constructor swaps with a member it has not initialised, which
// leaves the source with an undefined size; start from empty arrays and swap instead.
Marker::Marker(Marker&& other) noexcept
    : where_(other.where_), lookup_(std::move(other.lookup_)), membership_stamp_(other.membership_stamp_),
      set_names_(std::move(other.set_names_)), everywhere_(other.everywhere_)
{
    mfem::Swap(attributes_, other.attributes_);
    if (other.membership_)
    {
        mfem::Swap(membership_.emplace(), *other.membership_);
        // The source now holds an empty array under its old stamp. Without the reset, getMarker
        // would take that array for a current one and return it.
        other.membership_.reset();
    }
}

Marker& Marker::operator=(Marker&& other) noexcept
{
    // Without this check, DeleteAll would empty the list of a marker that is moved onto itself.
    if (this == &other) return *this;
    where_ = other.where_;
    // Emptied before the swap, so the source ends up with no attributes instead of this marker's
    // old ones.
    attributes_.DeleteAll();
    mfem::Swap(attributes_, other.attributes_);
    lookup_ = std::move(other.lookup_);
    if (other.membership_)
    {
        mfem::Swap(membership_ ? *membership_ : membership_.emplace(), *other.membership_);
        other.membership_.reset();
    }
    else
    {
        membership_.reset();
    }
    membership_stamp_ = other.membership_stamp_;
    set_names_ = std::move(other.set_names_);
    everywhere_ = other.everywhere_;
    return *this;
}

// The list stays empty even for `everywhere`, since the attributes are read from the mesh at each
// query. With false the marker selects nothing.
Marker::Marker(Where const& where, bool everywhere) : where_(where), everywhere_(everywhere) {}

Marker::Marker(Where const& where, mfem::Array<int> const& attributes) : where_(where), attributes_(attributes)
{
    updateSet();
}

Marker::Marker(Where const& where, std::initializer_list<int> const& attributes)
    : Marker(where, std::vector<int>(attributes))
{
}

Marker::Marker(Where const& where, std::vector<int> const& attributes) : where_(where)
{
    attributes_.Reserve(static_cast<int>(attributes.size()));
    for (int a : attributes) attributes_.Append(a);
    updateSet();
}

Marker::Marker(Where const& where, std::string const& name) : Marker(where, std::vector<std::string>{name}) {}

Marker::Marker(Where const& where, std::vector<std::string> const& names) : where_(where)
{
    resolveNames(names, currentParMesh());
}

Marker::Marker(Where const& where, std::string const& name, Mesh const& mesh)
    : Marker(where, std::vector<std::string>{name}, *mesh.getParMesh())
{
}

Marker::Marker(Where const& where, std::vector<std::string> const& names, Mesh const& mesh)
    : Marker(where, names, *mesh.getParMesh())
{
}

Marker::Marker(Where const& where, std::vector<std::string> const& names, mfem::Mesh const& mesh) : where_(where)
{
    resolveNames(names, mesh);
}

// Names turn into numbers once, here; a later change of the mesh's sets does not reach the marker.
// Sets that overlap repeat their common attributes in the list, so {1, 2} and {2, 3} give 1, 2, 2,
// 3, while the lookup set and the membership array count each number once. An unknown name throws,
// and as only constructors call this, no half-filled marker remains.
void Marker::resolveNames(std::vector<std::string> const& names, mfem::Mesh const& mesh)
{
    if (!resolvable(where_))
        throw std::invalid_argument(std::format(
            "Marker: location '{}' is not supported (only Volume and Boundary are).", to_string(where_)));
    // The library's set lookup is non-const but does not modify the table.
    auto& sets = const_cast<mfem::AttributeSets&>(attributeSets(mesh, where_));
    for (auto const& name : names)
    {
        if (!sets.AttributeSetExists(name))
            throw std::invalid_argument(
                std::format("Marker: {} attribute set '{}' does not exist on the mesh.", to_string(where_), name));
        attributes_.Append(sets.GetAttributeSet(name));
        if (std::find(set_names_.begin(), set_names_.end(), name) == set_names_.end()) set_names_.push_back(name);
    }
    updateSet();
}

Marker Marker::fromPattern(Where const& where, std::string const& pattern)
{
    auto const& mesh = currentParMesh();
    return Marker(where, namesMatching(where, pattern, mesh), mesh);
}

Marker Marker::fromPattern(Where const& where, std::string const& pattern, Mesh const& mesh)
{
    return fromPattern(where, pattern, *mesh.getParMesh());
}

Marker Marker::fromPattern(Where const& where, std::string const& pattern, mfem::Mesh const& mesh)
{
    return Marker(where, namesMatching(where, pattern, mesh), mesh);
}

// The reference leads into this marker or, for an everywhere marker, into the mesh, and is valid
// only as long as that object keeps its array.
mfem::Array<int> const& Marker::getAssociatedAttributes() const
{
    if (!everywhere_) return attributes_;
    return getAssociatedAttributes(currentParMesh());
}

mfem::Array<int> const& Marker::getAssociatedAttributes(Mesh const& mesh) const
{
    return getAssociatedAttributes(*mesh.getParMesh());
}

mfem::Array<int> const& Marker::getAssociatedAttributes(mfem::Mesh const& mesh) const
{
    if (!everywhere_) return attributes_;
    if (!resolvable(where_))
        throw std::invalid_argument(
            std::format("Marker::getAssociatedAttributes: location '{}' is not supported (only Volume and Boundary are).",
                        to_string(where_)));
    return meshAttributes(mesh, where_);
}

// A marker with a list answers from its hash set and needs no mesh. An everywhere marker without
// one searches the attributes of the current mesh, and so throws for a location other than Volume
// or Boundary.
bool Marker::contains(int attribute) const
{
    if (everywhere_ && lookup_.empty())
    {
        auto const& all = getAssociatedAttributes();
        return all.Find(attribute) >= 0;
    }
    return lookup_.contains(attribute);
}

bool Marker::contains(int attribute, Mesh const& mesh) const
{
    return contains(attribute, *mesh.getParMesh());
}

bool Marker::contains(int attribute, mfem::Mesh const& mesh) const
{
    if (everywhere_ && lookup_.empty()) return getAssociatedAttributes(mesh).Find(attribute) >= 0;
    return lookup_.contains(attribute);
}

mfem::Array<int> const& Marker::getMarker() const
{
    // Tested before the current mesh is fetched, so an unsupported location is reported as such
    // even when there is no mesh.
    if (!resolvable(where_))
        throw std::invalid_argument(std::format(
            "Marker::getMarker: location '{}' is not supported (only Volume and Boundary are).", to_string(where_)));
    return getMarker(currentMesh());
}

mfem::Array<int> const& Marker::getMarker(Mesh const& mesh) const
{
    if (!resolvable(where_))
        throw std::invalid_argument(std::format(
            "Marker::getMarker: location '{}' is not supported (only Volume and Boundary are).", to_string(where_)));
    // Only one array is kept, for the stamp it was built under. Asking for a mesh with another
    // stamp rebuilds it, which also changes what an earlier returned reference shows.
    if (membership_ && membership_stamp_ == mesh.getTimeStamp()) return *membership_;
    return buildMarker(*mesh.getParMesh(), mesh.getTimeStamp());
}

mfem::Array<int> const& Marker::buildMarker(mfem::Mesh const& mesh, TimeStamp stamp) const
{
    auto const& all = meshAttributes(mesh, where_);
    // The length is the largest attribute, not the number of attributes. A mesh with attributes 1,
    // 2 and 5 gives five entries, and a marker of 2 and 5 fills them with 0, 1, 0, 0, 1. A mesh
    // without attributes gives an empty array.
    int const n = all.Size() > 0 ? all.Max() : 0;
    mfem::Array<int> membership(std::max(n, 0));
    membership = 0;
    if (everywhere_)
    {
        membership = 1;
    }
    else
    {
        // Numbers the mesh does not have (below 1 or above its largest attribute) have
        // no entry; they select nothing rather than write past the array.
        for (int a : attributes_)
            if (a >= 1 && a <= n) membership[a - 1] = 1;
    }
    // Swapped in rather than moved: see the move constructor.
    mfem::Swap(membership_.emplace(), membership);
    membership_stamp_ = stamp;
    return *membership_;
}

bool Marker::coversFullMesh() const
{
    if (everywhere_) return true;
    // Through getMarker, so the answer does not depend on whether the array was built
    // before, nor on which mesh it was built for.
    auto const& membership = getMarker();
    // The loop below would accept an empty array, so a list marker on a mesh without attributes is
    // turned down here.
    if (membership.Size() == 0) return false;
    for (int v : membership)
        if (v != 1) return false;
    return true;
}

std::shared_ptr<Domain> const& Marker::getDomain() const
{
    return getCurrentDomain();
}

Marker Marker::complement(mfem::Mesh const& mesh) const
{
    if (!resolvable(where_))
        throw std::invalid_argument("Marker::complement supports only volume and boundary markers.");
    // Walks the mesh's attributes, so numbers unknown to the mesh cannot enter the result: on
    // attributes 1, 2, 3 the complement of {2, 7} is {1, 3}. The result is a plain list that holds
    // for this mesh and does not follow a later one.
    std::vector<int> kept;
    for (int a : meshAttributes(mesh, where_))
        if (!contains(a, mesh)) kept.push_back(a);
    return Marker(where_, kept);
}

// Has to follow every change of `attributes_`, or contains would answer from the old list. It
// leaves the membership array alone: the constructors have none yet, and load drops it separately.
void Marker::updateSet() const
{
    lookup_.clear();
    lookup_.reserve(static_cast<std::size_t>(attributes_.Size()));
    for (int a : attributes_) lookup_.insert(a);
}

void Marker::load(Properties const& properties)
{
    auto const& stored = properties.loadArray("Attributes");
    mfem::Array<int> attributes;
    attributes.Reserve(static_cast<int>(stored.size()));
    for (auto const& v : stored) attributes.Append(Properties::checkedInteger<int>(v, "Attributes"));
    Where where = Where::None;
    properties.load(where, "Where");
    bool everywhere = false;
    properties.load(everywhere, "Everywhere");
    // Only after every key was read, so a failed load leaves the marker as it was.
    attributes_ = std::move(attributes);
    where_ = where;
    everywhere_ = everywhere;
    updateSet();
    // Both were derived from the list just replaced.
    membership_.reset();
    set_names_.clear();
}

// Neither the set names nor the membership array is written. A marker read back therefore prints
// without names and builds its array at the first request.
void Marker::save(Properties& properties) const
{
    auto list = nlohmann::json::array();
    // Reads the member and not getAssociatedAttributes, which for an everywhere marker would need
    // a current mesh and would write out that mesh's numbers.
    for (int a : attributes_) list.push_back(a);
    properties.save("Attributes", std::move(list));
    properties.save("Where", where_);
    properties.save("Everywhere", nlohmann::json(everywhere_));
}

namespace {

// Attribute numbers have meaning only within a location: volume 3 and boundary 3 are unrelated, so
// mixing them is refused.
void requireSameWhere(Marker const& a, Marker const& b)
{
    if (a.getWhere() != b.getWhere())
        throw std::invalid_argument(std::format(
            "Markers must be defined on the same Where. Marker A is defined on {} and Marker B is defined on {}.",
            to_string(a.getWhere()), to_string(b.getWhere())));
}

} // namespace

Marker operator|(Marker const& a, Marker const& b)
{
    requireSameWhere(a, b);
    // Everything joined with anything is everything. The flag is kept rather than expanded, so the
    // result still fits any mesh and none is needed here.
    if (a.isEverywhere() || b.isEverywhere()) return Marker(a.getWhere(), true);
    auto const& la = a.getAssociatedAttributes();
    auto const& lb = b.getAssociatedAttributes();
    // Filters repeats, also those within one operand: {3, 1} and {1, 2} give {3, 1, 2}. The result
    // is made from numbers, so the operands' set names are not carried over.
    std::unordered_set<int> seen;
    seen.reserve(static_cast<std::size_t>(la.Size() + lb.Size()));
    std::vector<int> list;
    list.reserve(static_cast<std::size_t>(la.Size() + lb.Size()));
    // First-seen order keeps the result reproducible across processes and runs.
    for (int v : la)
        if (seen.insert(v).second) list.push_back(v);
    for (int v : lb)
        if (seen.insert(v).second) list.push_back(v);
    return Marker(a.getWhere(), list);
}

Marker operator+(Marker const& a, Marker const& b)
{
    return a | b;
}

Marker operator&(Marker const& a, Marker const& b)
{
    requireSameWhere(a, b);
    if (a.isEverywhere() && b.isEverywhere()) return Marker(a.getWhere(), true);
    // An everywhere marker is neutral here, so the other side's list is taken as it stands. No
    // mesh is consulted, and numbers that a mesh may lack stay in the list.
    if (a.isEverywhere()) return Marker(a.getWhere(), b.getAssociatedAttributes());
    if (b.isEverywhere()) return Marker(a.getWhere(), a.getAssociatedAttributes());
    auto const& la = a.getAssociatedAttributes();
    auto const& lb = b.getAssociatedAttributes();
    std::unordered_set<int> inA(la.begin(), la.end());
    std::vector<int> list;
    list.reserve(static_cast<std::size_t>(std::min(la.Size(), lb.Size())));
    // The result follows the order of `b`: {1, 2, 3} & {5, 3, 2} gives {3, 2}. Swapping the
    // operands selects the same attributes, though perhaps in another order.
    for (int v : lb)
        if (inA.contains(v)) list.push_back(v);
    return Marker(a.getWhere(), list);
}

Marker& operator|=(Marker& a, Marker const& b)
{
    // The right side is complete before `a` is assigned, so `a` is unchanged if the locations
    // differ and the call throws, and combining a marker with itself works.
    a = a | b;
    return a;
}

Marker& operator&=(Marker& a, Marker const& b)
{
    a = a & b;
    return a;
}

std::ostream& operator<<(std::ostream& os, Marker const& marker)
{
    return os << to_string(marker);
}

std::string to_string(Marker const& marker)
{
    // Returning early lets an everywhere marker be printed without a current mesh; below, the list
    // is the marker's own.
    if (marker.isEverywhere()) return std::format("Everywhere@{}", shortForm(marker.getWhere()));
    std::string text = "[";
    auto const& list = marker.getAssociatedAttributes();
    for (int i = 0; i < list.Size(); ++i)
    {
        if (i > 0) text += ", ";
        text += std::to_string(list[i]);
    }
    // Names follow the numbers, each with a space after it: attributes 2 and 5 from the boundary
    // set `wall` print as `[2, 5 (wall )] @Bnd`.
    if (!marker.getSetNames().empty())
    {
        text += " (";
        for (auto const& name : marker.getSetNames()) text += name + " ";
        text += ")";
    }
    text += "] @";
    text += shortForm(marker.getWhere());
    return text;
}

// The names come in the order in which they were first given, without repeats. A marker built from
// numbers, combined by an operator or loaded has none and gives an empty string.
std::string join_attribute_names(Marker const& marker, std::string_view separator)
{
    std::string text;
    for (auto const& name : marker.getSetNames())
    {
        if (!text.empty()) text += separator;
        text += name;
    }
    return text;
}

} // namespace vornel
