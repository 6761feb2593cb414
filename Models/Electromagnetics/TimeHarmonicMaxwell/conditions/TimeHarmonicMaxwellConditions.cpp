/*
 * Turns boundary conditions on E into terms of the complex weak form: a boundary mass with the
 * factor i omega / Z and, for driven boundaries, a load. Coefficients come as separate real and
 * imaginary engines. The frequency is read from the model when forms are registered, so they must
 * be registered again after it changes. The perfect electric conductor instead fixes tangential
 * degrees of freedom. The lumped port must be initialized before registration, because that step
 * rescales the incident field its load reads. A common base class keeps, saves and restores the
 * name and marker.
 */
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/ComplexGeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"

#include <mfem.hpp>

#include <array>
#include <cmath>
#include <complex>
#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeHarmonicMaxwell {

namespace {

using Complex = std::complex<double>;
using MatrixPtr = std::shared_ptr<mfem::MatrixCoefficient const>;
using BoundaryMass = Core::WeakForms::ComplexGeneralBilinearForm<Core::WeakForms::detail::VectorFEMassIntegratorFA>;
using BoundaryLoad = Core::WeakForms::ComplexGeneralLinearForm<Core::WeakForms::detail::VectorFEDomainLFIntegratorFA>;

// SI values, used only by SurfaceImpedanceCondition::Constant to turn relative material values
// into the absolute ones the engines expect.
constexpr double vacuumPermeability = 1.25663706212e-6;
constexpr double vacuumPermittivity = 8.8541878128e-12;

// Reduces a 3x3 tensor to one scalar, since the impedance formulas are isotropic: diag(2, 4, 6)
// gives 4. Off-diagonal entries are ignored, and an anisotropic material acts through its average.
double meanDiagonal(MatrixPtr const& tensor, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    // K wraps this stack buffer, so an evaluation at a quadrature point needs no heap allocation
    // for the matrix.
    double data[9];
    mfem::DenseMatrix K(data, 3, 3);
    // MFEM declares Eval non-const although the engines are held as pointers to const, hence the
    // cast.
    const_cast<mfem::MatrixCoefficient&>(*tensor).Eval(K, T, ip);
    return (K(0, 0) + K(1, 1) + K(2, 2)) * 0.3333333333333333;
}

// a = i omega / Z with Z = 1 / sqrt(nu (eps - i sigma / omega)).
Complex admittanceFactor(double omega, double nu, double eps, double sigma)
{
    // omega must be nonzero, as it divides sigma. In vacuum sqrt(nu eps) is 0.0026544, so Z is
    // 376.73 ohm and a is purely imaginary. With sigma > 0 the principal root has a negative
    // imaginary part, which the factor i turns into a positive real part of a: the loss.
    Complex const impedance = 1.0 / std::sqrt(nu * Complex(eps, -sigma / omega));
    return Complex(0.0, omega) / impedance;
}

// The model's three tensors at a point, on a face read in the volume element beside it.
struct MaterialTensors
{
    // Builds the three engines once; copies of this struct share them through the pointers.
    explicit MaterialTensors(TimeHarmonicMaxwellModel const& model)
        : nu(std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(model)),
          eps(std::make_shared<Common::CffComplexElectricPermittivity::CffEngine>(model)),
          sigma(std::make_shared<Common::CffComplexElectricConductivity::CffEngine>(model))
    {
    }
    Complex admittance(double omega, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return admittanceFactor(omega, meanDiagonal(nu, T, ip), meanDiagonal(eps, T, ip), meanDiagonal(sigma, T, ip));
    }
    MatrixPtr nu, eps, sigma;
};

// One half of the complex admittance as a real coefficient. The form takes real and imaginary
// coefficients separately, so two of these, differing only in the flag, describe one factor.
class MaterialAdmittancePart : public ScalarEngine<MaterialAdmittancePart>
{
  public:
    MaterialAdmittancePart(double omega, MaterialTensors tensors, bool imaginary)
        : omega_(omega), tensors_(std::move(tensors)), imaginary_(imaginary)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The complex value is computed in full for either part, because the square root mixes eps
        // and sigma.
        Complex const a = tensors_.admittance(omega_, T, ip);
        return imaginary_ ? a.imag() : a.real();
    }

