#pragma once
// What a coil's conductor is: one massive conductor (solid), or a bundle of insulated turns
// that the mesh does not resolve (stranded).
#include "Core/Serialization/Serialization.hpp"
#include "Models/Electromagnetics/ExcitationCoil/StrandedWireSpecification.hpp"

#include <cstdint>
#include <memory>

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilType : public SerializationTrait
{
  public:
    ~CoilType() override = default;
};

class CoilTypeSolid : public CoilType, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.CoilSolid")
    enum class DriveMethod : std::int32_t
    {
        // A current-driven coil gets a circuit block in transient and time-harmonic runs.
        Circuit = 0,
        // No circuit block: the current is impressed as a source only.
        Source = 1,
    };
    explicit CoilTypeSolid(DriveMethod driveMethod = DriveMethod::Circuit) : drive_method_(driveMethod) {}
    explicit CoilTypeSolid(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    DriveMethod getDriveMethod() const { return drive_method_; }
    void setDriveMethod(DriveMethod driveMethod) { drive_method_ = driveMethod; }

  private:
    DriveMethod drive_method_ = DriveMethod::Circuit;
};

class CoilTypeStranded : public CoilType, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.CoilStranded")
    static constexpr auto Admits = admits(Range::whole("number_of_turns", "NumberOfTurns", 0, 4294967295.0));
    // Without a wire specification the winding counts as fully filled.
    CoilTypeStranded(unsigned int turns, std::shared_ptr<StrandedWireSpecification> wire);
    explicit CoilTypeStranded(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    unsigned int getNumberOfTurns() const { return turns_; }
    StrandedWireSpecification const& getWireSpecification() const { return *wire_; }
    std::shared_ptr<StrandedWireSpecification> const& getWireSpecificationPtr() const { return wire_; }

  private:
    unsigned int turns_ = 0;
    std::shared_ptr<StrandedWireSpecification> wire_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
