// The coil description classes: fill ratios, records that come back as they were saved,
// excitations whose reference engines follow the circuit's write-backs, coils without a
// circuit block, and the grid interpolation of the cross-section tables.
#include "Base/Coefficients/CffConstant.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"
#include "Models/Electromagnetics/ExcitationCoil/EquidistantGridInterpolation.hpp"

#include "SerializationTestUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>

using namespace vornel;
using namespace vornel::Electromagnetics::ExcitationCoil;

namespace {

// Works just for coefficients whose value doesn't depend on position or element, since it
// evaluates them outside any mesh. Eval is non-const in MFEM, hence the cast.
double evalAt(mfem::Coefficient const& c)
{
    // Left without an element, so a coefficient that asked it for an attribute or a physical point
    // would read unset state.
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    // Sets the coordinates and the weight to zero; a default-constructed point isn't guaranteed to
    // hold defined values.
    ip.Init(0);
    return const_cast<mfem::Coefficient&>(c).Eval(T, ip);
}

std::shared_ptr<CffConstantScalar> constant(double value) { return std::make_shared<CffConstantScalar>(value); }

} // namespace

TEST(StrandedWireSpecification, FillRatiosFollowTheBundleArea)
{
    auto area = [](double a) { return std::make_shared<mfem::ConstantCoefficient>(a); };
    StrandedWireSpecificationWireDiameter diameter(0.001);
    // Turns times the round wire's cross-section over the bundle area: 100 * (pi / 4 * 0.001^2) /
    // 1e-4 = 0.7854.
    EXPECT_NEAR(evalAt(*diameter.getFillRatio(100, area(1e-4))), 0.7853981633974483, 1e-15);
    StrandedWireSpecificationWireCrossSection wire(2e-7);
    // The cross-section is given directly here, so there is no pi / 4: 100 * 2e-7 / 1e-4 = 0.2.
    EXPECT_NEAR(evalAt(*wire.getFillRatio(100, area(1e-4))), 0.2, 1e-15);
    // A cell without a computed area counts as filled.
    for (double a : {0.0, -1.0})
    {
        // The plain quotient would divide by zero for the first area and turn negative for the
        // second.
        EXPECT_EQ(evalAt(*diameter.getFillRatio(100, area(a))), 1.0);
        EXPECT_EQ(evalAt(*wire.getFillRatio(100, area(a))), 1.0);
    }
    StrandedWireSpecificationFillRatio ratio(0.5);
    // Zero turns and a null area show that a ratio given directly depends on neither.
    EXPECT_EQ(evalAt(*ratio.getFillRatio(0, nullptr)), 0.5);
    // Stored as given: the fill-ratio engine clamps it where it is used.
    EXPECT_EQ(StrandedWireSpecificationFillRatio(1.5).getFillRatio(), 1.5);

    auto back = test::roundTrip<StrandedWireSpecification>(diameter);
    Properties record;
    diameter.save(record);
    EXPECT_EQ(record.getJson()["ClassName"], "electromagnetic.ExcitationCoil.StrandedWireDiameter");
    // The round trip hands back the base type. The cast to a reference throws std::bad_cast if
    // another class was restored.
    EXPECT_EQ(dynamic_cast<StrandedWireSpecificationWireDiameter&>(*back).getWireDiameter(), 0.001);
}