  private:
    double omega_;
    MaterialTensors tensors_;
    bool imaginary_;
};

// The incident plane wave's boundary data a p n x (e x (n - k)).
class RobinBCoefficient : public VectorEngine<RobinBCoefficient>
{
  public:
    // Takes k and e by value because it normalizes them in place: only their directions count, and
    // the incident wave has unit amplitude.
    RobinBCoefficient(double omega, MaterialTensors tensors, FixedVector k, FixedVector e, FixedVector const& x0,
                      bool imaginary)
        : VectorEngine(3), omega_(omega), tensors_(std::move(tensors)), x0_(x0), imaginary_(imaginary)
    {
        // A zero vector is left as it is, which avoids a division by zero.
        if (double const kk = k * k; kk > 0.0) k /= std::sqrt(kk);
        double const along = k * e;
        // Removes the part of e along k, since a plane wave is transverse; k must already have
        // unit length for this. With k = (0, 0, 2) and e = (3, 0, 4), k becomes (0, 0, 1), the
        // part along it is 4, and e ends as (1, 0, 0).
        e.Add(-along, k);
        if (double const ee = e * e; ee > 0.0) e /= std::sqrt(ee);
        k_ = k;
        e_ = e;
    }

    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const nu = meanDiagonal(tensors_.nu, T, ip);
        double const eps = meanDiagonal(tensors_.eps, T, ip);
        double const sigma = meanDiagonal(tensors_.sigma, T, ip);
        Complex const permittivity(eps, -sigma / omega_);
        // omega sqrt(mu eps), as 1 / nu is mu. In vacuum at 1 GHz it is about 20.96 rad/m. With
        // losses its imaginary part is negative, so exp(-i k s) decays along the direction of
        // travel.
        Complex const wavenumber = omega_ * std::sqrt(permittivity / nu);
        double xData[3] = {0.0, 0.0, 0.0};
        mfem::Vector x(xData, 3);
        T.Transform(ip, x);
        // Signed distance of the point from the plane through x0 across k. The phase is zero on
        // that plane, so moving x0 along k shifts the phase of the wave and moving it across k
        // changes nothing.
        double s = 0.0;
        for (int i = 0; i < 3; ++i) s += k_(i) * (x(i) - x0_(i));
        // Uses the same admittance factor as the boundary mass, so the load and the mass describe
        // one and the same condition.
        Complex const q = admittanceFactor(omega_, nu, eps, sigma) * std::exp(Complex(0.0, -1.0) * wavenumber * s);
        double nData[3];
        mfem::Vector n(nData, 3);
        normal_.evaluate(n, T, ip);
        FixedVector d;
        // For a wave meeting the face head on, with n = (0, 0, 1), k = (0, 0, -1) and e = (1, 0,
        // 0), d is (0, 0, 2), e x d is (0, -2, 0) and n x that is (2, 0, 0): twice the incident
        // field. With k = n, d is zero and the load vanishes.
        for (int i = 0; i < 3; ++i) d(i) = n(i) - k_(i);
        FixedVector inner;
        cross(e_, d, inner);
        V.SetSize(3);
        FixedVector r;
        cross(n, inner, r);
        // The geometry r is real, so the choice of part touches only the scalar q.
        double const factor = imaginary_ ? q.imag() : q.real();
        for (int i = 0; i < 3; ++i) V(i) = factor * r(i);
    }

  private:
    // c is written entry by entry while a and b are still being read, so it must not be the same
    // vector as either input.
    static void cross(mfem::Vector const& a, mfem::Vector const& b, mfem::Vector& c)
    {
        c(0) = a(1) * b(2) - a(2) * b(1);
        c(1) = a(2) * b(0) - a(0) * b(2);
        c(2) = a(0) * b(1) - a(1) * b(0);
    }

    double omega_;
    MaterialTensors tensors_;
    FixedVector k_;
    FixedVector e_;
    FixedVector x0_;
    bool imaginary_;
    CffBoundaryNormal::CffEngine normal_;
};

