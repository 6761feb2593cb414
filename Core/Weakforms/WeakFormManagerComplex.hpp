#pragma once
// The form manager of one complex (time-harmonic) field: the per-field manager over the
// library's sesquilinear and complex linear forms, both in the HERMITIAN convention, so
// that the system reads
//
//   (A_r + i A_i)(x_r + i x_i) = b_r + i b_i.
//
// It carries only the Newton-residual channel (no old-solution source) and no fast
// assembly path: its assembly never looks at the fast-path switch.
#include "Core/Weakforms/WeakFormManagerBase.hpp"

#include "Core/MFEM/Forward.hpp"

namespace vornel {

namespace WeakFormManager_detail {

template <>
class WeakFormManagerBase<NumberType::Complex> : public PerFieldManager<NumberType::Complex>
{
  public:
    using PerFieldManager::PerFieldManager;
    ~WeakFormManagerBase() override;

    // Refused: complex forms have no fast description.
    void assembleCeedStiffness();
    void assembleCeedRhs() {}
    void assembleThreadedLinearForms() {}
};

} // namespace WeakFormManager_detail

class WeakFormManagerComplex : public WeakFormManager_detail::WeakFormManagerBase<NumberType::Complex>
{
  public:
    using Base = WeakFormManager_detail::WeakFormManagerBase<NumberType::Complex>;
    using Base::Base;
    ~WeakFormManagerComplex() override;
};

} // namespace vornel
