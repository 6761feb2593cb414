#pragma once
// The impressed source field T0 of a coil in the T-Omega formulations: curl T0 = j0 inside
// the coil, from one curl-curl solve with a weighted mass term as gauge. Without
// ferromagnetic material T0 is confined to the coil and a cut through the air (the first
// cohomology generator of the coil's complement); with it, T0 lives on the whole domain and
// the gauge is strong in the ferromagnetic regions. The magnetic models of both the time
// domain and the frequency domain build one per registered source.
#include "Core/Mesh/Marker.hpp"

#include <memory>
#include <set>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class FeSpaceHCurl;
}

namespace vornel::Electromagnetics::Common {

class ImpressedSourceField
{
  public:
    // Nothing is solved yet: T0 = 0 on a space of the given order.
    ImpressedSourceField(mfem::ParMesh& mesh, int order, Marker const& marker,
                         std::shared_ptr<mfem::VectorCoefficient const> j0, std::set<int> ferromagneticAttributes);
    ~ImpressedSourceField();
    ImpressedSourceField(ImpressedSourceField const&) = delete;
    ImpressedSourceField& operator=(ImpressedSourceField const&) = delete;

    // Collective. Recomputes the space and T0 from scratch.
    void build();
    void buildFromLimitedSupport();

    // A coefficient over the current T0; a later build replaces T0 under it.
    std::shared_ptr<mfem::VectorCoefficient const> getCoefficient() const;
    mfem::ParGridFunction const& getField() const { return *t0_; }
    FeSpaceHCurl const& getFeSpace() const { return *space_; }

  private:
    Marker marker_;
    std::shared_ptr<mfem::VectorCoefficient const> j0_;
    std::set<int> ferromagnetic_;
    int order_;
    std::shared_ptr<FeSpaceHCurl> space_;
    std::shared_ptr<mfem::ParGridFunction> t0_;
};

} // namespace vornel::Electromagnetics::Common