// i omega / Z_s of a body given by its absolute mu, eps and sigma.
class SurfaceAdmittancePart : public ScalarEngine<SurfaceAdmittancePart>
{
  public:
    using EnginePtr = std::shared_ptr<mfem::Coefficient const>;
    SurfaceAdmittancePart(double omega, EnginePtr mu, EnginePtr eps, EnginePtr sigma, bool imaginary)
        : omega_(omega), mu_(std::move(mu)), eps_(std::move(eps)), sigma_(std::move(sigma)), imaginary_(imaginary)
    {
        // Checks the members, not the parameters, which have been moved from by now. The loop goes
        // over addresses so that no pointer is copied.
        for (auto const* operand : {&mu_, &eps_, &sigma_})
            vornel::detail::requirePresentReentrant(*operand, "SurfaceImpedanceCondition");
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        auto value = [&](EnginePtr const& engine) { return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip); };
        double const mu = value(mu_);
        double const eps = value(eps_);
        double const sigma = value(sigma_);
        // admittanceFactor expects the reluctivity, so the permeability is inverted here; mu must
        // therefore be nonzero.
        Complex const a = admittanceFactor(omega_, 1.0 / mu, eps, sigma);
        return imaginary_ ? a.imag() : a.real();
    }

  private:
    double omega_;
    EnginePtr mu_, eps_, sigma_;
    bool imaginary_;
};

// The tangential part n x (E x n) = E - (E.n) n of a constant field, times a factor.
// n x (E_inc x n): the part of the port's incident field along the face.
class TangentialVectorCoefficient : public VectorEngine<TangentialVectorCoefficient>
{
  public:
    explicit TangentialVectorCoefficient(FixedVector const& field) : VectorEngine(3), field_(field) {}
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double nData[3];
        mfem::Vector n(nData, 3);
        normal_.evaluate(n, T, ip);
        // With field (3, 0, 4) and n = (0, 0, 1), along is 4 and the result (3, 0, 0). The normal
        // enters twice, so its sign does not matter, but its length must be one.
        double const along = field_ * n;
        V.SetSize(3);
        for (int i = 0; i < 3; ++i) V(i) = field_(i) - along * n(i);
    }

  private:
    FixedVector field_;
    CffBoundaryNormal::CffEngine normal_;
};

// 1/2 |E_inc|^2 Y with Y the wave admittance of the material behind the port face, from the
// diagonal means of its tensors.
class PowerFlowCoefficient : public ScalarEngine<PowerFlowCoefficient>
{
  public:
    // Takes no conductivity: the power is that of a wave in a lossless material with these eps and
    // nu.
    PowerFlowCoefficient(double omega, MatrixPtr permittivity, MatrixPtr reluctivity, FixedVector const& field)
        : omega_(omega), permittivity_(std::move(permittivity)), reluctivity_(std::move(reluctivity)), field_(field)
    {
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double const eps = meanDiagonal(permittivity_, T, ip);
        double const nu = meanDiagonal(reluctivity_, T, ip);
        // s nu = sqrt(eps mu) / mu = sqrt(eps / mu), the wave admittance.
        double const s = std::sqrt(Complex(eps / nu, 0.0)).real();
        // omega cancels, leaving |E|^2 / 2 times the wave admittance. A field of 1 V/m in vacuum
        // gives 0.5 * 0.0026544 = 0.001327 W/m^2.
        return 0.5 * (field_ * field_) * (omega_ * s * nu / omega_);
    }

  private:
    double omega_;
    MatrixPtr permittivity_;
    MatrixPtr reluctivity_;
    FixedVector field_;
};

