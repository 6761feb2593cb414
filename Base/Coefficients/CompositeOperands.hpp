/*
 * Builds coefficients out of other coefficients, either through a general template that takes any
 * suitable functor or through dedicated engines for products and for joining real and imaginary
 * parts. In the general case an engine's evaluate() calls CompositeOperands, which obtains each
 * operand's value according to its kind, passes the values to the functor and returns the result
 * for the engine to deliver. The dedicated engines call their operands directly and often work in
 * place in the caller's output. Evaluation keeps intermediate values in locals or in that output
 * and changes no member, so reentrancy rests on the operands, which is why constructors check
 * them.
 */
#pragma once
// Engines that are a simple function of other engines: they hold their operand engines and
// a functor, evaluate the operands at the caller's point and combine the values. Operands
// are checked when the engine is built: present, and reentrant.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vornel {

namespace detail {

template <typename Pointer>
using OperandEngine = typename std::pointer_traits<Pointer>::element_type;

// One operand's value at (T, ip): a double, a FixedVector, a ComplexVector or a FixedMatrix by
// its kind.
template <typename Pointer>
auto evaluateOperand(Pointer const& operand, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip)
{
    using Engine = std::remove_const_t<OperandEngine<Pointer>>;
    // The branch is picked at compile time from the pointed-to type, so a
    // std::shared_ptr<mfem::Coefficient const> yields a double. Each branch converts to the MFEM
    // base before calling Eval, so the base's overloads are found even if a concrete engine hides
    // them. The const_cast is needed because Eval is not const.
    if constexpr (std::derived_from<Engine, mfem::Coefficient>)
    {
        return const_cast<mfem::Coefficient&>(static_cast<mfem::Coefficient const&>(*operand)).Eval(T, ip);
    }
    else if constexpr (std::derived_from<Engine, mfem::VectorCoefficient>)
    {
        FixedVector value;
        const_cast<mfem::VectorCoefficient&>(static_cast<mfem::VectorCoefficient const&>(*operand)).Eval(value, T, ip);
        return value;
    }
    else if constexpr (std::derived_from<Engine, ComplexVectorCoefficient>)
    {
        ComplexVector value;
        const_cast<ComplexVectorCoefficient&>(static_cast<ComplexVectorCoefficient const&>(*operand))
            .Eval(value, T, ip);
        return value;
    }
    else
    {
        // Sits in the last branch, so an operand of an unsupported kind stops the build with this
        // message.
        static_assert(std::derived_from<Engine, mfem::MatrixCoefficient>,
                      "operands are scalar, vector, complex vector or matrix");
        FixedMatrix value;
        const_cast<mfem::MatrixCoefficient&>(static_cast<mfem::MatrixCoefficient const&>(*operand)).Eval(value, T, ip);
        return value;
    }
}

} // namespace detail

// Op must be callable as const, with one argument per operand in the order of Operands. Its return
// type becomes the result type of the call operator.
template <typename Op, typename... Operands>
class CompositeOperands
{
  public:
    explicit CompositeOperands(Op op, Operands... operands) : operands_(std::move(operands)...), op_(std::move(op))
    {
        // The constructor's parameters have been moved from by now, so the checks have to look at
        // the stored tuple.
        checkAll(std::index_sequence_for<Operands...>{});
    }

    template <typename Pointer>
    static void check(Pointer const& operand)
    {
        auto const& child = operand;
        // Must precede the reentrancy check, which dereferences the pointer.
        MFEM_VERIFY(child != nullptr, "CffComposite: child coefficient is null.");
        require_reentrant(*child, "CffComposite");
    }

    auto operator()(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Operand values 2.0 and 3.0 reach the functor as op_(2.0, 3.0). The position of the
        // arguments is fixed but the order in which they are evaluated is not, so no operand may
        // depend on another having run first.
        return std::apply([&](auto const&... operand) { return op_(detail::evaluateOperand(operand, T, ip)...); },
                          operands_);
    }

  private:
    // Checks run on the stored operands, in order.
    template <std::size_t... I>
    void checkAll(std::index_sequence<I...>) const
    {
        (check(std::get<I>(operands_)), ...);
    }

    std::tuple<Operands...> operands_;
    Op op_;
};

