#pragma once
// The hat function of a rigid body: a continuous piecewise-linear field, 1 at every dof of
// the body's cells and 0 elsewhere, so that its gradient lives in the one layer of cells
// around the body. Integrating the Maxwell stress against that gradient gives the force
// and torque on the body without a surface mesh. Across matching interfaces the body's
// dofs are carried to the other side, so a body cut by a sector boundary is whole.
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/RigidTransform.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Mesh;

class BodyHatFunction
{
  public:
    struct MatchingInterface
    {
        Marker marker0;
        Marker marker1;
        Types::RigidTransform transform; // side 1 onto side 0
    };

    class GfPotential : public GfVariable
    {
      public:
        using GfVariable::GfVariable;
    };

    struct CffGrad
    {
        class CffEngine : public FastGradientGridFunctionCoefficient
        {
          public:
            using FastGradientGridFunctionCoefficient::FastGradientGridFunctionCoefficient;
        };
    };

    // Collective.
    BodyHatFunction(Marker const& body, Mesh const& mesh, std::vector<MatchingInterface> const& interfaces);
    virtual ~BodyHatFunction();

    // A new engine of the gradient on every call; the field must outlive it.
    std::shared_ptr<CffGrad::CffEngine> getGrad() const;
    mfem::ParGridFunction const& getField() const;

  private:
    std::shared_ptr<mfem::ParFiniteElementSpace> space_;
    std::unique_ptr<GfPotential> potential_;
};

} // namespace vornel