// The operation given to CffCompositeVector, which lets one tangential field engine serve both
// parts of the port's load with different factors.
struct ScaleVector
{
    double factor = 1.0;
    FixedVector operator()(FixedVector const& v) const { return FixedVector(factor * v(0), factor * v(1), factor * v(2)); }
};

// The one place where conditions add their tangential mass term a E.v on the marked faces; real
// and imag are the two parts of a.
void addBoundaryMass(WeakFormManagerComplex& manager, Marker const& marker, std::shared_ptr<mfem::Coefficient const> real,
                     std::shared_ptr<mfem::Coefficient const> imag)
{
    manager.addBilinearForm(marker, std::make_shared<BoundaryMass>(marker, std::move(real), std::move(imag)),
                            WeakFormManagerComplex::FormType::Bilinear);
}

// The model keeps the frequency in cycles per second while the formulas need radians per second: 1
// GHz becomes 6.283e9.
double angularFrequency(TimeHarmonicMaxwellModel const& model)
{
    return TimeHarmonicMaxwellModel::twoPi * model.getFrequency();
}

} // namespace

// Returns the pair in the order real, imaginary, which callers unpack by position. Both engines
// share one set of material tensors.
ScalarEnginePair makeBoundaryAdmittance(TimeHarmonicMaxwellModel const& model)
{
    double const omega = angularFrequency(model);
    MaterialTensors const tensors(model);
    return {std::make_shared<MaterialAdmittancePart>(omega, tensors, false),
            std::make_shared<MaterialAdmittancePart>(omega, tensors, true)};
}

TimeHarmonicMaxwellBoundaryCondition::TimeHarmonicMaxwellBoundaryCondition(std::string name, Marker const& marker)
    : name_(std::move(name)), marker_(marker)
{
}

TimeHarmonicMaxwellBoundaryCondition::TimeHarmonicMaxwellBoundaryCondition(Properties const& properties)
    : SerializableObject(properties)
{
    // The name and the key must match those written by save below.
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
}

// Derived classes that have data of their own call this first and then add their keys, so the name
// and marker are written in one place.
void TimeHarmonicMaxwellBoundaryCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
}

PerfectElectricConductorCondition::PerfectElectricConductorCondition(std::string name, Marker const& marker)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker)
{
}

PerfectElectricConductorCondition::PerfectElectricConductorCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(properties)
{
}

// Fixes tangential E to zero in two steps: it writes zero into the field on the marked faces, then
// returns the degrees of freedom to hold. Both are needed, because the solve works on an
// increment: a fixed increment keeps whatever value the field already has.
std::optional<mfem::Array<int>> PerfectElectricConductorCondition::setConstraint(GfVariableComplex& variable) const
{
    mfem::Array<int> const& attributes = marker_.getMarker();
    mfem::Array<int> dofs;
    // The array flags boundary attributes and is not a list of them; -1 selects all components of
    // the space.
    variable.getSpace().GetEssentialTrueDofs(attributes, dofs, -1);
    CffConstantVector::CffEngine zero(FixedVector::Null);
    auto& values = variable.getGridFunction();
    // Both parts of the phasor are set, as the returned degrees of freedom stand for the complex
    // unknown.
    projectBdrCoefficientTangent(values.real(), zero, attributes);
    projectBdrCoefficientTangent(values.imag(), zero, attributes);
    return dofs;
}

// Zero tangential H is the natural condition of the curl-curl weak form, so such a wall needs
// neither a boundary term nor fixed degrees of freedom.
PerfectMagneticConductorCondition::PerfectMagneticConductorCondition(std::string name, Marker const& marker)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker)
{
}

PerfectMagneticConductorCondition::PerfectMagneticConductorCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(properties)
{
}

AbsorbingBoundaryCondition::AbsorbingBoundaryCondition(std::string name, Marker const& marker)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker)
{
}

AbsorbingBoundaryCondition::AbsorbingBoundaryCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(properties)
{
}

