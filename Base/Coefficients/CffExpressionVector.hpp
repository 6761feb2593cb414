#pragma once
// A vector coefficient function given as a formula in text. Besides the references and
// component accessors of the scalar expressions it understands vector literals "[a, b, c]"
// and cross(A, B); the value is the three components of the whole text.
#include "Base/Coefficients/CffExpressionScalar.hpp"

namespace vornel {

// One compiled copy of a vector program with the values its variables read and its result.
struct CompiledVectorExpression
{
    std::deque<double> scalarValues;
    std::deque<std::array<double, 3>> vectorValues;
    std::deque<mfem::Vector> vectorViews;
    std::array<double, 3> result{0.0, 0.0, 0.0};
    CffExpression::Bindings bindings;
    ExpressionProgram program;
    // Whether one evaluation completed; until then references run under the cycle guard.
    bool evaluated = false;
};

class VectorCffEngine;

class CffExpressionVector
    : public CffExpressionFunction<CffVectorVariableInputTrait, CffEngineValueType::Vector, VectorCffEngine>
{
  public:
    VORNEL_CLASS_KEY("CffExpressionVector")

    explicit CffExpressionVector(std::string const& expression);
    explicit CffExpressionVector(Properties const& properties);
};

class VectorCffEngine : public VectorEngine<VectorCffEngine>
{
  public:
    VectorCffEngine(std::string const& text, CoefficientFunctionManager const* manager);
    ~VectorCffEngine() override;

    // As ScalarCffEngine::compileAlone.
    static void compileAlone(std::string const& text, std::shared_ptr<CoefficientFunctionManager const> const& manager);

    void evaluate(mfem::Vector& value, mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point) const;

  private:
    mutable PerThreadInstances<CompiledVectorExpression> instances_;
    std::string text_; // named where it evaluates to a value that is not a number
};

} // namespace vornel
