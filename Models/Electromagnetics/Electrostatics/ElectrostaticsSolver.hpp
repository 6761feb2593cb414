#pragma once
// The solve step of the electrostatics model: constraints, assembly at the current
// potential, a multigrid solve for the correction, and the relative correction norm.
#include "Core/Serialization/Serialization.hpp"

#include <general/array.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class GfVariable;
class WeakFormManager;
} // namespace vornel

namespace vornel::Electromagnetics::Electrostatics {

class ElectrostaticsModel;
class ElectrostaticConditionTrait;
class GfElectricPotential;

// `converged` tells whether every Krylov solve of the step reached its tolerance.
class ElectrostaticsSolver : public SerializableObject, public SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.ElectrostaticsSolver")

    ElectrostaticsSolver() {}
    explicit ElectrostaticsSolver(Properties const& properties) : SerializableObject(properties) {}

    void load(Properties const&) override {}
    void save(Properties& properties) const override;

    void setFrozen(bool frozen) { frozen_ = frozen; }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    bool isFrozen() const { return frozen_; }
    bool isVerbose() const { return verbose_; }

    std::optional<double> solve(WeakFormManager& manager, mfem::ParFiniteElementSpace& space,
                                GfElectricPotential& potential,
                                std::vector<std::shared_ptr<ElectrostaticConditionTrait>> const& conditions,
                                ElectrostaticsModel const& model, bool& converged) const;

  private:
    bool frozen_ = false;
    bool verbose_ = false;
};

} // namespace vornel::Electromagnetics::Electrostatics