// A first-order condition: the mass with the material's own i omega / Z absorbs a plane wave that
// leaves along the normal, while waves at a slant are partly reflected.
void AbsorbingBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                   TimeHarmonicMaxwellModel const& model) const
{
    auto [real, imag] = makeBoundaryAdmittance(model);
    addBoundaryMass(manager, marker_, std::move(real), std::move(imag));
}

RadiationBoundaryCondition::RadiationBoundaryCondition(std::string name, Marker const& marker,
                                                       FixedVector const& waveVector, FixedVector const& polarization,
                                                       FixedVector const& zeroPhasePoint)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker), wave_vector_(waveVector),
      polarization_(polarization), zero_phase_point_(zeroPhasePoint)
{
    // Runs in the body, when the three vectors have been stored, because admit reads the members.
    admit(false);
}

// Shared by both constructors, so direct and restored conditions pass through the same list of
// vectors; record tells which of the two it is. The labels here differ from the keys used by save.
void RadiationBoundaryCondition::admit(bool record) const
{
    Admission(Admits, std::format("RadiationBoundaryCondition '{}'", name_))
        .fromRecord(record)
        .vector("kuv", std::array{wave_vector_(0), wave_vector_(1), wave_vector_(2)})
        .vector("euv", std::array{polarization_(0), polarization_(1), polarization_(2)})
        .vector("zero_phase_point", std::array{zero_phase_point_(0), zero_phase_point_(1), zero_phase_point_(2)});
}

RadiationBoundaryCondition::RadiationBoundaryCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(properties)
{
    properties.load(wave_vector_, "Wavevector");
    properties.load(polarization_, "PolarizationVector");
    properties.load(zero_phase_point_, "ZeroPhasePoint");
    admit(true);
}

// The absorbing mass lets outgoing waves through, and the load brings in the incident plane wave.
// Dropping the load would leave exactly the AbsorbingBoundaryCondition.
void RadiationBoundaryCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                   TimeHarmonicMaxwellModel const& model) const
{
    auto [real, imag] = makeBoundaryAdmittance(model);
    addBoundaryMass(manager, marker_, std::move(real), std::move(imag));
    double const omega = angularFrequency(model);
    MaterialTensors const tensors(model);
    // The two load engines get identical arguments apart from the flag; a difference in any other
    // argument would mix the parts of two different waves.
    auto dataReal = std::make_shared<RobinBCoefficient>(omega, tensors, wave_vector_, polarization_, zero_phase_point_,
                                                        false);
    auto dataImag = std::make_shared<RobinBCoefficient>(omega, tensors, wave_vector_, polarization_, zero_phase_point_,
                                                        true);
    manager.addLinearForm(marker_, std::make_shared<BoundaryLoad>(marker_, std::move(dataReal), std::move(dataImag)));
}

void RadiationBoundaryCondition::save(Properties& properties) const
{
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    properties.save("Wavevector", wave_vector_);
    properties.save("PolarizationVector", polarization_);
    properties.save("ZeroPhasePoint", zero_phase_point_);
}

SurfaceImpedanceCondition::SurfaceImpedanceCondition(std::string name, Marker const& marker,
                                                     std::shared_ptr<CffScalarVariableTrait> magneticPermeability,
                                                     std::shared_ptr<CffScalarVariableTrait> electricPermittivity,
                                                     std::shared_ptr<CffScalarVariableTrait> electricConductivity)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker), permeability_(std::move(magneticPermeability)),
      permittivity_(std::move(electricPermittivity)), conductivity_(std::move(electricConductivity))
{
    // The functions are dereferenced without a test when forms are registered, so a missing one is
    // refused at construction.
    requireFunctions();
}

SurfaceImpedanceCondition::SurfaceImpedanceCondition(Properties const& properties)
    : TimeHarmonicMaxwellBoundaryCondition(properties)
{
    Serialization::restore(properties, permeability_, "MagneticPermeability");
    Serialization::restore(properties, permittivity_, "ElectricPermittivity");
    Serialization::restore(properties, conductivity_, "ElectricConductivity");
    requireFunctions();
}

