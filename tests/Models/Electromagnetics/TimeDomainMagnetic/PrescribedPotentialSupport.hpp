/*
 * Holds the vector potential at values given by a function on the marked boundary, for use as an
 * ordinary condition of the model. All its effect is in setConstraint, which writes the values
 * into the field and returns the true dofs to be held. It adds no weak form and its record is
 * empty, so the function is not saved.
 */
#pragma once
// A vector potential prescribed on boundary attributes. On the Newton correction field it is
// prescribed as the change that takes the current A there, so that each step imposes it once.
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticTraits.hpp"

#include <mfem.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vornel::test {

class PrescribedPotentialCondition : public Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticConditionTrait
{
  public:
    using Value = std::function<void(mfem::Vector const&, mfem::Vector&)>;

    PrescribedPotentialCondition(std::string name, Marker marker, Value value)
        : name_(std::move(name)), marker_(std::move(marker)), value_(std::move(value))
    {
    }
    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}
    void registerWeakForms(WeakFormManager&, Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel const&) const override {}

    std::optional<mfem::Array<int>> setConstraint(
        GfVariable& field, Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel const& model) const override
    {
        auto& space = field.getSpace();
        auto& mesh = *space.GetParMesh();
        mfem::Array<int> boundary(mesh.bdr_attributes.Max());
        // Attributes count from 1 and the array from 0: attribute 3 sets entry 2.
        for (int a = 0; a < boundary.Size(); ++a) boundary[a] = marker_.contains(a + 1, mesh) ? 1 : 0;
        mfem::Array<int> dofs;
        space.GetEssentialTrueDofs(boundary, dofs);
        mfem::VectorFunctionCoefficient value(3, value_);
        auto& gf = field.getGridFunction();
        // Overwrites the whole field, not just the boundary; the returned dofs say which values
        // are constraints.
        gf.ProjectCoefficient(value);
        // With A at 0.3 and 1.0 prescribed, the correction is held at 0.7; once A has reached 1.0
        // it is held at 0.
        if (dynamic_cast<Electromagnetics::TimeDomainMagnetic::GfMagneticVectorPotentialCorrection*>(&field))
            gf -= model.getMagneticVectorPotential().getGridFunction();
        return dofs;
    }

  private:
    std::string name_;
    Marker marker_;
    Value value_;
};

} // namespace vornel::test