TEST(CoilDescription, RecordsComeBackAsSaved)
{
    // The first three numbers are the centre and the last three the direction, as the checks below
    // tell apart.
    CoilTopologyClosed closed(0, 0, 0, 0, 0, 1);
    auto closedBack = test::roundTrip<CoilTopology>(closed);
    auto const& c = dynamic_cast<CoilTopologyClosed const&>(*closedBack);
    EXPECT_EQ(c.getDirection()(2), 1.0);
    EXPECT_EQ(c.getCenter().Norml2(), 0.0);

    // A null wire specification passed to this constructor is replaced by a fill ratio of 1,
    // whereas a null in a saved record, tried below, stays null.
    CoilTypeStranded stranded(40, nullptr);
    EXPECT_EQ(dynamic_cast<StrandedWireSpecificationFillRatio const&>(stranded.getWireSpecification()).getFillRatio(),
              1.0);
    Properties record;
    stranded.save(record);
    record.getJson()["WireSpecification"] = nullptr;
    CoilTypeStranded bare(record);
    EXPECT_EQ(bare.getNumberOfTurns(), 40u);
    // Asks for the pointer, because there is no object for the reference getter to return.
    EXPECT_EQ(bare.getWireSpecificationPtr(), nullptr);
    // A wire specification record of another kind is refused by name.
    record.getJson()["WireSpecification"] = Properties::empty().getJson();
    record.getJson()["WireSpecification"]["ClassName"] = "electromagnetic.ExcitationCoil.CoilSolid";
    // Braces matter here: as a statement, the same text with parentheses would declare a variable
    // called record instead of constructing from it.
    EXPECT_THROW_MSG(CoilTypeStranded{record}, std::runtime_error,
                     "Could not restore object of type "
                     "\"electromagnetic.ExcitationCoil.CoilSolid\".");

    // The last marker selects the volumes where the current runs backwards; attribute 3 is looked
    // up again after the restore.
    CoilSpecification coil("bar", Marker(Where::Volume, {1}),
                           std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
                           std::make_shared<CoilTypeSolid>(), std::make_shared<CoilExcitationCurrent>(constant(2.0)),
                           Marker(Where::Volume, {3}));
    Properties saved;
    coil.save(saved);
    // A coil specification is rebuilt directly by its constructor, so its record carries no class
    // name, unlike those of its wire specification.
    EXPECT_FALSE(saved.hasKey("ClassName"));
    CoilSpecification restored(saved);
    EXPECT_EQ(restored.getName(), "bar");
    EXPECT_TRUE(restored.getReverseDirection().contains(3));
    EXPECT_NE(dynamic_cast<CoilTopologyOpen const*>(&restored.getTopology()), nullptr);
    EXPECT_EQ(restored.getExcitation().getCurrent().Scalar(), 2.0);
    // A record without its parts restores, and then names the coil where a part is needed.
    Properties partless = saved;
    // The keys stay present with null values. Removing a key altogether is a different case,
    // refused below while the record is being read.
    partless.getJson()["Topology"] = nullptr;
    partless.getJson()["Excitation"] = nullptr;
    CoilSpecification hollow(partless);
    EXPECT_THROW_MSG(hollow.getTopology(), std::runtime_error, "Coil 'bar' has no topology.");
    // The object isn't const, so as_const is needed to make the call through const access.
    EXPECT_THROW_MSG(std::as_const(hollow).getExcitation(), std::runtime_error, "Coil 'bar' has no excitation.");
    saved.getJson().erase("ReverseDirection");
    EXPECT_THROW_MSG(CoilSpecification{saved}, std::runtime_error,
                     "Unknown key \"ReverseDirection\" encountered during deserialization.");
}

TEST(CoilExcitation, ReferencesFollowTheCircuitAndNullInputsAreRefused)
{
    CoilExcitationCurrent real(constant(3.0));
    // With no imaginary input given, the imaginary engine still exists and evaluates to zero,
    // while the current itself stays a plain scalar.
    EXPECT_EQ(evalAt(*real.getExcitationCurrent(true)), 0.0);
    EXPECT_EQ(real.getCurrent().getType(), ValueType::Scalar);
    EXPECT_EQ(real.getResistance(), 0.0);
    // Both engines are fetched before any voltage is written. They must read the excitation's
    // state at each evaluation, since a copy taken here would still give zero after setVoltage.
    auto re = real.getExcitationVoltage(false);
    auto im = real.getExcitationVoltage(true);
    EXPECT_EQ(evalAt(*im), 0.0);
    real.setVoltage(Value::NewComplex(1.5, -2.5));
    EXPECT_EQ(evalAt(*re), 1.5);
    EXPECT_EQ(evalAt(*im), -2.5);
    real.reset();
    EXPECT_EQ(real.getVoltage().Complex(), std::complex<double>(0.0, 0.0));

    // With three arguments the second is the imaginary part of the voltage and the third the
    // resistance.
    CoilExcitationVoltage voltage(constant(10.0), constant(1.0), constant(0.5));
    EXPECT_EQ(voltage.getVoltage().Complex(), std::complex<double>(10.0, 1.0));
    EXPECT_EQ(voltage.getResistance(), 0.5);
    voltage.setCurrent(Value::NewComplex(4.0, 2.0));
    auto back = test::roundTrip<CoilExcitation>(voltage);
    // The current written back by setCurrent is part of the saved record, so a restored excitation
    // continues with the last solution.
    EXPECT_EQ(back->getCurrent().Complex(), std::complex<double>(4.0, 2.0));

    // A record whose required input is null would leave the excitation unable to drive.
    Properties record;
    real.save(record);
    // A null is legitimate for the optional imaginary part; the same null under the required key
    // is what gets refused next.
    EXPECT_TRUE(record.getJson()["ElectricCurrentImag"].is_null());
    record.getJson()["ElectricCurrent"] = nullptr;
    EXPECT_THROW_MSG(CoilExcitationCurrent{record}, std::runtime_error,
                     "CoilExcitationCurrent: the saved record holds no \"ElectricCurrent\"; the excitation needs it.");
    Properties voltageRecord;
    voltage.save(voltageRecord);
    voltageRecord.getJson()["Resistance"] = nullptr;
    EXPECT_THROW_MSG(CoilExcitationVoltage{voltageRecord}, std::runtime_error,
                     "CoilExcitationVoltage: the saved record holds no \"Resistance\"; the excitation needs it.");
}

