#pragma once
// The boundaries of the wall-distance problem: walls, where the potential is zero, and
// boundaries declared free of walls, which behave like any boundary without a condition.
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Models/Common/NamedBoundaryCondition.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Models::WallDistance {

class WallConditionTrait : public ConditionTrait, public ConstraintsTrait
{
  public:
    // Whether it holds the potential at zero on its boundary.
    virtual bool isWall() const { return false; }
};

using WallBoundaryCondition = NamedBoundaryCondition<WallConditionTrait, SerializationTrait>;

class WallCondition : public WallBoundaryCondition
{
  public:
    bool repeatsHarmlessly() const override { return true; }
    VORNEL_CLASS_KEY("walldistance.WallCondition")

    WallCondition(std::string name, Marker const& marker) : WallBoundaryCondition(std::move(name), marker) {}
    explicit WallCondition(Properties const& properties) : WallBoundaryCondition(properties) {}

    bool isWall() const override { return true; }
    bool prescribesValues() const override { return true; }
    std::optional<mfem::Array<int>> setConstraint(GfVariable& distance) const override;
};

class NoWallCondition : public WallBoundaryCondition
{
  public:
    bool repeatsHarmlessly() const override { return true; }
    VORNEL_CLASS_KEY("walldistance.NoWallCondition")

    NoWallCondition(std::string name, Marker const& marker) : WallBoundaryCondition(std::move(name), marker) {}
    explicit NoWallCondition(Properties const& properties) : WallBoundaryCondition(properties) {}
    // It says there is no wall there: a wall beside it would contradict it.
    Claim claim() const override { return Claim::Owns; }

    std::optional<mfem::Array<int>> setConstraint(GfVariable&) const override { return std::nullopt; }
};

} // namespace vornel::Models::WallDistance
