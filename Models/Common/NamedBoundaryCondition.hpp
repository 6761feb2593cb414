#pragma once
// The common part of a model's boundary conditions that are no more than a name, a boundary
// marker and the saved record's common keys; `Traits` are the model's condition traits.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vornel::Models {

template <typename... Traits>
class NamedBoundaryCondition : public Traits..., public SerializableObject
{
  public:
    std::string_view getName() const override { return name_; }
    Marker const& getMarker() const override { return marker_; }
    Where supportedEntities() const override { return Where::Boundary; }
    void load(Properties const&) override {}
    void save(Properties& properties) const override
    {
        saveClassName(properties);
        properties.save("Name", Name(name_));
        properties.save("Marker", marker_);
    }

  protected:
    NamedBoundaryCondition(std::string name, Marker const& marker) : name_(std::move(name)), marker_(marker) {}
    explicit NamedBoundaryCondition(Properties const& properties) : SerializableObject(properties)
    {
        name_ = loadName(properties);
        properties.load(marker_, "Marker");
    }

    std::string name_;
    Marker marker_;
};

} // namespace vornel::Models
