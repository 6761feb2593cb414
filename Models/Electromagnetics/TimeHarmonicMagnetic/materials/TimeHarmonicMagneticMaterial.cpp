/*
 * Assembles a region's share of the complex vector-potential system from a permeability method and
 * a conductivity method. The reluctivity feeds both the curl-curl term and a small regularization
 * mass, while the conductivity, zeroed in suppressed cells and multiplied by the angular
 * frequency, forms the imaginary eddy-current mass. The coefficients are evaluated point by point,
 * so a field-dependent reluctivity also changes the regularization. Either method may be absent
 * after restoring: validate() reports that, and the getters for the tensors throw.
 */
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"

#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

// sigma, except in the elements whose eddy currents a coil has switched off.
class CffEddyConductivityMatrix : public MatrixEngine<CffEddyConductivityMatrix>
{
  public:
    CffEddyConductivityMatrix(Common::VarEddyCurrentSuppression suppression,
                              std::shared_ptr<mfem::MatrixCoefficient const> conductivity)
        : MatrixEngine(3, 3), suppression_(std::move(suppression)), conductivity_(std::move(conductivity))
    {
        // The check reads the member, because the parameter has already been moved from.
        vornel::detail::requirePresentReentrant(conductivity_, "CffEddyConductivityMatrix");
    }

    void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The flag belongs to the cell, so the points of one cell are either all suppressed or all
        // conducting.
        if (static_cast<int>(valueOnCell(suppression_, T)) == 1)
        {
            // The conductivity is not evaluated on this path, so the matrix has to be sized and
            // cleared here.
            K.SetSize(3, 3);
            K = 0.0;
            return;
        }
        // The coefficient is held as const while MFEM declares Eval non-const, hence the cast.
        const_cast<mfem::MatrixCoefficient&>(*conductivity_).Eval(K, T, ip);
    }

  private:
    Common::VarEddyCurrentSuppression suppression_;
    std::shared_ptr<mfem::MatrixCoefficient const> conductivity_;
};

// r nu_mean with r = max(factor, floor / h^2), h the cell's size where the point lies
// (|det J|^(1/d)): a fixed r in 1/m^2 weighs less against curl-curl the finer the cells.
class CffRegularization : public ScalarEngine<CffRegularization>
{
  public:
    explicit CffRegularization(std::shared_ptr<mfem::MatrixCoefficient const> reluctivity)
        : reluctivity_(std::move(reluctivity))
    {
        vornel::detail::requirePresentReentrant(reluctivity_, "CffRegularization");
    }

    // The floor takes over when h^2 drops below 1e-10 / 1e-6 = 1e-4, that is for cells finer than
    // 1 cm. A 3D cell of h = 1 mm has weight 1e-9 and h^2 = 1e-6, so r = 1e-4; at h = 10 cm the
    // floor gives 1e-8 and r stays at 1e-6.
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Asked at every point of every cell's regularization: no allocation per call.
        thread_local mfem::DenseMatrix nu;
        nu.SetSize(3, 3);
        const_cast<mfem::MatrixCoefficient&>(*reluctivity_).Eval(nu, T, ip);
        // A third of the trace, so an anisotropic tensor contributes one scalar and off-diagonal
        // entries have no influence.
        double const mean = (nu(0, 0) + nu(1, 1) + nu(2, 2)) / 3.0;
        // The cell weight is taken from the transformation's current point, so that point must be
        // set to ip first.
        T.SetIntPoint(&ip);
        double const weight = std::abs(Core::WeakForms::detail::cellWeight(T));
        int const dimension = T.GetDimension();
        // The cell's points share its weight: the power is taken again only for another one.
        thread_local double lastWeight = -1.0, lastSquared = 0.0;
        thread_local int lastDimension = 0;
        if (weight != lastWeight || dimension != lastDimension)
        {
            lastWeight = weight;
            lastDimension = dimension;
            // The weight scales as h^d, so the power 2/d gives h^2: 1e-9 in 3D and 1e-6 in 2D both
            // yield 1e-6.
            lastSquared = std::pow(weight, 2.0 / dimension);
        }
        double const squared = lastSquared;
        double r = TimeHarmonicMagneticGeneralMaterial::regularizationFactor;
        // A degenerate cell of zero weight would divide by zero, so it keeps the plain factor.
        if (squared > 0.0) r = std::max(r, TimeHarmonicMagneticGeneralMaterial::regularizationFloor / squared);
        return r * mean;
    }

  private:
    std::shared_ptr<mfem::MatrixCoefficient const> reluctivity_;
};

} // namespace

// Missing methods are accepted here without a complaint; they come to light in validate() or when
// a tensor is requested.
TimeHarmonicMagneticGeneralMaterial::TimeHarmonicMagneticGeneralMaterial(
    std::string const& name, Marker const& marker, std::shared_ptr<ComplexMagneticPermeabilityPropertyTrait> permeability,
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity, bool hasEddyCurrents)
    : name_(name), marker_(marker), permeability_(std::move(permeability)), conductivity_(std::move(conductivity)),
      has_eddy_currents_(hasEddyCurrents)
{
}

// Reads the keys that save() writes. A method saved as null leaves its pointer empty, which
// validate() then reports.
TimeHarmonicMagneticGeneralMaterial::TimeHarmonicMagneticGeneralMaterial(Properties const& properties)
    : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    properties.load(has_eddy_currents_, "HasEddyCurrents");
    Serialization::restore(properties, permeability_, "MagneticPermeabilityProperty");
    Serialization::restore(properties, conductivity_, "ElectricConductivityProperty");
}