// The permeability and permittivity are relative and the conductivity is absolute, in S/m. A
// relative permeability of 2 is stored as 2.51327e-6 H/m.
std::shared_ptr<SurfaceImpedanceCondition> SurfaceImpedanceCondition::Constant(std::string name, Marker const& marker,
                                                                               double relativePermeability,
                                                                               double relativePermittivity,
                                                                               double conductivity)
{
    return std::make_shared<SurfaceImpedanceCondition>(
        std::move(name), marker, std::make_shared<CffConstantScalar>(relativePermeability * vacuumPermeability),
        std::make_shared<CffConstantScalar>(relativePermittivity * vacuumPermittivity),
        std::make_shared<CffConstantScalar>(conductivity));
}

void SurfaceImpedanceCondition::requireFunctions() const
{
    // Names the condition and the missing function in the error; the first one found missing stops
    // the check.
    auto require = [&](auto const& function, std::string_view what) {
        if (!function)
            throw ApplicationException("SurfaceImpedanceCondition '{}': the {} function is missing.", name_, what);
    };
    require(permeability_, "magnetic permeability");
    require(permittivity_, "electric permittivity");
    require(conductivity_, "electric conductivity");
}

// The body behind the face is not meshed but replaced by its surface impedance, computed from the
// three functions of this condition and not from the materials of the model.
void SurfaceImpedanceCondition::registerWeakForms(WeakFormManagerComplex& manager,
                                                  TimeHarmonicMaxwellModel const& model) const
{
    double const omega = angularFrequency(model);
    auto part = [&](bool imaginary) {
        return std::make_shared<SurfaceAdmittancePart>(omega, permeability_->getEngine(), permittivity_->getEngine(),
                                                       conductivity_->getEngine(), imaginary);
    };
    addBoundaryMass(manager, marker_, part(false), part(true));
}

void SurfaceImpedanceCondition::save(Properties& properties) const
{
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    // A function need not be serializable, so that is tested at run time; one that is not is
    // written as null, and the key is present in either case.
    auto saveFunction = [&](auto const& function, std::string_view key) {
        if (auto const* saveable = dynamic_cast<SerializationTrait const*>(function.get()))
            properties.save(key, *saveable);
        else
            properties.save(key, nlohmann::json(nullptr));
    };
    saveFunction(permeability_, "MagneticPermeability");
    saveFunction(permittivity_, "ElectricPermittivity");
    saveFunction(conductivity_, "ElectricConductivity");
}

LumpedPortCondition::LumpedPortCondition(std::string name, Marker const& marker, double surfaceImpedance,
                                         FixedVector const& incidentElectricField)
    : TimeHarmonicMaxwellBoundaryCondition(std::move(name), marker), surface_impedance_(surfaceImpedance),
      incident_(incidentElectricField)
{
    // Uses name_, because the parameter has already been moved into the base class.
    Admission(Admits, std::format("LumpedPortCondition '{}'", name_))
        .number("surface_impedance", surfaceImpedance)
        .vector("incident_electric_field_vector", std::array{incident_(0), incident_(1), incident_(2)});
}

LumpedPortCondition::LumpedPortCondition(Properties const& properties) : TimeHarmonicMaxwellBoundaryCondition(properties)
{
    properties.load(surface_impedance_, "surface_impedance");
    properties.load(incident_, "incident_electric_field_vector");
    Admission(Admits, std::format("LumpedPortCondition '{}'", name_))
        .fromRecord()
        .vector("incident_electric_field_vector", std::array{incident_(0), incident_(1), incident_(2)});
}

