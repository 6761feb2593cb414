/*
 * Gives the laminated stack its frequency-domain form, where a time derivative becomes a factor i
 * omega. The real reluctivity is the homogenised tensor, and the eddy currents inside the sheets
 * enter as its imaginary part. registerWeakForms assembles these into complex forms, while two
 * getters offer the matching field and loss to the outputs. The same quantity, omega sigma d^2/(12
 * F), underlies matrix, field and loss, so a change to one must be carried to the others. omega is
 * fixed when an engine is built.
 */
#include "Models/Electromagnetics/Modules/Lamination/TimeHarmonicMagneticLaminationMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Modules/Lamination/LaminateTensors.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

constexpr std::string_view kOwner = "TimeHarmonicMagneticLaminationMaterial";
// Turns the model's frequency into omega: 50 Hz becomes about 314.16 rad/s.
constexpr double kTwoPi = 6.283185307179586;

using ScalarPtr = std::shared_ptr<mfem::Coefficient const>;

double valueAt(ScalarPtr const& engine, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip);
}

// The imaginary reluctivity that stands for the in-sheet eddy currents. k carries omega / 12 and
// sigma is already over F, so each diagonal entry is omega sigma d^2/(12 F), the same w that
// CffLaminationHContribution applies to B.
class CffLaminationReluctivityImagAugmentation
{
  public:
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        CffEngine(ScalarPtr sigma, ScalarPtr thickness, double k)
            : MatrixEngine(3, 3), sigma_(std::move(sigma)), thickness_(std::move(thickness)), k_(k)
        {
        }
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            K.SetSize(3, 3);
            K = 0.0;
            double const sigma = valueAt(sigma_, T, ip);
            double const d = valueAt(thickness_, T, ip);
            // One value on the whole diagonal: the correction is isotropic and ignores the
            // stacking direction. With sigma 2e6 S/m, d 5e-4 m and 50 Hz, k is about 26.18 and the
            // entry about 13.09 m/H.
            K(0, 0) = K(1, 1) = K(2, 2) = d * (d * (sigma * k_));
        }

      private:
        ScalarPtr sigma_;
        ScalarPtr thickness_;
        double k_;
    };
};

// i w B with w = omega sigma d^2/(12 F) (sigma here already over F): the field of the in-sheet eddy currents.
class CffLaminationHContribution
{
  public:
    class CffEngine : public ComplexVectorEngine<CffEngine>
    {
      public:
        CffEngine(ScalarPtr sigma, ScalarPtr thickness, TimeHarmonicMagneticModel const& model, double omega)
            : ComplexVectorEngine(3), sigma_(std::move(sigma)), thickness_(std::move(thickness)), flux_(model),
              omega_(omega)
        {
        }
        void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const sigma = valueAt(sigma_, T, ip);
            double const d = valueAt(thickness_, T, ip);
            ComplexVector B;
            const_cast<CffMagneticFluxDensity::CffEngine&>(flux_).Eval(B, T, ip);
            double const w = d * (d * (sigma * omega_)) / 12.0;
            V.SetSize(3);
            // Multiplying by i turns a + ib into -b + ia, so the real part takes -w times the
            // imaginary part of B and the imaginary part takes w times the real one. With w =
            // 13.09 and B = 1 T real, the field is 13.09i A/m, a quarter period ahead of B.
            for (int j = 0; j < 3; ++j) V(j) = {-w * B(j).imag(), w * B(j).real()};
        }

      private:
        ScalarPtr sigma_;
        ScalarPtr thickness_;
        CffMagneticFluxDensity::CffEngine flux_;
        double omega_;
    };
};

