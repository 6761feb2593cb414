#pragma once
// A selection of mesh parts: volume or boundary attributes chosen by number, by the
// names of the mesh's attribute sets, by a pattern over those names, or everywhere.
// Markers made of numbers need no mesh, so mesh-level declarations can hold them
// before any mesh exists; the others resolve against a mesh, either one passed in
// explicitly or the current mesh of the process (Core/Mesh/CurrentMesh.hpp).
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Serialization/Properties.hpp"

#include <general/array.hpp>

#include <cstdint>
#include <format>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Domain;
class Mesh;

// Single bits, so that one value can also stand for a set of locations.
enum class Where : std::uint8_t
{
    None = 0,
    Volume = 1,
    Boundary = 2,
    Face = 4,
    Edge = 8,
    Point = 16,
    Interface = 32,
};

// "Undefined", "Volume", "Boundary", ... or "Unknown" for a value without a name.
std::string_view to_string(Where where);

class Marker : public SerializationTrait
{
  public:
    Marker();
    Marker(Where const& where, bool everywhere);
    Marker(Where const& where, mfem::Array<int> const& attributes);
    Marker(Where const& where, std::initializer_list<int> const& attributes);
    Marker(Where const& where, std::vector<int> const& attributes);

    // Attribute-set names, resolved against the current mesh of the process.
    Marker(Where const& where, std::string const& name);
    Marker(Where const& where, char const* name) : Marker(where, std::string(name)) {}
    Marker(Where const& where, std::vector<std::string> const& names);

    // Attribute-set names, resolved against the given mesh.
    Marker(Where const& where, std::string const& name, Mesh const& mesh);
    Marker(Where const& where, std::vector<std::string> const& names, Mesh const& mesh);
    Marker(Where const& where, std::vector<std::string> const& names, mfem::Mesh const& mesh);

    // Every attribute-set name that the regular expression matches as a whole.
    static Marker fromPattern(Where const& where, std::string const& pattern);
    static Marker fromPattern(Where const& where, std::string const& pattern, Mesh const& mesh);
    static Marker fromPattern(Where const& where, std::string const& pattern, mfem::Mesh const& mesh);

    Marker(Marker const&) = default;
    Marker(Marker&& other) noexcept;
    Marker& operator=(Marker const&) = default;
    Marker& operator=(Marker&& other) noexcept;
    ~Marker() override = default;

    Where const& getWhere() const { return where_; }
    bool isEverywhere() const { return everywhere_; }
    int size() const { return attributes_.Size(); }
    bool isEmpty() const { return !everywhere_ && attributes_.Size() == 0; }

    // The own list, or for an everywhere marker the mesh's attributes of its location.
    mfem::Array<int> const& getAssociatedAttributes() const;
    mfem::Array<int> const& getAssociatedAttributes(Mesh const& mesh) const;
    mfem::Array<int> const& getAssociatedAttributes(mfem::Mesh const& mesh) const;

    bool contains(int attribute) const;
    bool contains(int attribute, Mesh const& mesh) const;
    bool contains(int attribute, mfem::Mesh const& mesh) const;

    // The 0/1 membership array over the attribute numbers 1..max of the mesh. Numbers
    // outside that range have no entry and are left out. The array is rebuilt when the
    // mesh it was built for has changed since (its stamp differs).
    mfem::Array<int> const& getMarker() const;
    mfem::Array<int> const& getMarker(Mesh const& mesh) const;

    // Everywhere, or every entry of the membership array (built on demand) is 1.
    bool coversFullMesh() const;

    // The live simulation's domain; fails as Simulation::getInstance does without one.
    std::shared_ptr<Domain> const& getDomain() const;

    Marker complement(mfem::Mesh const& mesh) const;

    void updateSet() const;

    // The attribute-set names the marker was built from, in the order first given.
    std::vector<std::string> const& getSetNames() const { return set_names_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    void resolveNames(std::vector<std::string> const& names, mfem::Mesh const& mesh);
    mfem::Array<int> const& buildMarker(mfem::Mesh const& mesh, TimeStamp stamp) const;

    Where where_ = Where::None;
    mfem::Array<int> attributes_;
    mutable std::unordered_set<int> lookup_;
    mutable std::optional<mfem::Array<int>> membership_;
    mutable TimeStamp membership_stamp_;
    std::vector<std::string> set_names_;
    bool everywhere_ = false;
};

// Everything that sits on a marker: conditions, materials, weak forms, restricted models.
class MarkerTrait
{
  public:
    virtual ~MarkerTrait() = default;
    virtual Marker const& getMarker() const = 0;
};

Marker operator|(Marker const& a, Marker const& b);
Marker operator+(Marker const& a, Marker const& b);
Marker operator&(Marker const& a, Marker const& b);
Marker& operator|=(Marker& a, Marker const& b);
Marker& operator&=(Marker& a, Marker const& b);

std::ostream& operator<<(std::ostream& os, Marker const& marker);
std::string to_string(Marker const& marker);
std::string join_attribute_names(Marker const& marker, std::string_view separator);

} // namespace vornel

template <>
struct std::formatter<vornel::Marker, char> : std::formatter<std::string, char>
{
    auto format(vornel::Marker const& marker, std::format_context& ctx) const
    {
        return std::formatter<std::string, char>::format(vornel::to_string(marker), ctx);
    }
};
