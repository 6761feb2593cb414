// Every condition and material that owns a name saves it as the Name record {"Name": text}
// under "Name", and restores it from that record; those whose earlier records held the
// bare text restore from that too.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/MergedInterfaceCondition.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Models/Electromagnetics/CoreLoss/SteinmetzModelMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"
#include "Models/Electromagnetics/Electrostatics/conditions/ElectrostaticConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/WaveguidePortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"
#include "Models/Structural/conditions/StructuralConditions.hpp"
#include "Models/WallDistance/conditions/WallConditions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vornel;

namespace {

// Checks that named objects survive a save and restore with their name intact. A table holds one
// case per class: a live object seen through its serialization interface, and a type-erased
// function that rebuilds the same class from a saved record. The helpers fill the table, fixing
// the concrete type at compile time so that a single loop can treat unrelated classes alike. For
// each case the loop saves the object, compares the stored name, restores a second object from the
// record and saves that one too. A last pass feeds the constructor a spoiled copy of the record
// and expects an exception.
struct Case
{
    // Label shown with a failure, since all cases run through the same assertions and could not
    // otherwise be told apart.
    std::string what;
    // Held by the interface that offers save, the only thing the loop needs of the original. The
    // concrete type is lost here and survives only inside restore.
    std::shared_ptr<SerializationTrait const> object;
    // Builds a new object from a record and hands it back by its name interface, so getName can be
    // called whatever the class. An exception from the constructor passes through to the caller,
    // which the last check of the loop relies on.
    std::function<std::shared_ptr<NameTrait const>(Properties const&)> restore;
    // Earlier records of the class held the bare name.
    bool bareToo = true;
};

// T cannot be deduced from any argument, so callers must name it. It has to derive from NameTrait
// and have a constructor taking Properties, or the instantiation does not compile.
template <typename T>
std::function<std::shared_ptr<NameTrait const>(Properties const&)> restoreAs()
{
    return [](Properties const& record) { return std::make_shared<T const>(record); };
}

// Constructs T in place from its constructor arguments. They are perfectly forwarded, so a nullptr
// arrives as std::nullptr_t and still converts to whichever pointer parameter the constructor
// declares. Only T is written at the call; the argument types are deduced.
template <typename T, typename... Args>
Case make(std::string what, Args&&... args)
{
    return Case{std::move(what), std::make_shared<T const>(std::forward<Args>(args)...), restoreAs<T>()};
}

// Counterpart of make for factories that return the object by value: T is deduced from the value,
// which is then moved into shared ownership. The restore function therefore always matches the
// type the factory returned.
template <typename T>
Case of(std::string what, T value)
{
    return Case{std::move(what), std::make_shared<T const>(std::move(value)), restoreAs<T>()};
}

// Starts from empty properties on each call, so the JSON holds only what this one object wrote and
// nothing carries over between cases.
nlohmann::json record(SerializationTrait const& object)
{
    auto properties = Properties::empty();
    object.save(properties);
    return properties.getJson();
}

// Returns the base pointer type, so the constructors receive a general scalar coefficient and not
// the constant class.
std::shared_ptr<CffScalarVariableTrait> scalar(double value)
{
    return std::make_shared<CffConstantScalar>(value);
}

// Unlike scalar, this returns the concrete pointer type; some entries in the table convert it
// explicitly to the vector trait before passing it on.
std::shared_ptr<CffConstantVector> vector(double x, double y, double z)
{
    return std::make_shared<CffConstantVector>(x, y, z);
}

} // namespace

