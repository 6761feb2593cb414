/*
 * Declares an interface that turns a turn count and a bundle-area coefficient into a coefficient
 * for the local conductor share, with three implementations that store one number each. Callers
 * can work through the base class without knowing which kind they hold. Each kind is made either
 * from a number, which passes a check for finiteness, or from stored properties through load, and
 * save writes the number back.
 */
#pragma once
// How much of a stranded winding's cross-section is conductor: a constant fill ratio, or
// one that follows the local bundle area from the area or the diameter of one wire.
#include "Core/Serialization/Serialization.hpp"

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

// Holds no data and is not a SerializableObject itself; each concrete kind adds that second base.
// Implementations may return ratios outside 0 to 1, so a caller that needs a bounded value has to
// limit it.
class StrandedWireSpecification : public SerializationTrait
{
  public:
    ~StrandedWireSpecification() override = default;
    // A new coefficient per call; it keeps what it reads, so it may outlive this object.
    virtual std::shared_ptr<mfem::Coefficient const> getFillRatio(int numberOfTurns,
                                                                  std::shared_ptr<mfem::Coefficient const> bundleArea) const = 0;
};

class StrandedWireSpecificationFillRatio : public StrandedWireSpecification, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.StrandedWireFillRatio")
    // Any ratio is taken (the fill-ratio engine clamps it); one that is not a number could not be saved.
    static constexpr auto Admits = admits(Range::finite("fill_ratio", "FillRatio"));
    // Explicit, so that a bare double never converts silently: a ratio, an area and a diameter all
    // have the same type.
    explicit StrandedWireSpecificationFillRatio(double fillRatio)
        : fill_ratio_(admitted(Admits, "StrandedWireSpecificationFillRatio", "fill_ratio", fillRatio))
    {
    }
    explicit StrandedWireSpecificationFillRatio(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<mfem::Coefficient const> getFillRatio(int numberOfTurns,
                                                          std::shared_ptr<mfem::Coefficient const> bundleArea) const override;
    // The plain stored number, unlike the overload above, which wraps it in a coefficient.
    double getFillRatio() const { return fill_ratio_; }

  private:
    // Starts as a bundle made wholly of conductor; the properties constructor begins from this
    // value before load runs.
    double fill_ratio_ = 1.0;
};

// The ratio falls as the bundle widens: 10 turns of wire area 1e-6 fill half of a bundle area of
// 2e-5 and a quarter of 4e-5.
class StrandedWireSpecificationWireCrossSection : public StrandedWireSpecification, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.StrandedWireCrossSection")
    static constexpr auto Admits = admits(Range::finite("wire_cross_section", "WireCrossSection"));
    explicit StrandedWireSpecificationWireCrossSection(double wireCrossSection)
        : wire_cross_section_(
              admitted(Admits, "StrandedWireSpecificationWireCrossSection", "wire_cross_section", wireCrossSection))
    {
    }
    explicit StrandedWireSpecificationWireCrossSection(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<mfem::Coefficient const> getFillRatio(int numberOfTurns,
                                                          std::shared_ptr<mfem::Coefficient const> bundleArea) const override;
    double getWireCrossSection() const { return wire_cross_section_; }

  private:
    // At the initial zero the ratio is 0 wherever the bundle area is positive, and 1 where no area
    // has been computed.
    double wire_cross_section_ = 0.0;
};

class StrandedWireSpecificationWireDiameter : public StrandedWireSpecification, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ExcitationCoil.StrandedWireDiameter")
    static constexpr auto Admits = admits(Range::finite("wire_diameter", "WireDiameter"));
    explicit StrandedWireSpecificationWireDiameter(double wireDiameter)
        : wire_diameter_(admitted(Admits, "StrandedWireSpecificationWireDiameter", "wire_diameter", wireDiameter))
    {
    }
    explicit StrandedWireSpecificationWireDiameter(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<mfem::Coefficient const> getFillRatio(int numberOfTurns,
                                                          std::shared_ptr<mfem::Coefficient const> bundleArea) const override;
    double getWireDiameter() const { return wire_diameter_; }

  private:
    // Its unit squared must be the unit of the bundle area, since the two areas are divided
    // directly.
    double wire_diameter_ = 0.0;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