// sigma d^2 omega^2 |B|^2/(24 F) (sigma here already over F): the period average of the in-sheet loss for amplitude phasors.
class CffLaminationOhmicHeatingContribution
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        // Folds omega^2 / 24 into k: 1/12 from the sheet formula and 1/2 from averaging a squared
        // sinusoid over a period. At 50 Hz k is about 4112.
        CffEngine(ScalarPtr sigma, ScalarPtr thickness, TimeHarmonicMagneticModel const& model, double omega)
            : sigma_(std::move(sigma)), thickness_(std::move(thickness)), flux_(model),
              k_(omega * (omega * 0.5) / 12.0)
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double const sigma = valueAt(sigma_, T, ip);
            double const d = valueAt(thickness_, T, ip);
            ComplexVector B;
            const_cast<CffMagneticFluxDensity::CffEngine&>(flux_).Eval(B, T, ip);
            double squared = 0.0;
            // std::norm is the squared modulus, not the modulus: 3 + 4i adds 25. Real and
            // imaginary parts both count, so the loss does not depend on the phase of B.
            for (int j = 0; j < B.Size(); ++j) squared += std::norm(B(j));
            // For sigma 2e6 S/m, d 5e-4 m, 50 Hz and |B| = 1 T this is 0.5 * 4112, about 2056
            // W/m^3. The amplitude enters squared, so RMS phasors would need twice the factor.
            return squared * d * (d * (sigma * k_));
        }

      private:
        ScalarPtr sigma_;
        ScalarPtr thickness_;
        CffMagneticFluxDensity::CffEngine flux_;
        double k_;
    };
};

} // namespace

// The braced list must keep the member order of LaminationInputs, since the scalar inputs share
// one type and a swap would go unnoticed by the compiler.
TimeHarmonicMagneticLaminationMaterial::TimeHarmonicMagneticLaminationMaterial(
    std::string const& name, Marker const& marker, std::shared_ptr<CffScalarVariableInputTrait> sheetPermeability,
    std::shared_ptr<CffScalarVariableInputTrait> sheetConductivity,
    std::shared_ptr<CffVectorVariableInputTrait> stackingDirection,
    std::shared_ptr<CffScalarVariableInputTrait> stackingFactor,
    std::shared_ptr<CffScalarVariableInputTrait> laminationThickness, bool hasEddyCurrents,
    bool withHomogenizationCorrection)
    : LaminationMaterialBase(kOwner, name, marker,
                             {std::move(sheetPermeability), std::move(sheetConductivity), std::move(stackingDirection),
                              std::move(stackingFactor), std::move(laminationThickness)},
                             hasEddyCurrents, withHomogenizationCorrection)
{
}

// The base constructor reads the inputs and switches back from the record, under the same keys as
// the time-domain material.
TimeHarmonicMagneticLaminationMaterial::TimeHarmonicMagneticLaminationMaterial(Properties const& properties)
    : SerializableObject(properties), LaminationMaterialBase(kOwner, properties)
{
}

void TimeHarmonicMagneticLaminationMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    saveMaterial(properties);
}

mfem::Array<int> const& TimeHarmonicMagneticLaminationMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

// Uses the time-domain tensor engine, so both materials share one homogenisation. A change to that
// engine affects both.
std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMagneticLaminationMaterial::buildReluctivityReal() const
{
    auto mu = getSheetPermeability();
    auto F = getStackingFactor();
    auto n = getStackingDirection();
    return std::make_shared<TimeDomainMagnetic::CffLaminateMagneticReluctivity::CffEngine>(mu, F, n);
}

std::shared_ptr<mfem::MatrixCoefficient const>
TimeHarmonicMagneticLaminationMaterial::buildReluctivityImagAugmentation(double omega) const
{
    auto sigma = getInSheetConductivity();
    auto d = getLaminationThickness();
    // The division by 12 is done here once; the engine then only multiplies by sigma d^2. It must
    // not be repeated there.
    return std::make_shared<CffLaminationReluctivityImagAugmentation::CffEngine>(sigma, d, omega / 12.0);
}

