#pragma once
// dx/dt = f(t, x) of the time-domain Maxwell model: curl, face flux, conductivity, material
// and condition terms gathered into one residual, then the inverse mass. A run on one
// process whose domain covers the whole of a conforming mesh takes the fused path
// (partial-assembly integrators acting on all six field components at once); runs on more
// processes, other domains and nonconforming meshes take the block path of scalar forms
// between component blocks. Terms without a fused form stay in the block manager on both
// paths.
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellTraits.hpp"

#include <general/array.hpp>
#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {
class DGMaxwellPmlVolumeIntegrator;
class DGMaxwellPmlFaceIntegrator;
}

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class TimeDomainMaxwellModel;
class TimeDomainMaxwellPmlMaterial;
class LumpedPortGroup;

class MaxwellTimeDependentOperator : public mfem::TimeDependentOperator, public LocalTimeAware
{
  public:
    MaxwellTimeDependentOperator(TimeDomainMaxwellModel const& model, mfem::Array<int> const& offsets);
    ~MaxwellTimeDependentOperator() override;

    mfem::MemoryClass GetMemoryClass() const override;
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    // Only on the block path: y = A^T M^-1 x.
    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override;
    void SetTime(double t) override;
    void setTimeContext(ModelLocalTimeContext* context) override;

    // Mult without the condition sources: the linear part whose spectrum bounds the step.
    void applyLinear(mfem::Vector const& x, mfem::Vector& y) const;

    virtual void assembleInteriorFlux(FieldBlock e, FieldBlock h, Marker const& marker,
                                      TimeDomainMaxwellModel const& model);

    bool isFused() const { return fused_form_ != nullptr; }
    BlockWeakFormManager& getBlockManager() const { return *block_manager_; }

  private:
    void applyInverseMass(mfem::Vector const& r, mfem::Vector& y) const;
    void applyFusedFieldOperator(mfem::Vector const& x) const;
    void applyConditionSources(mfem::Vector const& x) const;
    void restrictLayer(TimeDomainMaxwellPmlMaterial const& pml, TimeDomainMaxwellModel const& model);

    std::unique_ptr<BlockWeakFormManager> block_manager_;
    mutable mfem::Vector residual_;
    bool lumped_ready_ = false;
    mfem::Vector lumped_inverse_diagonal_;
    class FusedInteriorFaces;
    std::unique_ptr<mfem::ParBilinearForm> fused_form_;
    std::unique_ptr<FusedInteriorFaces> fused_faces_;
    mutable mfem::Vector fused_scratch_;
    // One planar PML direction on the fused path: its volume terms act on the fields and the
    // direction's six auxiliary blocks together; its face terms feed the auxiliary rates.
    // Both, and the auxiliary inverse mass, visit only the elements where it acts: a layer is
    // a thin part of the mesh, and a box of layers has six directions.
    struct FusedPmlDirection
    {
        std::unique_ptr<Core::WeakForms::DGMaxwellPmlVolumeIntegrator> volume;
        std::unique_ptr<Core::WeakForms::DGMaxwellPmlFaceIntegrator> faces;
        int auxiliaryBlock = 0;
        // The local elements where it acts, and their component dofs element by element.
        mfem::Array<int> elements;
        mfem::Array<int> dofs;
        FusedPmlDirection();
        FusedPmlDirection(FusedPmlDirection&&) noexcept;
        ~FusedPmlDirection();
    };
    std::vector<FusedPmlDirection> fused_pml_;
    mutable mfem::Vector pml_fields_, pml_auxiliary_, pml_field_rate_, pml_auxiliary_rate_;
    std::unique_ptr<LumpedPortGroup> lumped_ports_;
    TimeDomainMaxwellModel const& model_;
    ModelLocalTimeContext* context_ = nullptr;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
