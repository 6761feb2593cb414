#pragma once
// The generic real forms: one integrator type over shared engines, named after its
// marker, with a quadrature order tied to the element orders and the geometry:
//
//   order = max(0, p_trial + p_test + W + increment - K)
//
// W being the order of the Jacobian determinant and K the number of derivatives in the
// form. MFEM 4.7 has no default-rule hook on its integrators, so the wrapped integrator
// sets its rule for the duration of each library call that has none fixed.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <fem/bilininteg.hpp>
#include <fem/intrules.hpp>
#include <fem/lininteg.hpp>
#include <fem/qfunction.hpp>
#include <fem/qspace.hpp>

#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

// Marks an integrator that chooses its own rule element by element (cut cells): the
// generic forms then ask it instead of applying the formula above.
class ManagesIntegrationRule
{
};

namespace detail {

// The rule of the formula above.
mfem::IntegrationRule const& defaultIntegrationRule(mfem::FiniteElement const& trial, mfem::FiniteElement const& test,
                                                    mfem::ElementTransformation const& T, int increment, int K);
// The same for whole-space kernels (partial and element assembly): the space's element
// and the transformation of element 0; null on a space without elements.
mfem::IntegrationRule const* defaultIntegrationRule(mfem::FiniteElementSpace const& fes, int increment, int K);
// The same for whole-space face kernels, taken as the element path takes it on the first
// face of the kind (an interior face with both neighbours on this process, or a face on the
// mesh boundary): the face's geometry, its two elements' orders and its transformation;
// null when this process has no such face.
mfem::IntegrationRule const* defaultFaceIntegrationRule(mfem::FiniteElementSpace const& fes, bool interior,
                                                        int increment, int K);
// The same for whole-space boundary-element kernels: the first boundary element's.
mfem::IntegrationRule const* defaultBoundaryIntegrationRule(mfem::FiniteElementSpace const& fes, int increment, int K);

// A trace form's velocity at the face points of the library's partial assembly, handed to
// the library as given values. The library projects the velocity through each face's own
// transformation, which a parallel nonconforming mesh with nodes cannot give for its ghost
// faces (their nodes belong to the neighbour's elements); those are evaluated here on the
// local element, as the element path evaluates them. Every other face is evaluated as the
// library does, so meshes without ghost faces keep their system bit for bit.
class FaceVelocityValues
{
  public:
    // `rule` is the form's face rule, null when the library chooses its own.
    FaceVelocityValues(mfem::VectorCoefficient& velocity, mfem::FiniteElementSpace const& fes,
                       mfem::IntegrationRule const* rule, mfem::FaceType type);
    ~FaceVelocityValues();
    mfem::VectorCoefficient& coefficient() { return *coefficient_; }

  private:
    std::unique_ptr<mfem::FaceQuadratureSpace> space_;
    std::unique_ptr<mfem::QuadratureFunction> values_;
    std::unique_ptr<mfem::VectorQuadratureFunctionCoefficient> coefficient_;
};

// The library's trace integrator, taking its velocity at the face points from the values
// above for each partial or element set-up of its faces.
class FaceVelocityTrace : public mfem::DGTraceIntegrator
{
  public:
    using mfem::DGTraceIntegrator::DGTraceIntegrator;

    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override
    {
        withFaceVelocity(fes, mfem::FaceType::Interior, [&] { DGTraceIntegrator::AssemblePAInteriorFaces(fes); });
    }
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override
    {
        withFaceVelocity(fes, mfem::FaceType::Boundary, [&] { DGTraceIntegrator::AssemblePABoundaryFaces(fes); });
    }
    void AssembleEAInteriorFaces(mfem::FiniteElementSpace const& fes, mfem::Vector& interior, mfem::Vector& exterior,
                                 bool const add) override
    {
        withFaceVelocity(fes, mfem::FaceType::Interior,
                         [&] { DGTraceIntegrator::AssembleEAInteriorFaces(fes, interior, exterior, add); });
    }
    void AssembleEABoundaryFaces(mfem::FiniteElementSpace const& fes, mfem::Vector& boundary, bool const add) override
    {
        withFaceVelocity(fes, mfem::FaceType::Boundary,
                         [&] { DGTraceIntegrator::AssembleEABoundaryFaces(fes, boundary, add); });
    }

