#pragma once
// What a model hands to a form manager: named forms on a marker, each wrapping one
// integrator, the settings that select how a manager assembles, and the plain records
// with which a form asks the fast backend to assemble it instead of the library.
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Weakforms/NumberType.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

enum class AssemblyType : std::uint8_t
{
    Legacy = 0,
    Partial = 1,
    Full = 2,
};

enum class MatrixType : std::uint8_t
{
    Undefined = 0,
    SymmetricPositiveDefinite = 1,
    SymmetricIndefinite = 2,
    General = 3,
};

// "Symmetric Positive Definite", "Symmetric Indefinite", "General"; "Undefined" for the rest.
std::string_view to_string(MatrixType type);

// The library's assembly level for a setting: PARTIAL, FULL, and LEGACY for every other value.
int assemblyLevelOf(AssemblyType type);

// Receives the matrices a marked integrator computes while a form manager assembles its
// main form: an element or boundary-element matrix (the transformation says which) or a
// face matrix, exactly as the integrator returned it to the library.
class ElementMatrixTapTrait
{
  public:
    virtual ~ElementMatrixTapTrait() = default;
    virtual void element(mfem::ElementTransformation& T, mfem::DenseMatrix const& matrix) = 0;
    virtual void face(mfem::FaceElementTransformations& T, mfem::DenseMatrix const& matrix) = 0;
};

// The marks an integrator carries for the two solution channels of a main bilinear form:
// during one assembly, a marked integrator's contribution applied to the attached
// current (Newton residual) or old (auxiliary source) solution is collected separately.
// An integrator that reports its matrices to an attached tap lets the manager form those
// products from the one assembly of the main form; any other is assembled again on its own.
class SolutionChannelMarks
{
  public:
    virtual ~SolutionChannelMarks() = default;
    bool newtonResidualMark() const { return newton_residual_mark_; }
    bool auxSourceMark() const { return aux_source_mark_; }
    void setNewtonResidualMark(bool on) { newton_residual_mark_ = on; }
    void setAuxSourceMark(bool on) { aux_source_mark_ = on; }

    virtual bool reportsMatrices() const { return false; }
    void setMatrixTap(ElementMatrixTapTrait* tap) { tap_ = tap; }
    ElementMatrixTapTrait* matrixTap() const { return tap_; }

  private:
    bool newton_residual_mark_ = false;
    bool aux_source_mark_ = false;
    ElementMatrixTapTrait* tap_ = nullptr;
};

class WeakForm : public MarkerTrait, public NameTrait
{
  public:
    explicit WeakForm(Marker marker, bool is_face = false) : marker_(std::move(marker)), is_face_(is_face) {}
    ~WeakForm() override = default;

    Marker const& getMarker() const override { return marker_; }
    std::string_view getName() const override { return "No name yet"; }
    // Interior faces on a volume marker, boundary faces on a boundary marker.
    bool isFace() const { return is_face_; }
    // Set by the form manager that took the form (its integrators, or the form itself for
    // another assembly path): a form is registered once.
    bool isRegistered() const { return registered_; }
    void markRegistered() { registered_ = true; }

  protected:
    Marker marker_;
    bool is_face_ = false;

  private:
    bool registered_ = false;
};

namespace Core::WeakForms {

enum class CeedOperatorKind : std::uint8_t
{
    CurlCurl = 0,
    Mass = 1,
    Diffusion = 2,
    H1Mass = 3,
    DiffusionNewtonTangent = 4,
    DiffusionNewtonTangentSymmetric = 5,
    Elasticity = 6,
};

// A bilinear form as the fast backend sees it. The pointers belong to the form that made
// the record and stay valid only while that form lives; exactly one coefficient is set.
struct CeedFormSpec
{
    CeedOperatorKind op = CeedOperatorKind::Mass;
    mfem::Coefficient const* scalar = nullptr;
    mfem::VectorCoefficient const* vector = nullptr;
    mfem::MatrixCoefficient const* matrix = nullptr;
    std::int32_t order_increment = 1;
    // Subtracted from the default quadrature order for the derivatives in the form.
    std::int32_t derivative_order = 0;
    bool newton_residual = false;
    bool aux_source = false;
    mfem::Array<int> const* marker = nullptr;
    std::string name;
};

enum class CeedLinearFormKind : std::uint8_t
{
    Value = 0,
    Gradient = 1,
};

struct CeedLinearFormSpec
{
    CeedLinearFormKind kind = CeedLinearFormKind::Value;
    mfem::Coefficient const* scalar = nullptr;
    mfem::VectorCoefficient const* vector = nullptr;
    std::int32_t order_increment = 1;
    std::int32_t derivative_order = 0;
    mfem::Array<int> const* marker = nullptr;
    std::string name;
};

} // namespace Core::WeakForms

class BilinearFormTrait : public WeakForm
{
  public:
    using WeakForm::WeakForm;
    ~BilinearFormTrait() override = default;

    virtual void enableNewtonResidualContribution(bool on) = 0;
    virtual void enableAuxSourceContribution(bool on);
    // Hands the integrator over to the caller's library form; at most once.
    virtual mfem::BilinearFormIntegrator* getIntegrator() = 0;
    virtual std::optional<Core::WeakForms::CeedFormSpec> getCeedFormSpec() const { return std::nullopt; }
};

