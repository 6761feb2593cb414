#pragma once
// How the current enters a coil's conductor: through two terminal boundaries (open), or
// round a loop whose direction is fixed at a point inside it (closed).
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Types/FixedVector.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilTopology : public SerializationTrait
{
  public:
    ~CoilTopology() override = default;
};

class CoilTopologyOpen : public CoilTopology, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.OpenCoil")
    CoilTopologyOpen(Marker const& in, Marker const& out) : in_(in), out_(out) {}
    explicit CoilTopologyOpen(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    Marker const& getInMarker() const { return in_; }
    Marker const& getOutMarker() const { return out_; }

  private:
    Marker in_;
    Marker out_;
};

class CoilTopologyClosed : public CoilTopology, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.ClosedCoil")
    // Any position and direction is taken; one that is not a number could not be saved.
    static constexpr auto Admits = admits(Range::finite("x"), Range::finite("y"), Range::finite("z"),
                                          Range::finite("dx"), Range::finite("dy"), Range::finite("dz"));
    CoilTopologyClosed(double x, double y, double z, double dx, double dy, double dz);
    explicit CoilTopologyClosed(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    // A point inside the conductor.
    FixedVector const& getCenter() const { return center_; }
    // The current's direction at the centre; the field follows the right-hand rule about it.
    FixedVector const& getDirection() const { return direction_; }

  private:
    FixedVector center_;
    FixedVector direction_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