  private:
    template <typename Call>
    void withFaceVelocity(mfem::FiniteElementSpace const& fes, mfem::FaceType type, Call&& call)
    {
        // A constant needs no transformation; the library keeps it compressed.
        if (u == nullptr || dynamic_cast<mfem::VectorConstantCoefficient*>(u) != nullptr ||
            fes.GetNFbyType(type) == 0)
            return call();
        FaceVelocityValues values(*u, fes, IntRule, type);
        struct Restore
        {
            mfem::VectorCoefficient*& slot;
            mfem::VectorCoefficient* own;
            ~Restore() { slot = own; }
        } restore{u, u};
        u = &values.coefficient();
        call();
    }
};

// The library's nonconservative trace (the transpose of the trace with the opposite
// convection), on the trace above.
class NonconservativeFaceVelocityTrace : public mfem::TransposeIntegrator
{
  public:
    NonconservativeFaceVelocityTrace(mfem::VectorCoefficient& u, mfem::real_t a)
        : TransposeIntegrator(new FaceVelocityTrace(u, -a, 0.5 * a))
    {
    }
    NonconservativeFaceVelocityTrace(mfem::VectorCoefficient& u, mfem::real_t a, mfem::real_t b)
        : TransposeIntegrator(new FaceVelocityTrace(u, -a, b))
    {
    }
    NonconservativeFaceVelocityTrace(mfem::Coefficient& rho, mfem::VectorCoefficient& u, mfem::real_t a,
                                     mfem::real_t b)
        : TransposeIntegrator(new FaceVelocityTrace(rho, u, -a, b))
    {
    }
};

// The integrator a generic form builds for a library integrator.
template <typename Integrator>
struct BuiltIntegrator
{
    using type = Integrator;
};
template <>
struct BuiltIntegrator<mfem::DGTraceIntegrator>
{
    using type = FaceVelocityTrace;
};
template <>
struct BuiltIntegrator<mfem::NonconservativeDGTraceIntegrator>
{
    using type = NonconservativeFaceVelocityTrace;
};

// The rule handling shared by the wrapped bilinear and linear integrators.
template <typename Integrator, int K>
class RuleInstaller : public Integrator
{
  public:
    template <typename... Args>
    explicit RuleInstaller(Args&&... args) : Integrator(std::forward<Args>(args)...)
    {
    }

    int order_increment = 1;

    mfem::IntegrationRule const& GetDefaultIntegrationRule(mfem::FiniteElement const& trial,
                                                           mfem::FiniteElement const& test,
                                                           mfem::ElementTransformation const& T) const
    {
        if constexpr (std::is_base_of_v<ManagesIntegrationRule, Integrator>)
            return Integrator::GetDefaultIntegrationRule(trial, test, T);
        else
            return defaultIntegrationRule(trial, test, T, order_increment, K);
    }

  protected:
    // A fixed rule wins; otherwise the default rule is in place only for this one call,
    // also when the library throws.
    template <typename Call>
    void withRule(mfem::FiniteElement const& trial, mfem::FiniteElement const& test,
                  mfem::ElementTransformation const& T, Call&& call)
    {
        if (this->IntRule != nullptr) return call();
        installed(&GetDefaultIntegrationRule(trial, test, T), call);
    }
    template <typename Call>
    void withSpaceRule(mfem::FiniteElementSpace const& fes, Call&& call)
    {
        if (this->IntRule != nullptr) return call();
        installed(defaultIntegrationRule(fes, order_increment, K), call);
    }
    template <typename Call>
    void withFaceRule(mfem::FiniteElementSpace const& fes, bool interior, Call&& call)
    {
        if (this->IntRule != nullptr) return call();
        installed(defaultFaceIntegrationRule(fes, interior, order_increment, K), call);
    }
    template <typename Call>
    void withBoundaryRule(mfem::FiniteElementSpace const& fes, Call&& call)
    {
        if (this->IntRule != nullptr) return call();
        installed(defaultBoundaryIntegrationRule(fes, order_increment, K), call);
    }