TEST(CoilSpecification, CoilsWithoutACircuitBlockRefuseItsOperations)
{
    auto excitation = std::make_shared<CoilExcitationCurrent>(constant(1.0));
    CoilSpecification coil("c", Marker(Where::Volume, {1}), std::make_shared<CoilTopologyClosed>(0, 0, 0, 1, 0, 0),
                           std::make_shared<CoilTypeStranded>(10, nullptr), excitation);
    Properties record;
    coil.save(record);
    // A restored coil before its configuration behaves as one without a circuit block.
    CoilSpecification restored(record);
    // One block of size one is enough, as the call throws. The block vector keeps a pointer to
    // these offsets, so they must outlive it.
    mfem::Array<int> offsets({0, 1});
    mfem::BlockVector x(offsets);
    for (auto const* c : {&coil, &restored})
    {
        // The queries answer false without throwing, so callers can ask first; the operations
        // below them throw.
        EXPECT_FALSE(c->isActive());
        EXPECT_FALSE(c->providesCircuitCoupling());
        EXPECT_THROW_MSG(c->recover(x, {0}, 1.0), std::runtime_error, "NullUpdate::recover() called");
        EXPECT_THROW_MSG(c->getBlockInfos(), std::runtime_error, "NullUpdate::contribution() called");
    }
}

TEST(EquidistantGridInterpolation, InterpolatesInsideAndHoldsOutside)
{
    EquidistantGridInterpolation<std::vector<double>> two({0.0, 1.0}, {2.0, 6.0});
    // A quarter of the way from 2 to 6: 2 + 0.25 * 4 = 3. Outside the grid the nearest end value
    // is held, with no extrapolation.
    EXPECT_EQ(two.interpolate(0.25), 3.0);
    EXPECT_EQ(two.interpolate(-1.0), 2.0);
    EXPECT_EQ(two.interpolate(0.0), 2.0);
    EXPECT_EQ(two.interpolate(1.0), 6.0);
    EXPECT_EQ(two.interpolate(2.0), 6.0);
    std::vector<double> levels(101), values(101);
    for (int i = 0; i <= 100; ++i)
    {
        // The products are rounded, so the spacing is equal only to within floating-point error,
        // and the constructor has to accept that.
        levels[static_cast<std::size_t>(i)] = i * 0.01;
        values[static_cast<std::size_t>(i)] = i * i;
    }
    EquidistantGridInterpolation<std::vector<double>> fine(levels, values);
    // Half-way through the first cell, between the values 0 and 1, linear interpolation gives 0.5,
    // where the sampled square itself would give 0.25.
    EXPECT_NEAR(fine.interpolate(0.005), 0.5, 1e-12);
    // The first pair has matching sizes but a single point, which leaves no cell to interpolate
    // in; the second has two grid points and one value.
    for (auto const& [grid, vals] : {std::pair<std::vector<double>, std::vector<double>>{{0.0}, {1.0}},
                                     std::pair<std::vector<double>, std::vector<double>>{{0.0, 1.0}, {1.0}}})
        EXPECT_THROW_MSG((EquidistantGridInterpolation<std::vector<double>>(grid, vals)), std::invalid_argument,
                         "Input containers must be of the same size and contain at least two elements");
}
