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

    enum class FormType : std::uint8_t
    {
        Mass = 0,
        Bilinear = 1,
    };

    // As the real manager's; there is no auxiliary-source channel to switch on here.
    enum Flags : std::uint8_t
    {
        NewtonResidual = 1,
        AuxSource = 2,
    };

    static constexpr bool has_flag(Flags value, Flags flag) { return (value & flag) != 0; }
    friend constexpr Flags operator|(Flags a, Flags b)
    {
        return static_cast<Flags>(static_cast<int>(a) | static_cast<int>(b));
    }

    void addBilinearForm(Marker const& marker, std::shared_ptr<BilinearForm> const& form, FormType type)
    {
        addBilinearFormTo(marker, form, type == FormType::Mass);
    }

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