  private:
    template <typename Call>
    void installed(mfem::IntegrationRule const* rule, Call& call)
    {
        struct Reset
        {
            RuleInstaller* self;
            ~Reset() { self->IntRule = nullptr; }
        } reset{this};
        this->IntRule = rule;
        call();
    }
};

template <typename Integrator, int K>
class RuledBilinearIntegrator : public RuleInstaller<Integrator, K>, public SolutionChannelMarks
{
    using Base = RuleInstaller<Integrator, K>;

  public:
    using Base::Base;
    ~RuledBilinearIntegrator() override = default;

    bool reportsMatrices() const override { return true; }

    // A convection form's partial assembly, for applying several such forms at once: its
    // point data, (point, reference direction, element), and its basis at the points; null
    // before the assembly and on a process without elements.
    mfem::Vector const& convectionPointData() const
        requires std::is_same_v<Integrator, mfem::ConvectionIntegrator>
    {
        return this->pa_data;
    }
    mfem::DofToQuad const* convectionMaps() const
        requires std::is_same_v<Integrator, mfem::ConvectionIntegrator>
    {
        return pa_assembled_ ? this->maps : nullptr;
    }

    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override
    {
        this->withRule(el, el, T, [&] { Integrator::AssembleElementMatrix(el, T, elmat); });
        if (auto* tap = this->matrixTap()) tap->element(T, elmat);
    }
    void AssembleElementMatrix2(mfem::FiniteElement const& trial, mfem::FiniteElement const& test,
                                mfem::ElementTransformation& T, mfem::DenseMatrix& elmat) override
    {
        this->withRule(trial, test, T, [&] { Integrator::AssembleElementMatrix2(trial, test, T, elmat); });
    }
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& T, mfem::DenseMatrix& elmat) override
    {
        this->withRule(el1, el2, T, [&] { Integrator::AssembleFaceMatrix(el1, el2, T, elmat); });
        if (auto* tap = this->matrixTap()) tap->face(T, elmat);
    }
    void AssembleFaceMatrix(mfem::FiniteElement const& trial_face, mfem::FiniteElement const& test1,
                            mfem::FiniteElement const& test2, mfem::FaceElementTransformations& T,
                            mfem::DenseMatrix& elmat) override
    {
        this->withRule(trial_face, test1, T,
                       [&] { Integrator::AssembleFaceMatrix(trial_face, test1, test2, T, elmat); });
    }
    // Several of the library's element kernels read element 0 while assembling, so a
    // process without elements assembles nothing and applies nothing; it still takes part
    // in the form's face exchanges, which the form makes outside its integrators.
    void AssemblePA(mfem::FiniteElementSpace const& fes) override
    {
        no_elements_ = fes.GetNE() == 0;
        pa_assembled_ = false;
        if (no_elements_) return;
        this->withSpaceRule(fes, [&] { Integrator::AssemblePA(fes); });
        pa_assembled_ = true;
    }
    void AssemblePA(mfem::FiniteElementSpace const& trial, mfem::FiniteElementSpace const& test) override
    {
        no_elements_ = trial.GetNE() == 0;
        if (no_elements_) return;
        this->withSpaceRule(trial, [&] { Integrator::AssemblePA(trial, test); });
    }
    void AddMultPA(mfem::Vector const& x, mfem::Vector& y) const override
    {
        if (!no_elements_) Integrator::AddMultPA(x, y);
    }
    void AddMultTransposePA(mfem::Vector const& x, mfem::Vector& y) const override
    {
        if (!no_elements_) Integrator::AddMultTransposePA(x, y);
    }
    void AssembleDiagonalPA(mfem::Vector& diag) override
    {
        if (!no_elements_) Integrator::AssembleDiagonalPA(diag);
    }
    void AssembleEA(mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool const add) override
    {
        this->withSpaceRule(fes, [&] { Integrator::AssembleEA(fes, emat, add); });
    }
    void AssembleMF(mfem::FiniteElementSpace const& fes) override
    {
        this->withSpaceRule(fes, [&] { Integrator::AssembleMF(fes); });
    }
    // The face and boundary kernels integrate as the element path does, so a form gives the
    // same system at every assembly level.
    void AssemblePABoundary(mfem::FiniteElementSpace const& fes) override
    {
        this->withBoundaryRule(fes, [&] { Integrator::AssemblePABoundary(fes); });
    }
    void AssemblePAInteriorFaces(mfem::FiniteElementSpace const& fes) override
    {
        refuseUnsupportedFaceRule();
        this->withFaceRule(fes, true, [&] { Integrator::AssemblePAInteriorFaces(fes); });
    }
    void AssemblePABoundaryFaces(mfem::FiniteElementSpace const& fes) override
    {
        refuseUnsupportedFaceRule();
        this->withFaceRule(fes, false, [&] { Integrator::AssemblePABoundaryFaces(fes); });
    }
  private:

