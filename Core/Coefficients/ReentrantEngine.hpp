/*
 * Four engine bases, one per coefficient kind, and the gate that admits a coefficient to threaded
 * evaluation. The library calls the virtual Eval, which casts to the concrete class and runs its
 * const evaluate. The tag that each base brings along is what the gate later looks for by
 * dynamic_cast. Deriving is therefore the whole declaration: the gate sees that the class carries
 * the tag, not how its evaluate behaves.
 */
#pragma once
// Engine bases: a concrete engine derives from the base of its kind instantiated with
// itself and supplies a const `evaluate`; Eval reaches it without a second virtual call.
// require_reentrant checks, when an engine is wrapped or handed to threaded assembly,
// that its class promises reentrant evaluation.
#include "Core/Coefficients/ComplexVectorCoefficient.hpp"
#include "Core/Coefficients/ReentrantEngineTag.hpp"
#include "Core/Support/TypeName.hpp"

#include <fem/coefficient.hpp>
#include <general/error.hpp>

#include <concepts>
#include <string>
#include <typeinfo>

namespace vornel {

template <typename Derived>
class ScalarEngine : public mfem::Coefficient, public ReentrantEngineTag
{
  public:
    // Overriding this one signature would hide the library's other Eval overloads, so the using
    // declaration below brings them back.
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        // The cast is unchecked: Derived has to be the very class that derives from this base, or
        // the behaviour is undefined.
        return static_cast<Derived const&>(*this).evaluate(T, ip);
    }
    using mfem::Coefficient::Eval;
    ~ScalarEngine() override = default;
};

template <typename Derived>
class VectorEngine : public mfem::VectorCoefficient, public ReentrantEngineTag
{
  public:
    explicit VectorEngine(int vdim) : mfem::VectorCoefficient(vdim) {}

    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        // V is passed on as the caller gave it; nothing here sizes it to vdim, so that is left to
        // evaluate.
        static_cast<Derived const&>(*this).evaluate(V, T, ip);
    }
    using mfem::VectorCoefficient::Eval;
    ~VectorEngine() override = default;
};

template <typename Derived>
class MatrixEngine : public mfem::MatrixCoefficient, public ReentrantEngineTag
{
  public:
    MatrixEngine(int height, int width, bool symmetric = false) : mfem::MatrixCoefficient(height, width, symmetric) {}

    void Eval(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        // As with vectors, K reaches evaluate without being sized to height by width here.
        static_cast<Derived const&>(*this).evaluate(K, T, ip);
    }
    using mfem::MatrixCoefficient::Eval;
    ~MatrixEngine() override = default;
};

template <typename Derived>
class ComplexVectorEngine : public ComplexVectorCoefficient, public ReentrantEngineTag
{
  public:
    explicit ComplexVectorEngine(int vdim) : ComplexVectorCoefficient(vdim, ReentrantHalves{}) {}

    void Eval(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        static_cast<Derived const&>(*this).evaluate(V, T, ip);
    }
    ~ComplexVectorEngine() override = default;
};

namespace detail {

inline bool is_reentrant(mfem::Coefficient const& c)
{
    // The tag is no base of mfem::Coefficient, so this is a cross-cast that depends on the
    // object's dynamic type. The two library classes carry no tag but are admitted by name, since
    // their evaluation only reads stored constants.
    return dynamic_cast<ReentrantEngineTag const*>(&c) || dynamic_cast<mfem::ConstantCoefficient const*>(&c) ||
           dynamic_cast<mfem::PWConstCoefficient const*>(&c);
}
inline bool is_reentrant(mfem::VectorCoefficient const& c)
{
    return dynamic_cast<ReentrantEngineTag const*>(&c) || dynamic_cast<mfem::VectorConstantCoefficient const*>(&c);
}
inline bool is_reentrant(mfem::MatrixCoefficient const& c)
{
    return dynamic_cast<ReentrantEngineTag const*>(&c) || dynamic_cast<mfem::MatrixConstantCoefficient const*>(&c);
}
// No untagged class is admitted for this kind, not even a constant one.
inline bool is_reentrant(ComplexVectorCoefficient const& c) { return dynamic_cast<ReentrantEngineTag const*>(&c); }

} // namespace detail

// The static type of Engine picks the is_reentrant overload, while the casts and the typeid use
// the dynamic type. An engine passed through a reference to its library base is thus still
// recognised, and a refusal names the concrete class.
template <typename Engine>
    requires std::derived_from<Engine, mfem::Coefficient> || std::derived_from<Engine, mfem::VectorCoefficient> ||
             std::derived_from<Engine, mfem::MatrixCoefficient> || std::derived_from<Engine, ComplexVectorCoefficient>
void require_reentrant(Engine const& engine, char const* label)
{
    using detail::is_reentrant;
    auto const& c = engine;
    MFEM_VERIFY(is_reentrant(c), label << ": coefficient " << demangledTypeName(typeid(engine))
                                               << " is not reentrant; derive it from vornel::ScalarEngine / "
                                                  "VectorEngine / MatrixEngine (Core/Coefficients/ReentrantEngine).");
}

} // namespace vornel
