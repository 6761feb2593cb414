#pragma once
// Chooses the cells of the electrostatics model to refine: an error estimate per cell, and
// every cell whose estimate exceeds a fraction of the largest one is marked.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <cstdint>

#include "Core/MFEM/Forward.hpp"

class ElectrostaticsMeshRefiner : public vornel::SerializableObject, public vornel::SerializationTrait
{
  public:
    VORNEL_CLASS_KEY("electromagnetics.electrostatics.ElectrostaticsMeshRefiner")
    static constexpr char const* kellyNeedsContinuous =
        "ElectrostaticsMeshRefiner: the Kelly estimator takes a continuous potential only, and the discontinuous "
        "formulation's is not; choose L2ZienkiewiczZhu or LSZienkiewiczZhu (set_refinement_strategy), or the "
        "continuous formulation.";
    // Any finite fraction is taken (setRefinementFraction); one that is not finite has no place
    // in the record, which would write it as null.
    static constexpr auto Admits = vornel::admits(vornel::Range::finite("refinement_fraction", "RefinementFraction"));

    enum class RefinementStrategy : std::uint8_t
    {
        NoRefinement = 0,
        L2ZienkiewiczZhu = 1,
        LSZienkiewiczZhu = 2,
        Kelly = 3,
    };

    ElectrostaticsMeshRefiner(RefinementStrategy strategy, double fraction, bool smoothRT);
    explicit ElectrostaticsMeshRefiner(vornel::Properties const& properties);

    void load(vornel::Properties const&) override {}
    void save(vornel::Properties& properties) const override;

    RefinementStrategy getRefinementStrategy() const { return strategy_; }
    void setRefinementStrategy(RefinementStrategy strategy) { strategy_ = strategy; }
    double getRefinementFraction() const { return fraction_; }
    // Stored as given: cells above this fraction of the largest estimate are marked, so at
    // zero or below every cell is, and at one or above none.
    void setRefinementFraction(double fraction);
    bool getSmoothRT() const { return smooth_rt_; }
    void setSmoothRT(bool smoothRT) { smooth_rt_ = smoothRT; }

    // Collective. Appends the local cells whose estimate exceeds the fraction of the largest
    // estimate over all processes; `order` is the solution's polynomial order.
    void markElements(mfem::Array<mfem::Refinement>& marks, mfem::ParMesh& mesh,
                      mfem::BilinearFormIntegrator& integrator, mfem::ParGridFunction& solution, int order) const;

  private:
    RefinementStrategy strategy_ = RefinementStrategy::L2ZienkiewiczZhu;
    double fraction_ = 0.8;
    // Recover the flux in Raviart-Thomas elements (true) or in vector H1 elements.
    bool smooth_rt_ = true;
};