// Scales the incident field so that the port carries unit power. It integrates the power flow over
// the marked faces and divides the field by the square root of the result, so the given vector
// sets the direction and not the strength. This changes the member that registerWeakForms reads
// and save writes.
void LumpedPortCondition::initialize(TimeHarmonicMaxwellModel const& model)
{
    mfem::ParFiniteElementSpace& space = model.getFeSpace();
    mfem::ParMesh& mesh = *space.GetParMesh();
    // On a port face the admittance is that of the material of the volume element beside it.
    PowerFlowCoefficient const flow(angularFrequency(model),
                                    std::make_shared<Common::CffComplexElectricPermittivity::CffEngine>(model),
                                    std::make_shared<Common::CffComplexMagneticReluctivity::CffEngine>(model), incident_);
    double power = 0.0;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        // Only the faces of this process are visited, and those outside the port are skipped.
        if (!marker_.contains(mesh.GetBdrAttribute(be))) continue;
        mfem::ElementTransformation& T = *mesh.GetBdrElementTransformation(be);
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(T.GetGeometryType(), space.GetBE(be)->GetOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            mfem::IntegrationPoint const& ip = rule.IntPoint(q);
            // Must come before Weight(), which gives the surface measure at the transformation's
            // current point.
            T.SetIntPoint(&ip);
            power += flow.evaluate(T, ip) * ip.weight * T.Weight();
        }
    }
    // The faces of a port may be spread over several processes, so the sum is taken over all of
    // them. A port without faces gives 0 and is refused; the negated comparison below also catches
    // NaN, for which any comparison is false.
    Parallel::AllReduce(&power, 1);
    // The same answer on every process, so all of them fail together.
    if (!(power > 0.0) || !std::isfinite(power))
        throw ApplicationException("LumpedPortCondition '{}': non-positive port power.", name_);
    // Power grows with the square of the field: a power of 4 gives the factor 0.5 and a new power
    // of 1. A repeated call with the same materials therefore leaves the field as it is, up to
    // rounding.
    incident_ *= 1.0 / std::sqrt(power);
}

// The mass i omega / Z_s and the load 2 i omega / Z_s times tangential E_inc make a matched port
// driven by E_inc. Unlike in the other impedance conditions, Z_s is a given number and must be
// nonzero.
void LumpedPortCondition::registerWeakForms(WeakFormManagerComplex& manager, TimeHarmonicMaxwellModel const& model) const
{
    double const omega = angularFrequency(model);
    addBoundaryMass(manager, marker_, std::make_shared<CffConstantScalar::CffEngine>(0.0 * omega / surface_impedance_),
                    std::make_shared<CffConstantScalar::CffEngine>(omega / surface_impedance_));
    // Purely imaginary for a real Z_s. At 1 GHz with Z_s = 377 the mass factor is 1.667e7 and this
    // load factor is twice that, 3.333e7.
    Complex const c(0.0 * omega * 1.0 / surface_impedance_, 2.0 * omega / surface_impedance_);
    using VectorPtr = std::shared_ptr<mfem::VectorCoefficient const>;
    using Scaled = CffCompositeVector::CffEngine<ScaleVector, VectorPtr>;
    // Takes a copy of the field as it is now, so a later rescaling reaches the load only when
    // forms are registered again.
    VectorPtr const tangential = std::make_shared<TangentialVectorCoefficient>(incident_);
    manager.addLinearForm(marker_, std::make_shared<BoundaryLoad>(marker_,
                                                                  std::make_shared<Scaled>(ScaleVector{c.real()}, tangential),
                                                                  std::make_shared<Scaled>(ScaleVector{c.imag()}, tangential)));
}

void LumpedPortCondition::save(Properties& properties) const
{
    TimeHarmonicMaxwellBoundaryCondition::save(properties);
    // The field is written in its present state, which after initialize is the one scaled to unit
    // power.
    properties.save("surface_impedance", surface_impedance_);
    properties.save("incident_electric_field_vector", incident_);
}

} // namespace vornel::Electromagnetics::TimeHarmonicMaxwell

// Registered at global scope, hence the full names. The six concrete conditions are listed, each
// with a constructor from Properties; their common base class is not.
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::PerfectElectricConductorCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::PerfectMagneticConductorCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::AbsorbingBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::RadiationBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::SurfaceImpedanceCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeHarmonicMaxwell::LumpedPortCondition)