    // The library's partial assembly of interior-penalty faces sizes part of its face data
    // for its own face points: handed any other rule it writes past its buffers (seen as heap
    // corruption in a later allocation). Integrating on its points instead would give another
    // system than the element path, so such a form is refused at that level.
    void refuseUnsupportedFaceRule() const
    {
        if constexpr (std::is_base_of_v<mfem::DGDiffusionIntegrator, Integrator>)
            throw std::runtime_error("GeneralBilinearForm: interior-penalty faces cannot be partially assembled on "
                                     "the form's face rule; assemble this form at the legacy level.");
    }

  public:
    void AssembleEAInteriorFaces(mfem::FiniteElementSpace const& fes, mfem::Vector& interior, mfem::Vector& exterior,
                                 bool const add) override
    {
        this->withFaceRule(fes, true, [&] { Integrator::AssembleEAInteriorFaces(fes, interior, exterior, add); });
    }
    void AssembleEABoundaryFaces(mfem::FiniteElementSpace const& fes, mfem::Vector& boundary, bool const add) override
    {
        this->withFaceRule(fes, false, [&] { Integrator::AssembleEABoundaryFaces(fes, boundary, add); });
    }

  private:
    bool no_elements_ = false;
    bool pa_assembled_ = false; // the library leaves its basis pointer unset until then
};

template <typename Integrator, int K>
class RuledLinearIntegrator : public RuleInstaller<Integrator, K>
{
    using Base = RuleInstaller<Integrator, K>;

  public:
    using Base::Base;
    ~RuledLinearIntegrator() override = default;

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override
    {
        this->withRule(el, el, T, [&] { Integrator::AssembleRHSElementVect(el, T, elvect); });
    }
    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::FaceElementTransformations& T,
                                mfem::Vector& elvect) override
    {
        this->withRule(el, el, T, [&] { Integrator::AssembleRHSElementVect(el, T, elvect); });
    }
};

// The integrator of a generic form: `Integrator` with the default rule above and, for
// bilinear integrators, the solution-channel marks the form switches on.
template <typename Integrator, int K>
using RuledIntegrator =
    std::conditional_t<std::is_base_of_v<mfem::BilinearFormIntegrator, Integrator>,
                       RuledBilinearIntegrator<typename BuiltIntegrator<Integrator>::type, K>,
                       RuledLinearIntegrator<Integrator, K>>;

template <typename Integrator>
inline constexpr bool is_domain_value_load = std::is_same_v<Integrator, mfem::DomainLFIntegrator>;
class DomainLFGradIntegratorFA;
template <typename Integrator>
inline constexpr bool is_domain_gradient_load =
    std::is_same_v<Integrator, mfem::DomainLFGradIntegrator> || std::is_same_v<Integrator, DomainLFGradIntegratorFA>;

template <typename T>
T& unconst(std::shared_ptr<T const> const& p)
{
    // The library's integrators take their coefficients by non-const reference; engines
    // evaluate without changing observable state.
    return const_cast<T&>(*p);
}

} // namespace detail

template <typename Integrator, int K = 0, bool Face = false>
class GeneralLinearForm : public LinearFormTrait
{
    static_assert(K >= 0 && K <= 2, "the derivative order is 0, 1 or 2");

  public:
    using MyIntegrator = detail::RuledIntegrator<Integrator, K>;
    using Coefficient = std::conditional_t<K == 1, mfem::VectorCoefficient, mfem::Coefficient>;

