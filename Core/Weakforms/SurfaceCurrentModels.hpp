#pragma once
// The surface currents that a surface source integrator turns into right-hand sides of the
// DG E/H system: at a face point with the unit normal out of the receiving element, an
// electric surface current J and a magnetic surface current M.
#include "Core/Types/FixedVector.hpp"

#include <memory>
#include <utility>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class SurfaceCurrentModel
{
  public:
    virtual ~SurfaceCurrentModel() = default;

    // (J, M) at the face point ip of T (its point already set), for the unit normal n out of
    // the element that receives them. The fields are evaluated on the face itself, so both
    // sides of an interior face see the same values.
    virtual std::pair<FixedVector, FixedVector> eval(FixedVector const& n, mfem::FaceElementTransformations& T,
                                                     mfem::IntegrationPoint const& ip) const = 0;
};

// The equivalent currents of a prescribed field (E, H): J = H x n, M = n x E, whose field is
// (E, H) inside the receiving element and zero outside.
class PrescribedFieldCurrent : public SurfaceCurrentModel
{
  public:
    PrescribedFieldCurrent(std::shared_ptr<mfem::VectorCoefficient> electric,
                           std::shared_ptr<mfem::VectorCoefficient> magnetic);

    std::pair<FixedVector, FixedVector> eval(FixedVector const& n, mfem::FaceElementTransformations& T,
                                             mfem::IntegrationPoint const& ip) const override;

  private:
    std::shared_ptr<mfem::VectorCoefficient> electric_;
    std::shared_ptr<mfem::VectorCoefficient> magnetic_;
};

// The current of a resistive sheet of surface resistance R under the field E: J = E_t / R,
// no magnetic current.
class ResistiveCurrent : public SurfaceCurrentModel
{
  public:
    // R must be positive and finite.
    ResistiveCurrent(std::shared_ptr<mfem::VectorCoefficient> electric, double R);

    std::pair<FixedVector, FixedVector> eval(FixedVector const& n, mfem::FaceElementTransformations& T,
                                             mfem::IntegrationPoint const& ip) const override;

  private:
    std::shared_ptr<mfem::VectorCoefficient> electric_;
    double conductance_; // 1/R
};

} // namespace vornel::Core::WeakForms