namespace Common::Functors {

struct MultiplyByScalar
{
    double factor = 1.0;
    double operator()(double a) const { return factor * a; }
};

// Two overloads let one functor serve scalar and vector operands; the vector form handles exactly
// three components.
struct Negate
{
    double operator()(double a) const { return -a; }
    FixedVector operator()(FixedVector const& v) const { return FixedVector(-v(0), -v(1), -v(2)); }
};

struct ScalarDiagonalAverage
{
    double factor = 1.0;
    // A third of the trace, scaled; off-diagonal entries play no part. A diagonal of 1, 2, 6 with
    // factor 2 gives 2 * 9 / 3 = 6.
    double operator()(FixedMatrix const& m) const { return factor * (m(0, 0) + m(1, 1) + m(2, 2)) * (1.0 / 3.0); }
};

} // namespace Common::Functors

// For functors whose result is a double; the vector and matrix counterparts below copy a
// fixed-size result into MFEM's output type.
struct CffCompositeScalar
{
    template <typename Op, typename... Operands>
    class CffEngine : public ScalarEngine<CffEngine<Op, Operands...>>
    {
      public:
        explicit CffEngine(Op op, Operands... operands) : operands_(std::move(op), std::move(operands)...) {}
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return operands_(T, ip);
        }

      private:
        CompositeOperands<Op, Operands...> operands_;
    };
};

struct CffCompositeVector
{
    template <typename Op, typename... Operands>
    class CffEngine : public VectorEngine<CffEngine<Op, Operands...>>
    {
      public:
        // The size is fixed at 3 here and again in evaluate(), whatever the operands' own sizes
        // are, so the functor has to return a three-component value.
        explicit CffEngine(Op op, Operands... operands)
            : VectorEngine<CffEngine<Op, Operands...>>(3), operands_(std::move(op), std::move(operands)...)
        {
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedVector const value = operands_(T, ip);
            V.SetSize(3);
            for (int i = 0; i < 3; ++i) V(i) = value(i);
        }

      private:
        CompositeOperands<Op, Operands...> operands_;
    };
};

struct CffCompositeMatrix
{
    template <typename Op, typename... Operands>
    class CffEngine : public MatrixEngine<CffEngine<Op, Operands...>>
    {
      public:
        explicit CffEngine(Op op, Operands... operands)
            : MatrixEngine<CffEngine<Op, Operands...>>(3, 3), operands_(std::move(op), std::move(operands)...)
        {
        }
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix const value = operands_(T, ip);
            K.SetSize(3, 3);
            // The row index runs innermost because DenseMatrix stores its entries by column.
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) K(i, j) = value(i, j);
        }

      private:
        CompositeOperands<Op, Operands...> operands_;
    };
};

namespace detail {
// The two-operand engines have no null test of their own in the composite check; a missing
// operand would be dereferenced, so it is refused here, naming the engine.
template <typename Pointer>
void requirePresentReentrant(Pointer const& operand, char const* label)
{
    MFEM_VERIFY(operand != nullptr, label << ": operand coefficient is null.");
    require_reentrant(*operand, label);
}
} // namespace detail

// Empty tags that carry no data and serve only to select one of the specialisations below.
struct MultiplyAssign
{
};
struct MultiplyAssignMatrix
{
};

// Declared without a definition, so using it with an Op that has no specialisation fails to
// compile.
template <typename Op>
struct CffGenericComposite;

// V = Q * F.
template <>
struct CffGenericComposite<MultiplyAssign>
{
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        // The base is initialised before the body runs, so vdimOf() sees F before the null checks
        // do. It also reads the parameter before F is moved into F_.
        CffEngine(std::shared_ptr<mfem::Coefficient const> Q, std::shared_ptr<mfem::VectorCoefficient const> F)
            : VectorEngine(vdimOf(F)), Q_(std::move(Q)), F_(std::move(F))
        {
            detail::requirePresentReentrant(Q_, "CffGenericComposite");
            detail::requirePresentReentrant(F_, "CffGenericComposite");
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // F fills the caller's vector first and the scalar then scales it in place: Q = 2 and
            // F = (1, 0, 3) give (2, 0, 6).
            const_cast<mfem::VectorCoefficient&>(*F_).Eval(V, T, ip);
            V *= const_cast<mfem::Coefficient&>(*Q_).Eval(T, ip);
        }

      private:
        static int vdimOf(std::shared_ptr<mfem::VectorCoefficient const> const& F)
        {
            // The 3 for a null F only lets construction reach the check in the body, which then
            // refuses the operand.
            return F ? const_cast<mfem::VectorCoefficient&>(*F).GetVDim() : 3;
        }
        std::shared_ptr<mfem::Coefficient const> Q_;
        std::shared_ptr<mfem::VectorCoefficient const> F_;
    };
};