    template <typename... Extra>
        requires std::is_constructible_v<Integrator, Coefficient&, Extra...>
    GeneralLinearForm(std::string name, Marker const& marker, int order_increment,
                      std::shared_ptr<Coefficient const> coefficient, Extra&&... extra)
        : LinearFormTrait(marker, Face)
    {
        construct(std::move(name), std::move(coefficient), order_increment, std::forward<Extra>(extra)...);
    }

    template <typename... Extra>
        requires std::is_constructible_v<Integrator, Coefficient&, Extra...>
    GeneralLinearForm(std::string name, Marker const& marker, std::shared_ptr<Coefficient const> coefficient,
                      Extra&&... extra)
        : GeneralLinearForm(std::move(name), marker, 1, std::move(coefficient), std::forward<Extra>(extra)...)
    {
    }

    GeneralLinearForm(std::string name, Marker const& marker, int order_increment,
                      std::shared_ptr<mfem::VectorCoefficient const> coefficient)
        requires(K != 1 && std::is_constructible_v<Integrator, mfem::VectorCoefficient&>)
        : LinearFormTrait(marker, Face)
    {
        construct(std::move(name), std::move(coefficient), order_increment);
    }

    GeneralLinearForm(std::string name, Marker const& marker, std::shared_ptr<mfem::VectorCoefficient const> coefficient)
        requires(K != 1 && std::is_constructible_v<Integrator, mfem::VectorCoefficient&>)
        : GeneralLinearForm(std::move(name), marker, 1, std::move(coefficient))
    {
    }

    // Two scalar coefficients (the value and the diffusion of a weak Dirichlet load).
    template <typename... Extra>
        requires std::is_constructible_v<Integrator, mfem::Coefficient&, mfem::Coefficient&, Extra...>
    GeneralLinearForm(std::string name, Marker const& marker, std::shared_ptr<mfem::Coefficient const> first,
                      std::shared_ptr<mfem::Coefficient const> second, Extra&&... extra)
        : LinearFormTrait(marker, Face), name_(std::move(name) + "(Scalar)"), scalar_(std::move(first)),
          second_(std::move(second))
    {
        assert_with_message(scalar_ != nullptr, "scalar_parameter is null");
        integrator_ = std::make_unique<MyIntegrator>(detail::unconst(scalar_), detail::unconst(second_),
                                                     std::forward<Extra>(extra)...);
    }

    ~GeneralLinearForm() override { integrator_.reset(); }

    std::string_view getName() const override { return name_; }
    int getOrderIncrement() const { return order_increment_; }

    mfem::LinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

    std::optional<CeedLinearFormSpec> getCeedLinearFormSpec() const override
    {
        CeedLinearFormSpec spec;
        if constexpr (detail::is_domain_value_load<Integrator>)
        {
            if (!scalar_) return std::nullopt;
            spec.kind = CeedLinearFormKind::Value;
            spec.scalar = scalar_.get();
        }
        else if constexpr (detail::is_domain_gradient_load<Integrator>)
        {
            if (!vector_) return std::nullopt;
            spec.kind = CeedLinearFormKind::Gradient;
            spec.vector = vector_.get();
        }
        else
        {
            return std::nullopt;
        }
        spec.order_increment = integrator_ ? integrator_->order_increment : 1;
        spec.derivative_order = K;
        spec.marker = &marker_.getMarker();
        spec.name = name_;
        return spec;
    }

    bool supportsThreadedAssembly() const override
    {
        if constexpr (Face)
        {
            return false;
        }
        else
        {
            if (!single_coefficient_ || second_) return false;
            if (scalar_ && std::is_constructible_v<Integrator, mfem::Coefficient&>)
            {
                require_reentrant(*scalar_, name_.c_str());
                return true;
            }
            if (vector_ && std::is_constructible_v<Integrator, mfem::VectorCoefficient&>)
            {
                require_reentrant(*vector_, name_.c_str());
                return true;
            }
            return false;
        }
    }