mfem::Array<int> const& TimeHarmonicMagneticGeneralMaterial::getAttributes() const
{
    return marker_.getAssociatedAttributes();
}

std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMagneticGeneralMaterial::getReluctivity() const
{
    if (!permeability_)
        throw std::runtime_error(
            std::format("TimeHarmonicMagneticGeneralMaterial '{}': no magnetic permeability method is set.", name_));
    return permeability_->getMethod();
}

// Called by registerWeakForms() after its early return, so a missing conductivity does not stop a
// region without eddy currents from registering its forms.
std::shared_ptr<mfem::MatrixCoefficient const> TimeHarmonicMagneticGeneralMaterial::getConductivity() const
{
    if (!conductivity_)
        throw std::runtime_error(
            std::format("TimeHarmonicMagneticGeneralMaterial '{}': no electric conductivity method is set.", name_));
    return conductivity_->getMethod();
}

// Answers false when no permeability is set instead of throwing, so it can be asked before
// validation.
bool TimeHarmonicMagneticGeneralMaterial::hasFieldDependentReluctivity() const
{
    return permeability_ && permeability_->isFieldDependent();
}

// Empty for a constant reluctivity or a missing method, so callers must test the pointer before
// using it.
std::shared_ptr<mfem::Coefficient const> TimeHarmonicMagneticGeneralMaterial::getReluctivityNewtonFactor() const
{
    return permeability_ && permeability_->isFieldDependent() ? permeability_->getNewtonFactor() : nullptr;
}

std::shared_ptr<mfem::Coefficient const> TimeHarmonicMagneticGeneralMaterial::getRegularization() const
{
    return std::make_shared<CffRegularization>(getReluctivity());
}

// Adds the curl-curl and regularization forms in any case and the eddy-current form on demand. In
// the complex forms the first coefficient is the real part and the second the imaginary part.
void TimeHarmonicMagneticGeneralMaterial::registerWeakForms(TimeHarmonicMagneticModel const& model,
                                                            WeakFormManagerComplex& manager,
                                                            bool skipEddyCurrents) const
{
    using Core::WeakForms::ComplexGeneralBilinearForm;
    using Core::WeakForms::detail::CurlCurlIntegratorFA;
    using Core::WeakForms::detail::VectorFEMassIntegratorFA;
    using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;
    using Type = WeakFormManagerComplex::FormType;

    // A part left empty is a zero part with no integrator: a zero coefficient would still have
    // every cell's element matrix computed and scanned, the curl-curl's and the regularization's
    // over the whole mesh, for nothing to add.
    MatrixPtr const zero;
    manager.addBilinearForm(marker_,
                            std::make_shared<ComplexGeneralBilinearForm<CurlCurlIntegratorFA>>(
                                marker_, getReluctivity(), zero),
                            Type::Bilinear);

    // The regularization is a scalar, while the vector mass form is given a matrix coefficient, so
    // the scalar is wrapped as one.
    MatrixPtr regularization = std::make_shared<CffMatrixFromScalar::CffEngine>(getRegularization(), false);
    manager.addBilinearForm(marker_,
                            std::make_shared<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
                                marker_, std::move(regularization), zero),
                            Type::Bilinear);

    // Either switch is enough to drop the term: the caller's request or the material's own
    // setting.
    if (skipEddyCurrents || !has_eddy_currents_) return;
    // omega = 2 pi f, about 314.16 rad/s at 50 Hz. The number is fixed at registration, so another
    // frequency needs the forms registered again.
    double const omega = 6.283185307179586 * model.getFrequency();
    auto suppression =
        MeshFieldManager::get<Common::VarEddyCurrentSuppression>(model.getFeSpace().GetParMesh());
    MatrixPtr const eddy = std::make_shared<CffEddyConductivityMatrix>(std::move(suppression), getConductivity());
    // The real part is left empty and omega sigma goes into the imaginary slot, which yields i
    // omega sigma A.
    manager.addBilinearForm(marker_,
                            std::make_shared<ComplexGeneralBilinearForm<VectorFEMassIntegratorFA>>(
                                marker_, zero, std::make_shared<CffMatrixScalarMultiply::CffEngine>(eddy, omega)),
                            Type::Bilinear);
}

// Collects both errors in one pass instead of stopping at the first, and asks for a conductivity
// even when eddy currents are off.
Validation TimeHarmonicMagneticGeneralMaterial::validate(ValidationContext const&) const
{
    Validation result;
    if (!permeability_)
        result.addError(std::format("Material '{}' of the time-harmonic magnetic model has no magnetic permeability "
                                    "method.",
                                    name_));
    if (!conductivity_)
        result.addError(std::format("Material '{}' of the time-harmonic magnetic model has no electric conductivity "
                                    "method.",
                                    name_));
    return result;
}

// Does nothing, because the constructor from properties has already restored the members.
void TimeHarmonicMagneticGeneralMaterial::load(Properties const&) {}

// An absent method is written as an explicit null, so its key is present in the record and the gap
// survives a save and restore.
void TimeHarmonicMagneticGeneralMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    if (permeability_)
        properties.save("MagneticPermeabilityProperty", *permeability_);
    else
        properties.save("MagneticPermeabilityProperty", nlohmann::json(nullptr));
    if (conductivity_)
        properties.save("ElectricConductivityProperty", *conductivity_);
    else
        properties.save("ElectricConductivityProperty", nlohmann::json(nullptr));
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("HasEddyCurrents", has_eddy_currents_);
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticGeneralMaterial)