class LinearFormTrait : public WeakForm
{
  public:
    // A private integrator for one thread, over the form's coefficient, which
    // `keep_alive` holds for as long as the integrator exists.
    struct ThreadLocalIntegrator
    {
        ThreadLocalIntegrator(std::shared_ptr<void const> keep, std::unique_ptr<mfem::LinearFormIntegrator> integ);
        ThreadLocalIntegrator(ThreadLocalIntegrator&&) noexcept;
        ThreadLocalIntegrator& operator=(ThreadLocalIntegrator&&) noexcept;
        ThreadLocalIntegrator(ThreadLocalIntegrator const&) = delete;
        ThreadLocalIntegrator& operator=(ThreadLocalIntegrator const&) = delete;
        ~ThreadLocalIntegrator();

        // Declared first so that it is released after the integrator that reads it.
        std::shared_ptr<void const> keep_alive;
        std::unique_ptr<mfem::LinearFormIntegrator> integrator;
    };

    using WeakForm::WeakForm;
    ~LinearFormTrait() override = default;

    virtual mfem::LinearFormIntegrator* getIntegrator() = 0;
    virtual std::optional<Core::WeakForms::CeedLinearFormSpec> getCeedLinearFormSpec() const { return std::nullopt; }
    virtual bool supportsThreadedAssembly() const { return false; }
    // A record exactly when supportsThreadedAssembly() holds; a fresh integrator each call.
    virtual std::optional<ThreadLocalIntegrator> makeThreadLocalIntegrator() const { return std::nullopt; }
    // Called on every process before each assembly of the form's field, in the order the
    // forms were added, so that a form may bring what it read from the mesh up to date
    // collectively. Nothing by default.
    virtual void prepareAssembly(mfem::ParFiniteElementSpace&) {}
};

// A load that is a bilinear form of the same field applied to one of an assembly's
// solutions, with the sign the solution channels give it: -A x for the current solution,
// +A x_old for the old one. It holds the load as written, which names it; a real form
// manager that holds A in its main system does not integrate it but engages A's channel
// when the load is registered, so the load comes from the product with the matrix its
// assembly builds anyway (or kept from the assembly before, while the field keeps its
// system). The caller vouches that the written load is that product.
class OperatorProductLinearForm : public LinearFormTrait
{
  public:
    enum class Solution : std::uint8_t
    {
        Current = 0,
        Old = 1,
    };

    // Refuses a missing load or operator, and a load placed otherwise than its operator.
    OperatorProductLinearForm(std::shared_ptr<LinearFormTrait> load, std::shared_ptr<BilinearFormTrait> op,
                              Solution solution);
    ~OperatorProductLinearForm() override;

    std::string_view getName() const override;
    // Refused: the load is the product, never integrated on its own.
    mfem::LinearFormIntegrator* getIntegrator() override;
    LinearFormTrait const& getLoad() const { return *load_; }
    BilinearFormTrait& getOperator() const { return *operator_; }
    Solution getSolution() const { return solution_; }

  private:
    std::shared_ptr<LinearFormTrait> load_;
    std::shared_ptr<BilinearFormTrait> operator_;
    Solution solution_;
};

class BilinearFormComplex : public WeakForm
{
  public:
    using WeakForm::WeakForm;
    ~BilinearFormComplex() override = default;

    virtual mfem::BilinearFormIntegrator* getIntegratorReal() = 0;
    virtual mfem::BilinearFormIntegrator* getIntegratorImag() = 0;
    virtual void enableNewtonResidualContribution(bool on) = 0;
    virtual void enableAuxSourceContribution(bool on);
};

class LinearFormComplex : public WeakForm
{
  public:
    using WeakForm::WeakForm;
    ~LinearFormComplex() override = default;

    virtual mfem::LinearFormIntegrator* getIntegratorReal() = 0;
    virtual mfem::LinearFormIntegrator* getIntegratorImag() = 0;
};

template <NumberType N>
struct WeakFormTraits;

template <>
struct WeakFormTraits<NumberType::Real>
{
    using LinearForm = LinearFormTrait;
    using BilinearForm = BilinearFormTrait;
    using LibraryLinearForm = mfem::ParLinearForm;
    using LibraryBilinearForm = mfem::ParBilinearForm;
};

template <>
struct WeakFormTraits<NumberType::Complex>
{
    using LinearForm = LinearFormComplex;
    using BilinearForm = BilinearFormComplex;
    using LibraryLinearForm = mfem::ParComplexLinearForm;
    using LibraryBilinearForm = mfem::ParSesquilinearForm;

    // Hand the form's real and imaginary integrators to `target` as one domain
    // (boundary) pair restricted to the form's attribute array; face forms are refused.
    static void addRegionIntegrator(mfem::ParSesquilinearForm& target, BilinearFormComplex& form);
    static void addBoundaryIntegrator(mfem::ParSesquilinearForm& target, BilinearFormComplex& form);
};

// Materials and conditions that add their own forms to a model's manager.
template <typename Manager, typename Model>
class RegisterWeakFormTraitBase
{
  public:
    virtual ~RegisterWeakFormTraitBase() = default;
    virtual void registerWeakForms(Manager& manager, Model const& model) const = 0;
};

} // namespace vornel
