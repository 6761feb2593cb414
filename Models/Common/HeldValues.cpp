#include "Models/Common/HeldValues.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <mfem.hpp>

#include <exception>

namespace vornel::Models {

namespace {

// Zero in place of a failed value, keeping the first failure.
class FailureKeepingCoefficient : public mfem::Coefficient
{
  public:
    explicit FailureKeepingCoefficient(mfem::Coefficient& inner) : inner_(inner) {}
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        if (failure_) return 0.0;
        try
        {
            return inner_.Eval(T, ip);
        }
        catch (...)
        {
            failure_ = std::current_exception();
            return 0.0;
        }
    }
    std::exception_ptr failure() const { return failure_; }

  private:
    mfem::Coefficient& inner_;
    std::exception_ptr failure_;
};

} // namespace

mfem::Array<int> holdValues(GfVariable& variable, Marker const& marker, mfem::Coefficient const& function,
                            std::string_view elsewhere)
{
    FailureKeepingCoefficient coefficient(const_cast<mfem::Coefficient&>(function));
    auto& space = variable.getSpace();
    auto& field = variable.getGridFunction();
    FieldBeingSet const setting(field);
    mfem::Array<int> dofs;
    if (marker.getWhere() == Where::Volume)
    {
        DofExtraction::getEssentialTrueDofsVolume(space, marker, dofs);
        DofExtraction::projectCoefficientVolume(space, marker, coefficient, field);
    }
    else
    {
        mfem::Array<int> attributes(marker.getMarker());
        space.GetEssentialTrueDofs(attributes, dofs, -1);
        projectBdrCoefficient(field, coefficient, attributes);
    }
    Parallel::agreeOnFailure(coefficient.failure(), elsewhere);
    conformToTrueDofs(variable);
    return dofs;
}

void conformToTrueDofs(GfVariable& variable)
{
    if (!variable.getSpace().Nonconforming()) return;
    auto& field = variable.getGridFunction();
    mfem::Vector values;
    field.GetTrueDofs(values);
    field.SetFromTrueDofs(values);
}

bool holdsVolume(ConditionTrait const& condition)
{
    return condition.prescribesValues() && condition.supportedEntities() != Where::None &&
           condition.getMarker().getWhere() == Where::Volume;
}

} // namespace vornel::Models
