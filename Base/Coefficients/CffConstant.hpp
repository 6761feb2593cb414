/*
 * Each class here pairs a storable function object with a nested engine that does the evaluating.
 * An engine holds its own copy of the numbers, so evaluate ignores the transformation and the
 * point it is given, and coefficientOrder is 0. The scalar engine alone has a setter, and the
 * scalar class alone keeps a list of engines; a vector or matrix engine returns what it was
 * constructed with for as long as it lives.
 */
#pragma once
// Coefficient functions whose value depends on neither position nor time. A constant
// scalar can change its value after engines were handed out: setValue reaches every
// engine still alive, so forms that hold one follow without being rebuilt.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ConstantNumbersTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"

#include <memory>
#include <vector>

namespace vornel {

class CffConstantScalar : public CffScalarVariableInputTrait, public ConstantNumbersTrait
{
  public:
    std::vector<double> heldNumbers() const override { return {value_}; }
    VORNEL_CLASS_KEY("CffConstantScalar")
    static constexpr auto Admits = admits(Range::finite("value", "Value"));

    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(double value) : value_(value) {}
        double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return value_; }
        int coefficientOrder() const override { return 0; }
        // A plain, unsynchronised write to the number evaluate reads, so it must not run while
        // another thread is evaluating this engine.
        void setValue(double value) { value_ = value; }
        double getValue() const { return value_; }

      private:
        double value_;
    };

    explicit CffConstantScalar(double value);
    explicit CffConstantScalar(Properties const& properties);

    std::string_view getName() const override;
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;

    double getValue() const { return value_; }
    void setValue(double value);

    // The engines handed out and possibly still alive, oldest first.
    std::size_t trackedEngineCount() const { return engines_.size(); }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    // The first value of prune_at_: a list of up to seven entries is left alone, even if some of
    // its engines are gone.
    static constexpr std::size_t minimumPruneAt = 8;

    double value_ = 0.0;
    // Weak pointers, so that the list does not keep an engine alive after its users drop it; an
    // entry has to be locked, and may prove expired, before its engine is touched. Mutable so that
    // const members can change the list.
    mutable std::vector<std::weak_ptr<CffEngine>> engines_;
    // The list length at which released engines are next dropped.
    mutable std::size_t prune_at_ = minimumPruneAt;
};

class CffConstantVector : public CffVectorVariableInputTrait, public ConstantNumbersTrait
{
  public:
    std::vector<double> heldNumbers() const override { return {value_(0), value_(1), value_(2)}; }
    // Reports nothing, although heldNumbers reports all three components: (0, 0, -1) gives three
    // held numbers and no signed ones.
    std::vector<double> signedNumbers() const override { return {}; }
    VORNEL_CLASS_KEY("CffConstantVector")
    static constexpr auto Admits = admits(Range::finite("x", "X"), Range::finite("y", "Y"), Range::finite("z", "Z"),
                                          Range::finite("vec"));

    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        // The dimension given to the base must agree with the size evaluate sets.
        explicit CffEngine(FixedVector const& value) : VectorEngine(3), value_(value) {}
        void evaluate(mfem::Vector& V, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            // The caller's vector may arrive with another size, and the writes below need three
            // entries.
            V.SetSize(3);
            V(0) = value_(0);
            V(1) = value_(1);
            V(2) = value_(2);
        }
        int coefficientOrder() const override { return 0; }

      private:
        FixedVector value_;
    };

    CffConstantVector(double x, double y, double z);
    explicit CffConstantVector(FixedVector const& value);
    explicit CffConstantVector(Properties const& properties);
    // Declaring this suppresses the implicit move constructor, so a vector that is moved from is
    // copied as well.
    CffConstantVector(CffConstantVector const& other);

    static CffConstantVector Zero() { return CffConstantVector(0.0, 0.0, 0.0); }
    static CffConstantVector X() { return CffConstantVector(1.0, 0.0, 0.0); }
    static CffConstantVector Y() { return CffConstantVector(0.0, 1.0, 0.0); }
    static CffConstantVector Z() { return CffConstantVector(0.0, 0.0, 1.0); }

    std::string_view getName() const override;
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;
    FixedVector const& getValue() const { return value_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    FixedVector value_;
};

// Unlike the scalar and the vector, the matrix does not report its numbers through
// ConstantNumbersTrait, and it names its serialization bases itself.
class CffConstantMatrix : public CffMatrixVariableTrait, public SerializationTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("CffConstantMatrix")
    static constexpr auto Admits =
        admits(Range::finite("xx", "XX"), Range::finite("yy", "YY"), Range::finite("zz", "ZZ"),
               Range::finite("xy", "XY"), Range::finite("xz", "XZ"), Range::finite("yz", "YZ"), Range::finite("value"));

    class CffEngine : public MatrixEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(FixedMatrix const& value) : MatrixEngine(3, 3), value_(value) {}
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation&, mfem::IntegrationPoint const&) const
        {
            K.SetSize(3, 3);
            // Goes column by column, the order in which mfem::DenseMatrix stores its entries. Row
            // and column keep their places, so a matrix that is not symmetric would not come out
            // transposed.
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) K(i, j) = value_(i, j);
        }
        int coefficientOrder() const override { return 0; }

      private:
        FixedMatrix value_;
    };

    // A symmetric matrix: the diagonal first, then xy, xz, yz.
    CffConstantMatrix(double xx, double yy, double zz, double xy, double xz, double yz);
    explicit CffConstantMatrix(FixedMatrix const& value);
    explicit CffConstantMatrix(Properties const& properties);

    std::string_view getName() const override;
    CffEnginePtr<CffEngineValueType::Matrix> getEngine() const override;
    FixedMatrix const& getValue() const { return value_; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    FixedMatrix value_;
};

} // namespace vornel
