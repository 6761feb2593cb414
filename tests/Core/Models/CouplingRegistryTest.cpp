/*
 * Checks how models publish physical quantities to one another through a registry keyed by
 * quantity type, and which entry answers a lookup. A provider hands in a factory, not a finished
 * coefficient; the tests evaluate what a lookup returns and tell the providers apart by the
 * number. The first tests drive a bare registry with fake models as owners. The fallback test goes
 * through a Simulation, where adding a model runs its couplings callback and a user function
 * stands in when no model provides the quantity.
 */
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Simulation/Simulation.hpp"

#include "Core/Simulation/SimulationFixtures.hpp"

#include <mfem.hpp>

using namespace vornel;
using namespace vornel::test;

namespace {

// Evaluates at a default-built transformation and integration point, which suits only coefficients
// that ignore both, as constants do. Eval is not const in MFEM, hence the cast.
double valueOf(std::shared_ptr<mfem::Coefficient const> const& engine)
{
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip);
}

// The value is captured by copy, so the factory outlives this call, and each invocation builds a
// new coefficient.
Coupling::Factory<Coupling::Temperature> constant(double value)
{
    return [value] { return std::make_shared<mfem::ConstantCoefficient const>(value); };
}

} // namespace

TEST(CouplingRegistry, MissingProviderNamesTheRequester)
{
    Coupling::CouplingRegistry registry;
    EXPECT_THROW_MSG(registry.get<Coupling::Temperature>("ThermalConductivity"), std::runtime_error,
                     "Coupling: 'Temperature' is required by 'ThermalConductivity' but no model provides it.");
    EXPECT_THROW_MSG(registry.get<Coupling::Temperature>(), std::runtime_error,
                     "Coupling: 'Temperature' is required but no model provides it.");
    // Where get throws for a missing provider, getAll answers with an empty list.
    EXPECT_TRUE(registry.getAll<Coupling::VolumetricHeatSource>().empty());
}

TEST(CouplingRegistry, SingleQuantityHasOneProvider)
{
    Coupling::CouplingRegistry registry;
    ModelA a;
    ModelB b;
    registry.provide<Coupling::Temperature>(a, constant(1.0));
    registry.provide<Coupling::Temperature>(a, constant(2.0)); // its own entry is replaced
    EXPECT_DOUBLE_EQ(valueOf(registry.get<Coupling::Temperature>()), 2.0);
    // A second owner is refused, and the throw leaves a's entry in force: the read below still
    // gives 2.0, not 3.0.
    EXPECT_THROW_MSG(registry.provide<Coupling::Temperature>(b, constant(3.0)), std::runtime_error,
                     "Coupling: 'Temperature' is provided by both 'flow.PassiveScalarModel' and "
                     "'flow.NavierStokesModel'.");
    EXPECT_DOUBLE_EQ(valueOf(registry.get<Coupling::Temperature>()), 2.0);
}

TEST(CouplingRegistry, AllProvidersInPriorityOrder)
{
    Coupling::CouplingRegistry registry;
    ModelA a; // priority 4
    ModelC c; // priority 15
    auto source = [](double v) {
        return [v] { return std::make_shared<mfem::ConstantCoefficient const>(v); };
    };
    // c goes in before a, so the order 5, 15 below comes from priority and not from insertion.
    registry.provide<Coupling::VolumetricHeatSource>(c, source(15.0));
    registry.provide<Coupling::VolumetricHeatSource>(a, source(4.0));
    registry.provide<Coupling::VolumetricHeatSource>(a, source(5.0)); // replaces a's entry
    auto engines = registry.getAll<Coupling::VolumetricHeatSource>();
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_DOUBLE_EQ(valueOf(engines[0]), 5.0);
    EXPECT_DOUBLE_EQ(valueOf(engines[1]), 15.0);

    // Withdrawal goes by owner, not by quantity, and has turns false once both owners are gone.
    registry.remove(a);
    registry.remove(c);
    EXPECT_FALSE(registry.has<Coupling::VolumetricHeatSource>());
}

TEST(CouplingRegistry, FailedReplaceLeavesNoTrace)
{
    Coupling::CouplingRegistry registry;
    ModelA previous;
    registry.provide<Coupling::Temperature>(previous, constant(7.0));
    ModelB failing;
    // Provides first and throws afterwards, so that there is an entry to undo.
    failing.couplings = [](Coupling::CouplingRegistry& r, ModelTrait const& self) {
        r.provide<Coupling::VolumetricHeatSource>(self, [] { return std::make_shared<mfem::ConstantCoefficient const>(1.0); });
        throw std::runtime_error("half-way");
    };
    // Both sides must be as before: the heat source entered ahead of the throw is gone, and the
    // temperature of the model to be replaced still answers with 7.0.
    EXPECT_THROW(registry.replace(&previous, failing), std::runtime_error);
    EXPECT_FALSE(registry.has<Coupling::VolumetricHeatSource>());
    EXPECT_DOUBLE_EQ(valueOf(registry.get<Coupling::Temperature>()), 7.0);
}

TEST(CouplingRegistry, TemperatureFallsBackToUserFunction)
{
    auto simulation = Simulation::New("coupling");
    auto const& manager = simulation->getModelManager();
    auto provider = std::make_shared<ModelA>("thermal");
    provider->couplings = [](Coupling::CouplingRegistry& r, ModelTrait const& self) {
        r.provide<Coupling::Temperature>(self, [] { return std::make_shared<mfem::ConstantCoefficient const>(300.0); });
    };
    // Registered under the quantity's own name, this is the fallback. While a model provides the
    // temperature its 300 wins over the 20 here.
    simulation->getCoefficientManager()->registerUserCff("Temperature", std::make_shared<CffConstantScalar>(20.0));

    manager->addModel(provider);
    EXPECT_DOUBLE_EQ(valueOf(Coupling::temperature("k")), 300.0);

    // A second model of the same key takes the first one's place and withdraws what the first
    // provided: the user's function answers again.
    manager->addModel(std::make_shared<ModelA>("other"));
    EXPECT_DOUBLE_EQ(valueOf(Coupling::temperature("k")), 20.0);
}

TEST(CouplingRegistry, NothingToAskWithoutASimulation)
{
    // Holds only while no simulation is alive, so a test that kept one beyond its own scope would
    // break this one.
    EXPECT_THROW_MSG(Coupling::temperature("k"), std::runtime_error,
                     "Simulation instance not initialized. Call initInstance() first.");
    EXPECT_THROW_MSG(Coupling::registry(), std::runtime_error,
                     "Simulation instance not initialized. Call initInstance() first.");
}
