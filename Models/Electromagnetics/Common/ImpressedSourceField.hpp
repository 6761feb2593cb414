#pragma once
// The impressed source field T0 of a coil in the T-Omega formulations: curl T0 = j0 inside
// the coil, from one curl-curl solve with a weak mass term as gauge. Without ferromagnetic
// material T0 is confined to the coil and a cut through the air (the first cohomology
// generator of the coil's complement); with it, T0 lives on the whole domain and a gradient
// takes it out of the ferromagnetic regions as far as the coil lets it. The magnetic models
// of both the time domain and the frequency domain build one per registered source; T0 is
// linear in j0, so a source whose current changes over a run is followed by scaling T0 where
// only the scale of j0 changed, and by solving again where its shape did.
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

    // Collective. Computes T0 at the present j0 (buildFromLimitedSupport()).
    void build();
    // Collective. A new space, support and T0, each from scratch: coefficients taken before
    // read the released T0 and must not be used after it.
    void buildFromLimitedSupport();
    // Collective. Brings T0 to the present j0 on the space and support of the last build,
    // without a solve where j0 is the one of the last solve times a factor; true when T0
    // changed.
    bool update();

    // A coefficient over the current T0; update() changes T0 under it.
    std::shared_ptr<mfem::VectorCoefficient const> getCoefficient() const;
    mfem::ParGridFunction const& getField() const { return *t0_; }
    FeSpaceHCurl const& getFeSpace() const { return *space_; }

  private:
    void findSupport();
    void solve();
    // Takes the gradient out of T0 that keeps it in the ferromagnetic regions. Collective.
    void gaugeFerromagnetic();
    // The load (j0, curl v) on the true dofs of T0's space.
    mfem::Vector load() const;

    Marker marker_;
    std::shared_ptr<mfem::VectorCoefficient const> j0_;
    std::set<int> ferromagnetic_;
    int order_;
    std::shared_ptr<FeSpaceHCurl> space_;
    std::shared_ptr<mfem::ParGridFunction> t0_;
    // The true dofs held at T0 = 0, and the load the present T0 solves.
    mfem::Array<int> essential_;
    std::unique_ptr<mfem::Vector> solved_load_;
};

} // namespace vornel::Electromagnetics::Common