template <typename Op>
struct CffGenericCompositeMatrix;

// V = M F on three components.
template <>
struct CffGenericCompositeMatrix<MultiplyAssignMatrix>
{
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        CffEngine(std::shared_ptr<mfem::MatrixCoefficient const> M, std::shared_ptr<mfem::VectorCoefficient const> F)
            : VectorEngine(vdimOf(F)), M_(std::move(M)), F_(std::move(F))
        {
            detail::requirePresentReentrant(M_, "CffGenericCompositeMatrix");
            detail::requirePresentReentrant(F_, "CffGenericCompositeMatrix");
        }
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix M;
            const_cast<mfem::MatrixCoefficient&>(*M_).Eval(M, T, ip);
            const_cast<mfem::VectorCoefficient&>(*F_).Eval(V, T, ip);
            // V holds the input and receives the output, so its entries are copied before the loop
            // overwrites them. If M swaps the first two components, (1, 2, 3) becomes (2, 1, 3);
            // without the copies the second row would read the new V(0) and give 2.
            double const x = V(0), y = V(1), z = V(2);
            for (int i = 0; i < 3; ++i) V(i) = M(i, 0) * x + M(i, 1) * y + M(i, 2) * z;
        }

      private:
        static int vdimOf(std::shared_ptr<mfem::VectorCoefficient const> const& F)
        {
            return F ? const_cast<mfem::VectorCoefficient&>(*F).GetVDim() : 3;
        }
        std::shared_ptr<mfem::MatrixCoefficient const> M_;
        std::shared_ptr<mfem::VectorCoefficient const> F_;
    };
};

struct CffMatrixScalarMultiply
{
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        // Declares a 3 by 3 result without asking the operand, so the operand has to be of that
        // size.
        CffEngine(std::shared_ptr<mfem::MatrixCoefficient const> operand, double factor)
            : MatrixEngine(3, 3), operand_(std::move(operand)), factor_(factor)
        {
            detail::requirePresentReentrant(operand_, "CffMatrixScalarMultiply");
        }
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            // The operand writes straight into K, which is then scaled in place, so no temporary
            // matrix is needed.
            const_cast<mfem::MatrixCoefficient&>(*operand_).Eval(K, T, ip);
            K *= factor_;
        }

      private:
        std::shared_ptr<mfem::MatrixCoefficient const> operand_;
        double factor_;
    };
};

// A complex vector put together from a real and an imaginary vector engine.
class ComplexVectorFromParts : public ComplexVectorEngine<ComplexVectorFromParts>
{
  public:
    // The real part alone decides the dimension, with 3 standing in for a null pointer until the
    // body rejects it. The base reads the parameter before it is moved into real_.
    ComplexVectorFromParts(std::shared_ptr<mfem::VectorCoefficient const> real,
                           std::shared_ptr<mfem::VectorCoefficient const> imag)
        : ComplexVectorEngine(real ? const_cast<mfem::VectorCoefficient&>(*real).GetVDim() : 3),
          real_(std::move(real)), imag_(std::move(imag))
    {
        detail::requirePresentReentrant(real_, "ComplexVectorFromParts");
        detail::requirePresentReentrant(imag_, "ComplexVectorFromParts");
    }

    void evaluate(ComplexVector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        FixedVector re;
        FixedVector im;
        const_cast<mfem::VectorCoefficient&>(*real_).Eval(re, T, ip);
        const_cast<mfem::VectorCoefficient&>(*imag_).Eval(im, T, ip);
        int const n = GetVDim();
        V.SetSize(n);
        // The shorter part is filled with zeros: with n = 3 and an imaginary part of size 2, V(2)
        // is (re(2), 0). Imaginary entries beyond n are dropped.
        for (int i = 0; i < n; ++i) V(i) = {i < re.Size() ? re(i) : 0.0, i < im.Size() ? im(i) : 0.0};
    }

    // The references point into engines this object shares, so a caller must not keep them longer
    // than something that owns those engines.
    mfem::VectorCoefficient const& real() const override { return *real_; }
    mfem::VectorCoefficient const& imag() const override { return *imag_; }

  private:
    std::shared_ptr<mfem::VectorCoefficient const> real_;
    std::shared_ptr<mfem::VectorCoefficient const> imag_;
};

} // namespace vornel

#if MFEM_VERSION <= 40700
namespace mfem {
using ComplexVectorFromParts = ::vornel::ComplexVectorFromParts;
} // namespace mfem
#endif
