/*
 * Declares the model's outputs E, H, S and S.n, and three material tensors as coefficients over
 * the mesh. An output is a light handle on the model: asked for an engine, it builds its nested
 * CffEngine from the model. The engines hold one another by value: the H parts hold the
 * reluctivity and both curls of E, S holds the four field parts, and S.n holds S together with the
 * boundary normal. The curls and tensors have engines but no name and no ModelOutput base, so they
 * serve as operands.
 */
#pragma once
// The published fields of the time-harmonic Maxwell model (peak phasors) and the material
// engines that turn its materials into one tensor over the mesh. With e^{i omega t},
// curl E = -i omega mu H gives H = (i / omega) nu curl E, and the time-averaged Poynting
// vector is S = Re(E x conj(H)) / 2.
#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellTraits.hpp"

#include <memory>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

// The materials' tensors by the attribute of the volume element (on a boundary element,
// of the volume element beside it inside the model).
#define VORNEL_TIME_HARMONIC_MAXWELL_TENSOR(Class)                                                      \
    class Class                                                                                                \
    {                                                                                                          \
      public:                                                                                                  \
        class CffEngine : public CffMaterialEngine<CffEngineValueType::Matrix>                                 \
        {                                                                                                      \
          public:                                                                                              \
            CffEngine() = default;                                                                             \
            explicit CffEngine(TimeHarmonicMaxwell::TimeHarmonicMaxwellModel const& model);                    \
        };                                                                                                     \
    };
// Each use makes a distinct class whose nested engine only declares its constructor from the
// model, so each needs its own definition elsewhere. The model's name is already known at this
// point only because TimeHarmonicMaxwellTraits.hpp declares it.
VORNEL_TIME_HARMONIC_MAXWELL_TENSOR(CffComplexMagneticReluctivity)
VORNEL_TIME_HARMONIC_MAXWELL_TENSOR(CffComplexElectricPermittivity)
VORNEL_TIME_HARMONIC_MAXWELL_TENSOR(CffComplexElectricConductivity)
#undef VORNEL_TIME_HARMONIC_MAXWELL_TENSOR

} // namespace vornel::Electromagnetics::Common

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

// A declaration is enough, because the model is used here only by reference.
class TimeHarmonicMaxwellModel;

// An output of the model: a new engine from the model's present field and frequency at
// every request.
template <typename Derived, typename Trait>
class ModelOutput : public Trait
{
  public:
    // Keeps a reference, not a copy, so the model must outlive the output.
    explicit ModelOutput(TimeHarmonicMaxwellModel const& model) : model_(model) {}
    // The return type is taken from Trait, so one template serves both vector and scalar outputs.
    // It cannot name Derived::CffEngine, since Derived is still incomplete when this base is
    // instantiated; the body may, as it is compiled later.
    decltype(std::declval<Trait const&>().getEngine()) getEngine() const override
    {
        return std::make_shared<typename Derived::CffEngine>(model_);
    }

  protected:
    TimeHarmonicMaxwellModel const& model_;
};

// Derived passes itself to ModelOutput, which finds the engine by the nested name CffEngine and
// builds it from the model alone. An output added here must keep that name and that constructor.
class CffElectricFieldReal : public ModelOutput<CffElectricFieldReal, CffVectorVariableTrait>
{
  public:
    class CffEngine : public FastVectorGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
    };
    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Electric Field-Real"; }
};

class CffElectricFieldImag : public ModelOutput<CffElectricFieldImag, CffVectorVariableTrait>
{
  public:
    class CffEngine : public FastVectorGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
    };
    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Electric Field-Imag"; }
};

// Not a ModelOutput: the curl is an operand of the magnetic field and is not published under a
// name.
class CffCurlElectricFieldReal
{
  public:
    class CffEngine : public FastCurlGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
    };
};

class CffCurlElectricFieldImag
{
  public:
    class CffEngine : public FastCurlGridFunctionCoefficient
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
    };
};

// H_re = -nu curl(E_im) / omega (imaginary = false), H_im = +nu curl(E_re) / omega.
class MagneticFieldPartEngine : public VectorEngine<MagneticFieldPartEngine>
{
  public:
    // Writing curl E = C_re + i C_im, the product (i / omega) nu C swaps the parts and flips one
    // sign. With nu = 1, omega = 2 and C = 4 + 6i it gives -3 + 2i: H_re comes from C_im, H_im
    // from C_re.
    MagneticFieldPartEngine(TimeHarmonicMaxwellModel const& model, bool imaginary);
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    double frequency_;
    // Picks the part, and with it the curl and the sign that enter the result.
    bool imaginary_;
    Common::CffComplexMagneticReluctivity::CffEngine reluctivity_;
    CffCurlElectricFieldReal::CffEngine curl_real_;
    CffCurlElectricFieldImag::CffEngine curl_imag_;
};

class CffMagneticFieldReal : public ModelOutput<CffMagneticFieldReal, CffVectorVariableTrait>
{
  public:
    // Fixes the flag, because ModelOutput::getEngine passes only the model to the constructor.
    class CffEngine : public MagneticFieldPartEngine
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : MagneticFieldPartEngine(model, false) {}
    };
    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Field-Real"; }
};

class CffMagneticFieldImag : public ModelOutput<CffMagneticFieldImag, CffVectorVariableTrait>
{
  public:
    class CffEngine : public MagneticFieldPartEngine
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : MagneticFieldPartEngine(model, true) {}
    };
    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Magnetic Field-Imag"; }
};

class CffPoyntingVector : public ModelOutput<CffPoyntingVector, CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        // Re(E x conj(H)) is E_re x H_re + E_im x H_im, so all four parts are needed. With E = 3 +
        // i along x and H = 2 + 4i along y, S is (6 + 4) / 2 = 5 along z.
        CffElectricFieldReal::CffEngine e_real_;
        CffElectricFieldImag::CffEngine e_imag_;
        CffMagneticFieldReal::CffEngine h_real_;
        CffMagneticFieldImag::CffEngine h_imag_;
    };
    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Poynting Vector"; }
};

// S.n on boundary elements, the fields read in the volume element beside the face.
class CffPoyntingVectorNormal : public ModelOutput<CffPoyntingVectorNormal, CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        // Holds a whole Poynting engine, and through it its own field, curl and reluctivity
        // engines.
        CffPoyntingVector::CffEngine poynting_;
        CffBoundaryNormal::CffEngine normal_;
    };
    using ModelOutput::ModelOutput;
    std::string_view getName() const override { return "Poynting Vector Normal"; }
    // S.n needs a face normal, so it has a meaning on boundary elements only; no other output here
    // overrides this flag.
    bool isInternalOnly() const override { return true; }
};

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell
