#pragma once
// Declares a pair of geometrically matching boundaries. The transform maps side-1
// positions onto their side-0 partners. The sides are boundary attribute-set names
// (not markers) because the declaration exists before any mesh that could resolve them.
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/RigidTransform.hpp"

#include <string>
#include <vector>

namespace vornel {

class MatchingInterfaceCondition : public SerializableObject, public SerializationTrait, public NameTrait
{
  public:
    VORNEL_CLASS_KEY("Mesh.MatchingInterfaceCondition")
    static constexpr auto Admits = admits(Range::finite("translation"), Range::finite("rotation"));

    MatchingInterfaceCondition(std::string name, std::vector<std::string> marker0Names,
                               std::vector<std::string> marker1Names, Types::RigidTransform transform);
    MatchingInterfaceCondition(std::string name, std::string marker0Name, std::string marker1Name,
                               Types::RigidTransform transform);
    explicit MatchingInterfaceCondition(Properties const& properties);
    ~MatchingInterfaceCondition() override = default;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::string_view getName() const override { return name_.getName(); }
    std::vector<std::string> const& getMarker0Names() const { return marker0_names_; }
    std::vector<std::string> const& getMarker1Names() const { return marker1_names_; }
    Types::RigidTransform const& getTransform() const { return transform_; }

  private:
    Name name_;
    std::vector<std::string> marker0_names_;
    std::vector<std::string> marker1_names_;
    Types::RigidTransform transform_;
};

} // namespace vornel