    std::optional<ThreadLocalIntegrator> makeThreadLocalIntegrator() const override
    {
        if (!supportsThreadedAssembly()) return std::nullopt;
        std::unique_ptr<MyIntegrator> copy;
        std::shared_ptr<void const> keep;
        if constexpr (std::is_constructible_v<Integrator, mfem::Coefficient&>)
        {
            if (scalar_)
            {
                copy = std::make_unique<MyIntegrator>(detail::unconst(scalar_));
                keep = scalar_;
            }
        }
        if constexpr (std::is_constructible_v<Integrator, mfem::VectorCoefficient&>)
        {
            if (!copy && vector_)
            {
                copy = std::make_unique<MyIntegrator>(detail::unconst(vector_));
                keep = vector_;
            }
        }
        if (!copy) return std::nullopt;
        copy->order_increment = order_increment_;
        return ThreadLocalIntegrator(std::move(keep), std::move(copy));
    }

  private:
    template <typename C, typename... Extra>
    void construct(std::string name, std::shared_ptr<C const> coefficient, int order_increment, Extra&&... extra)
    {
        if constexpr (std::is_same_v<C, mfem::Coefficient>)
        {
            name_ = std::move(name) + "(Scalar)";
            scalar_ = std::move(coefficient);
            assert_with_message(scalar_ != nullptr, "scalar_parameter is null");
            integrator_ = std::make_unique<MyIntegrator>(detail::unconst(scalar_), std::forward<Extra>(extra)...);
        }
        else
        {
            name_ = std::move(name) + "(Vector)";
            vector_ = std::move(coefficient);
            assert_with_message(vector_ != nullptr, "vector_parameter is null");
            integrator_ = std::make_unique<MyIntegrator>(detail::unconst(vector_), std::forward<Extra>(extra)...);
        }
        integrator_->order_increment = order_increment;
        order_increment_ = order_increment;
        single_coefficient_ = true;
    }

    std::string name_;
    std::int32_t order_increment_ = 1;
    bool single_coefficient_ = false;
    std::shared_ptr<mfem::Coefficient const> scalar_;
    std::shared_ptr<mfem::VectorCoefficient const> vector_;
    std::shared_ptr<mfem::Coefficient const> second_;
    std::unique_ptr<MyIntegrator> integrator_;
};

template <typename Integrator, int K = 0, bool Face = false>
class GeneralBilinearForm : public BilinearFormTrait
{
    static_assert(K >= 0 && K <= 2, "the derivative order is 0, 1 or 2");

  public:
    using MyIntegrator = detail::RuledIntegrator<Integrator, K>;
    using Coefficient = std::conditional_t<K == 1, mfem::VectorCoefficient, mfem::Coefficient>;

    template <typename... Extra>
        requires std::is_constructible_v<Integrator, Coefficient&, Extra...>
    GeneralBilinearForm(std::string name, Marker const& marker, int order_increment,
                        std::shared_ptr<Coefficient const> coefficient, Extra&&... extra)
        : BilinearFormTrait(marker, Face)
    {
        construct(std::move(name), std::move(coefficient), order_increment, std::forward<Extra>(extra)...);
    }

    template <typename... Extra>
        requires std::is_constructible_v<Integrator, Coefficient&, Extra...>
    GeneralBilinearForm(std::string name, Marker const& marker, std::shared_ptr<Coefficient const> coefficient,
                        Extra&&... extra)
        : GeneralBilinearForm(std::move(name), marker, 1, std::move(coefficient), std::forward<Extra>(extra)...)
    {
    }

    GeneralBilinearForm(std::string name, Marker const& marker, int order_increment,
                        std::shared_ptr<mfem::VectorCoefficient const> coefficient)
        requires(K != 1 && std::is_constructible_v<Integrator, mfem::VectorCoefficient&>)
        : BilinearFormTrait(marker, Face)
    {
        construct(std::move(name), std::move(coefficient), order_increment);
    }

    GeneralBilinearForm(std::string name, Marker const& marker,
                        std::shared_ptr<mfem::VectorCoefficient const> coefficient)
        requires(K != 1 && std::is_constructible_v<Integrator, mfem::VectorCoefficient&>)
        : GeneralBilinearForm(std::move(name), marker, 1, std::move(coefficient))
    {
    }

    GeneralBilinearForm(std::string name, Marker const& marker, int order_increment,
                        std::shared_ptr<mfem::MatrixCoefficient const> coefficient)
        requires std::is_constructible_v<Integrator, mfem::MatrixCoefficient&>
        : BilinearFormTrait(marker, Face)
    {
        construct(std::move(name), std::move(coefficient), order_increment);
    }

