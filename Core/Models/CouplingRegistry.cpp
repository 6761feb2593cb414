/*
 * Withdraws or swaps a model's coupling entries as a unit, and finds the temperature engine
 * through the current simulation's registry. Entries belong to a provider by its address, not its
 * name.
 */
#include "Core/Models/CouplingRegistry.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelPriority.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Simulation/Simulation.hpp"

namespace vornel::Coupling {

void CouplingRegistry::remove(ModelTrait const& model)
{
    for (auto it = entries_.begin(); it != entries_.end();)
    {
        std::erase_if(it->second, [&](Entry const& e) { return e.provider == &model; });
        // A list left empty goes with its key, since has() tests only the key and get() takes
        // front() unchecked.
        it = it->second.empty() ? entries_.erase(it) : std::next(it);
    }
}

void CouplingRegistry::replace(ModelTrait const* previous, ModelTrait const& model)
{
    auto saved = entries_;
    try
    {
        // Withdrawn first, or a Single quantity that both models provide would be refused as
        // provided twice.
        if (previous != nullptr) remove(*previous);
        model.provideCouplings(*this);
    }
    catch (...)
    {
        entries_ = std::move(saved);
        throw;
    }
}

int CouplingRegistry::priorityOf(ModelTrait const& model)
{
    return ModelPriority::getPriority(model.getName());
}

std::string CouplingRegistry::nameOf(ModelTrait const& model)
{
    return std::string(model.getName());
}

CouplingRegistry& registry()
{
    return detail::requireMember(Simulation::getInstance().getModelManager(), "ModelManager")->getCouplingRegistry();
}

std::shared_ptr<mfem::Coefficient const> temperature(std::string_view requester)
{
    auto& couplings = registry();
    if (!couplings.has<Temperature>())
    {
        auto const& functions = Simulation::getInstance().getCoefficientManager();
        if (functions && functions->hasCffScalar("Temperature"))
            return functions->getCffScalar("Temperature")->getEngine();
    }
    // Also reached when neither a provider nor the function exists; get() then throws, naming the
    // requester if one is given.
    return couplings.get<Temperature>(requester);
}

} // namespace vornel::Coupling
