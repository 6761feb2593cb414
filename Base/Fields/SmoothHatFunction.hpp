#pragma once
// The depth coordinate of a curved layer: the harmonic potential phi that is 0 where the
// layer meets the rest of the domain and 1 on the given wall, with its continuous gradient,
// from which the wall normal grad phi / |grad phi| and the curvature of the level sets are
// taken. Solved once at construction (collective).
#include "Core/Weakforms/GfVariable.hpp"

#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class FeSpaceHOne;
class Marker;

class SmoothHatFunction
{
  public:
    // `layer`: the volumes where phi is solved; `exterior`: every other volume (phi = 0);
    // `wallBoundaryElements`: local boundary elements where phi = 1.
    SmoothHatFunction(mfem::ParMesh& mesh, Marker const& layer, Marker const& exterior,
                      std::vector<int> const& wallBoundaryElements, std::string const& name, int order);
    ~SmoothHatFunction();
    SmoothHatFunction(SmoothHatFunction const&) = delete;
    SmoothHatFunction& operator=(SmoothHatFunction const&) = delete;

    class GfPotential : public GfVariable
    {
      public:
        using GfVariable::GfVariable;
        ~GfPotential() override;
    };

    mfem::ParGridFunction const& getPotential() const { return potential_->getGridFunction(); }
    mfem::ParGridFunction const& getGradient() const { return *gradient_; }
    std::shared_ptr<mfem::Coefficient> getPotentialCoefficient() const;
    // Zero where the gradient vanishes.
    std::shared_ptr<mfem::VectorCoefficient> getNormalCoefficient() const;

  private:
    std::unique_ptr<FeSpaceHOne> space_;
    std::unique_ptr<GfPotential> potential_;
    std::unique_ptr<FeSpaceHOne> gradient_space_;
    std::unique_ptr<mfem::ParGridFunction> gradient_;
};

} // namespace vornel