    GeneralBilinearForm(std::string name, Marker const& marker,
                        std::shared_ptr<mfem::MatrixCoefficient const> coefficient)
        requires std::is_constructible_v<Integrator, mfem::MatrixCoefficient&>
        : GeneralBilinearForm(std::move(name), marker, 1, std::move(coefficient))
    {
    }

    // The unnamed forms of block systems.
    template <typename... Extra>
        requires std::is_constructible_v<Integrator, Coefficient&, Extra...>
    GeneralBilinearForm(Marker const& marker, std::shared_ptr<Coefficient const> coefficient, Extra&&... extra)
        : GeneralBilinearForm(K == 1 ? "UnnamedBilinearFormWithVector" : "UnnamedBilinearFormWithScalar", marker, 1,
                              std::move(coefficient), std::forward<Extra>(extra)...)
    {
    }

    ~GeneralBilinearForm() override { integrator_.reset(); }

    std::string_view getName() const override { return name_; }
    int getOrderIncrement() const { return order_increment_; }
    bool getNewtonResidualFlag() const { return newton_residual_; }
    bool getAuxSourceFlag() const { return aux_source_; }

    void enableNewtonResidualContribution(bool on) override
    {
        newton_residual_ = on;
        if (integrator_) integrator_->setNewtonResidualMark(on);
    }

    void enableAuxSourceContribution(bool on) override
    {
        aux_source_ = on;
        if (integrator_) integrator_->setAuxSourceMark(on);
    }

    mfem::BilinearFormIntegrator* getIntegrator() override { return integrator_.release(); }

    std::optional<CeedFormSpec> getCeedFormSpec() const override
    {
        constexpr auto kind = detail::CeedKindOf<Integrator>::value;
        if constexpr (!kind.has_value())
        {
            return std::nullopt;
        }
        else
        {
            CeedFormSpec spec;
            spec.op = *kind;
            spec.scalar = scalar_.get();
            spec.vector = vector_.get();
            spec.matrix = matrix_.get();
            spec.order_increment = order_increment_;
            spec.derivative_order = K;
            spec.newton_residual = newton_residual_;
            spec.aux_source = aux_source_;
            spec.marker = &marker_.getMarker();
            spec.name = name_;
            return spec;
        }
    }

  private:
    template <typename C, typename... Extra>
    void construct(std::string name, std::shared_ptr<C const> coefficient, int order_increment, Extra&&... extra)
    {
        C* raw = nullptr;
        if constexpr (std::is_same_v<C, mfem::Coefficient>)
        {
            name_ = std::move(name) + "(Scalar)";
            scalar_ = std::move(coefficient);
            assert_with_message(scalar_ != nullptr, "GeneralBilinearForm: provided scalar parameter is null.");
            raw = &detail::unconst(scalar_);
        }
        else if constexpr (std::is_same_v<C, mfem::VectorCoefficient>)
        {
            name_ = std::move(name) + "(Vector)";
            vector_ = std::move(coefficient);
            assert_with_message(vector_ != nullptr, "GeneralBilinearForm: provided vector parameter is null.");
            raw = &detail::unconst(vector_);
        }
        else
        {
            name_ = std::move(name) + "(Matrix)";
            matrix_ = std::move(coefficient);
            assert_with_message(matrix_ != nullptr, "GeneralBilinearForm: provided tensor parameter is null.");
            raw = &detail::unconst(matrix_);
        }
        integrator_ = std::make_unique<MyIntegrator>(*raw, std::forward<Extra>(extra)...);
        // A constant coefficient adds nothing to the polynomial degree of the integrand.
        if (coefficientOrderOf(*raw) == 0) order_increment = 0;
        integrator_->order_increment = order_increment;
        order_increment_ = order_increment;
    }

    std::string name_;
    std::shared_ptr<mfem::Coefficient const> scalar_;
    std::shared_ptr<mfem::VectorCoefficient const> vector_;
    std::shared_ptr<mfem::MatrixCoefficient const> matrix_;
    std::unique_ptr<MyIntegrator> integrator_;
    std::int32_t order_increment_ = 1;
    bool newton_residual_ = false;
    bool aux_source_ = false;
};

} // namespace vornel::Core::WeakForms
