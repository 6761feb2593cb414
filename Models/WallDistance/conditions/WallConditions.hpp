#pragma once
// The boundaries of the wall-distance problem: walls, where the potential is zero, and
// boundaries declared free of walls, which behave like any boundary without a condition.
#include "Core/Models/ModelTrait.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Common/NamedBoundaryCondition.hpp"

#include <format>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class Mesh;
class WeakFormManager;
} // namespace vornel

namespace vornel::Models::WallDistance {

class WallConditionTrait : public ConditionTrait
{
  public:
    virtual void registerWeakForms(WeakFormManager& manager) const = 0;
    // Fills `essentialTrueDofs` with the degrees of freedom of `space` it holds, and writes
    // their values into `field`.
    virtual void setConstraint(Mesh const& mesh, mfem::ParFiniteElementSpace const& space,
                               mfem::Array<int>& essentialTrueDofs, GfVariable& field) const = 0;
    // Whether it holds the potential at zero on its boundary.
    virtual bool isWall() const { return false; }
};

using WallBoundaryCondition = NamedBoundaryCondition<WallConditionTrait>;

class WallCondition : public WallBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("walldistance.WallCondition")

    WallCondition(std::string name, Marker const& marker) : WallBoundaryCondition(std::move(name), marker) {}
    explicit WallCondition(Properties const& properties) : WallBoundaryCondition(properties) {}

    bool isWall() const override { return true; }
    bool prescribesValues() const override { return true; }
    void registerWeakForms(WeakFormManager&) const override {}
    void setConstraint(Mesh const& mesh, mfem::ParFiniteElementSpace const& space, mfem::Array<int>& essentialTrueDofs,
                       GfVariable& field) const override;
};

class NoWallCondition : public WallBoundaryCondition
{
  public:
    VORNEL_CLASS_KEY("walldistance.NoWallCondition")

    NoWallCondition(std::string name, Marker const& marker) : WallBoundaryCondition(std::move(name), marker) {}
    explicit NoWallCondition(Properties const& properties) : WallBoundaryCondition(properties) {}
    bool actsWhereMarked() const override { return false; }
    void registerWeakForms(WeakFormManager&) const override {}
    void setConstraint(Mesh const&, mfem::ParFiniteElementSpace const&, mfem::Array<int>&, GfVariable&) const override {}
};

} // namespace vornel::Models::WallDistance