std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMagneticLaminationMaterial::getConductivity() const
{
    // The sheet value without the division by F, because the tensor engine receives F separately.
    // The factor omega is left out and is applied when the form is registered.
    auto sigma = getSheetConductivity();
    auto F = getStackingFactor();
    auto n = getStackingDirection();
    return std::make_shared<TimeDomainMagnetic::CffLaminateElectricConductivity::CffEngine>(sigma, F, n);
}

std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMagneticLaminationMaterial::getRegularization() const
{
    // Scales the whole tensor, so the regularisation keeps its anisotropy, where the time-domain
    // material uses a scalar mean.
    return std::make_shared<CffMatrixScalarMultiply::CffEngine>(getReluctivity(), 1e-05);
}

std::shared_ptr<ComplexVectorCoefficient const>
TimeHarmonicMagneticLaminationMaterial::getMagneticFieldContribution(TimeHarmonicMagneticModel const& model) const
{
    // Null, not a zero field, when either switch is off. The frequency is read on this call, so a
    // later change needs a new coefficient.
    if (!correctionActive()) return nullptr;
    auto sigma = getInSheetConductivity();
    auto d = getLaminationThickness();
    return std::make_shared<CffLaminationHContribution::CffEngine>(sigma, d, model, kTwoPi * model.getFrequency());
}

std::shared_ptr<mfem::Coefficient const>
TimeHarmonicMagneticLaminationMaterial::getOhmicHeatingContribution(TimeHarmonicMagneticModel const& model) const
{
    // Follows the condition of the field contribution, so the outputs get both or neither.
    if (!correctionActive()) return nullptr;
    auto sigma = getInSheetConductivity();
    auto d = getLaminationThickness();
    return std::make_shared<CffLaminationOhmicHeatingContribution::CffEngine>(sigma, d, model,
                                                                              kTwoPi * model.getFrequency());
}

// Adds up to three complex forms, each given as a real and an imaginary coefficient. The curl-curl
// and regularisation forms are always added; the eddy form follows only if it is wanted.
void TimeHarmonicMagneticLaminationMaterial::registerWeakForms(TimeHarmonicMagneticModel const& model,
                                                               WeakFormManagerComplex& manager,
                                                               bool skipEddyCurrents) const
{
    using Core::WeakForms::ComplexGeneralBilinearForm;
    using Core::WeakForms::detail::CurlCurlIntegratorFA;
    using Core::WeakForms::detail::VectorFEMassIntegratorFA;
    using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;
    using Type = WeakFormManagerComplex::FormType;

    double const omega = model.getFrequency() * kTwoPi;
    MatrixPtr const zero = std::make_shared<CffConstantMatrix::CffEngine>(FixedMatrix::Null);
    MatrixPtr const nu = getReluctivity();
    // Skipping eddy currents also drops the in-sheet correction, as both stem from induced
    // currents. A zero matrix then fills the imaginary slot.
    MatrixPtr const imaginary =
        (skipEddyCurrents || !correctionActive()) ? zero : buildReluctivityImagAugmentation(omega);
    manager.addBilinearForm(
        marker_, std::make_shared<ComplexGeneralBilinearForm<CurlCurlIntegratorFA>>(marker_, nu, imaginary),
        Type::Bilinear);
    // Purely real and small: it fixes the gradient part of the potential, which the curl-curl form
    // cannot see, without adding loss.
    manager.addBilinearForm(
        marker_, std::make_shared<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(marker_, getRegularization(), zero),
        Type::Bilinear);
    // Has to come after the two forms above, which a stack without eddy currents needs as well.
    if (skipEddyCurrents || !has_eddy_currents_) return;
    // The term i omega sigma: the real slot is zero and the imaginary one holds the conductivity
    // tensor times omega.
    manager.addBilinearForm(marker_,
                            std::make_shared<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
                                marker_, zero, std::make_shared<CffMatrixScalarMultiply::CffEngine>(getConductivity(), omega)),
                            Type::Bilinear);
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

// Outside the namespace, so the class is named in full.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticLaminationMaterial)