// No simulation or mesh is created: the objects are built directly from names, markers and
// coefficients, and only their records are examined.
TEST(NameRecords, EveryOwnerOfANameSavesTheNameRecord)
{
    // Shared by all cases, so one expected record serves the whole table.
    std::string const name = "Wall";
    Marker const volume(Where::Volume, {1});
    Marker const boundary(Where::Boundary, {1});
    // A second boundary, distinct from the first, for the conditions that join two surfaces: the
    // potential jump and the merged interface.
    Marker const other(Where::Boundary, {2});
    namespace ps = Models::PassiveScalar;
    namespace thx = Electromagnetics::TimeHarmonicMaxwell;
    namespace thm = Electromagnetics::TimeHarmonicMagnetic;
    namespace tdx = Electromagnetics::TimeDomainMaxwell;
    namespace tdm = Electromagnetics::TimeDomainMagnetic;
    namespace es = Electromagnetics::Electrostatics;
    // No assertion reads the numbers, directions or null coefficients here; they only satisfy the
    // constructors. Two entries spell out Case because their factory's result is used directly as
    // the object, so the type for restoreAs must be given by hand. A new class that owns a name
    // needs an entry here to be covered.
    std::vector<Case> cases{
        of("passive-scalar advection", ps::PassiveScalarAdvectionCondition::Constant(name, volume, 1.0, 0.0, 0.0)),
        of("passive-scalar source", ps::PassiveScalarSourceCondition::Constant(name, volume, 2.0)),
        of("passive-scalar value", ps::PassiveScalarValueCondition::Constant(name, boundary, 3.0)),
        of("passive-scalar material", ps::PassiveScalarMaterial::Constant(name, volume, 0.5)),
        make<thx::TimeHarmonicMaxwellGeneralMaterial>("time-harmonic Maxwell material", name, volume, nullptr, nullptr,
                                                      nullptr),
        make<thx::PerfectElectricConductorCondition>("time-harmonic PEC", name, boundary),
        make<thx::PerfectMagneticConductorCondition>("time-harmonic PMC", name, boundary),
        make<thx::AbsorbingBoundaryCondition>("time-harmonic absorbing boundary", name, boundary),
        make<thx::RadiationBoundaryCondition>("time-harmonic radiation boundary", name, boundary,
                                              FixedVector(0.0, 0.0, 1.0), FixedVector(1.0, 0.0, 0.0), FixedVector()),
        Case{"time-harmonic surface impedance", thx::SurfaceImpedanceCondition::Constant(name, boundary, 1.0, 1.0, 5.8e7),
             restoreAs<thx::SurfaceImpedanceCondition>()},
        make<thx::LumpedPortCondition>("time-harmonic lumped port", name, boundary, 50.0, FixedVector(1.0, 0.0, 0.0)),
        make<thm::TimeHarmonicMagneticGeneralMaterial>("time-harmonic magnetic material", name, volume, nullptr,
                                                       nullptr, false),
        make<thm::NormalMagneticFieldBoundaryCondition>("time-harmonic normal field", name, boundary),
        make<thm::TangentialMagneticFluxBoundaryCondition>("time-harmonic tangential flux", name, boundary),
        make<thm::SurfaceImpedanceBoundaryCondition>("time-harmonic magnetic surface impedance", name, boundary,
                                                     scalar(1.2566e-6), scalar(5.8e7)),
        make<thm::TangentialMagneticFieldBoundaryCondition>("time-harmonic tangential field", name, boundary,
                                                            vector(1.0, 0.0, 0.0), vector(0.0, 0.0, 0.0)),
        make<tdx::TimeDomainMaxwellGeneralMaterial>("time-domain Maxwell material", name, volume, nullptr, nullptr),
        make<tdx::PerfectElectricConductorCondition>("time-domain PEC", name, boundary),
        make<tdx::PerfectMagneticConductorCondition>("time-domain PMC", name, boundary),
        make<tdx::SurfaceFieldInjectionCondition>("time-domain field injection", name, boundary,
                                                  FixedVector(1.0, 0.0, 0.0), FixedVector(0.0, 0.0, 1.0), scalar(1.0)),
        make<tdx::LumpedPortCondition>("time-domain lumped port", name, boundary, 50.0),
        make<tdx::WaveguidePortCondition>("time-domain waveguide port", name, boundary, 1, 2e9),
        make<es::ElectrostaticMaterial>("electrostatic material", name, volume, nullptr),
        make<es::ChargeDensityCondition>("charge density", name, volume, scalar(1.0)),
        make<es::ElectricDisplacementFieldBoundaryCondition>("displacement field", name, boundary,
                                                             std::shared_ptr<CffVectorVariableTrait>(vector(0, 0, 1))),
        make<es::ElectricPotentialCondition>("electric potential", name, boundary, scalar(1.0)),
        make<es::FloatingPotentialCondition>("floating potential", name, boundary),
        make<es::PotentialJumpCondition>("potential jump", name, boundary, other, 1.0),
        make<es::SinglePointGroundedCondition>("single-point ground", name),
        make<tdm::NormalMagneticFieldBoundaryCondition>("time-domain normal field", name, boundary),
        make<tdm::TangentialMagneticFluxBoundaryCondition>("time-domain tangential flux", name, boundary),
        Case{"time-domain tangential field", tdm::TangentialMagneticFieldBoundaryCondition::Constant(name, boundary, 1, 0, 0),
             restoreAs<tdm::TangentialMagneticFieldBoundaryCondition>()},
        make<Models::Structural::FixedDisplacementBoundaryCondition>("fixed displacement", name, boundary),
        make<Models::Structural::TractionBoundaryCondition>("traction", name, boundary,
                                                            std::shared_ptr<CffVectorVariableTrait>(vector(1, 0, 0))),
        make<Models::WallDistance::WallCondition>("wall", name, boundary),
        make<Models::WallDistance::NoWallCondition>("no wall", name, boundary),
    };
    // Classes that have saved the Name record from the start, and read only that.
    for (auto nested : {make<tdm::TimeDomainMagneticGeneralMaterial>("time-domain magnetic material", name, volume,
                                                                     nullptr, nullptr, nullptr, false),
                        make<MergedInterfaceCondition>("merged interface", name, boundary, other),
                        make<Electromagnetics::CoreLoss::SteinmetzModelMaterial>("Steinmetz material", name, volume,
                                                                                  1.0, 1.5, 2.0, 7650.0)})
    {
        nested.bareToo = false;
        cases.push_back(nested);
    }

    // The inner braces form a key and value pair, so this is the object {"Name": "Wall"} and not
    // an array. As it is compared with the value under "Name", a whole saved record looks like
    // {"Name": {"Name": "Wall"}, ...}.
    nlohmann::json const nameRecord{{"Name", name}};
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto const saved = record(*c.object);
        // A mismatch does not stop the loop, so the remaining checks and cases still run; the full
        // record is printed to show what was written instead.
        EXPECT_EQ(saved["Name"], nameRecord) << saved.dump();
        // Restoring goes through the constructor that takes Properties. It must not throw here: an
        // exception would leave the test body and skip the cases that follow.
        auto const restored = c.restore(Properties(saved));
        EXPECT_EQ(restored->getName(), name);
        // Saving the restored object shows that the form is stable over a round trip, not just
        // that the name was read. The cast moves from the name interface to the serialization one;
        // being a cast to a reference, it throws std::bad_cast if the class lacks that interface.
        EXPECT_EQ(record(dynamic_cast<SerializationTrait const&>(*restored))["Name"], nameRecord);
        // A bare string under "Name" is no Name record.
        auto bare = saved;
        // Turns {"Name": {"Name": "Wall"}} into {"Name": "Wall"} in a copy, leaving the other
        // entries as saved, so the name is the only difference from the record that was just
        // restored successfully.
        bare["Name"] = name;
        // Any exception type passes; neither its class nor its message is checked.
        EXPECT_ANY_THROW(c.restore(Properties(bare)));
    }
}
