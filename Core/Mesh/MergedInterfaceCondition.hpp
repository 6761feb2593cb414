#pragma once
// Declares two boundaries whose vertices the mesh stitches together (periodic
// identification). The sides are numeric boundary markers, which need no mesh.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <string>

namespace vornel {

class MergedInterfaceCondition : public SerializableObject, public SerializationTrait, public NameTrait
{
  public:
    VORNEL_CLASS_KEY("Mesh.MergedInterfaceCondition")

    MergedInterfaceCondition(std::string name, Marker const& marker0, Marker const& marker1);
    explicit MergedInterfaceCondition(Properties const& properties);
    ~MergedInterfaceCondition() override = default;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::string_view getName() const override { return name_.getName(); }
    Marker const& getMarker0() const { return marker0_; }
    Marker const& getMarker1() const { return marker1_; }

  private:
    Name name_;
    Marker marker0_;
    Marker marker1_;
};

} // namespace vornel
