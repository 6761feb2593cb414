#pragma once
// Evaluation of a finite-element solution at one reference point of one element, its
// value, curl or gradient, from per-thread cached reference bases and the element map
// applied directly: no allocation once warm and no shared mutable state, so several
// threads may evaluate at once. Unsupported cases report failure and the caller falls
// back to the library, which the coefficient wrappers below serialise under one lock.
#include "Core/Coefficients/ReentrantEngineTag.hpp"

#include <fem/coefficient.hpp>

#include <functional>
#include <stdexcept>
#include <string_view>

namespace vornel {

namespace FastFieldEvaluation {

// True when the fast path produced `out`; on false `out` is unspecified.
bool value(mfem::GridFunction const& gf, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
           mfem::Vector& out);
bool curl(mfem::GridFunction const& gf, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
          mfem::Vector& out);
bool gradient(mfem::GridFunction const& gf, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
              mfem::Vector& out);
// The gradient of every component of a vector field of scalar elements: row k is ∇u_k.
bool vectorGradient(mfem::GridFunction const& gf, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                    mfem::DenseMatrix& out);

// The same at `ip`, by the library under the fallback lock when the fast path fails.
void vectorGradientOrLocked(mfem::GridFunction const& gf, mfem::ElementTransformation& T,
                            mfem::IntegrationPoint const& ip, mfem::DenseMatrix& out);

// The curl at T's current point, by the library when the fast path fails (unlocked).
void curl_or_mfem(mfem::GridFunction const& gf, mfem::ElementTransformation& T, mfem::Vector& out);

namespace internal {

// Basis tables computed so far on this process, on per-thread element copies and on the
// shared elements (when no copy could be made), for the tests.
struct TableCounts
{
    long onCopies = 0;
    long onShared = 0;
};
TableCounts tableCounts();

} // namespace internal

} // namespace FastFieldEvaluation

// A field set from a function (a held value, an initial value) that reads the same field is
// a reference of the field to itself: the guard marks the field's values on this thread while
// it is set, and the engines below refuse to read them meanwhile with FieldReadWhileSet. The
// values, not the field object, are marked: a model may read a field through another that
// views the same values (one component of a field of several, a field's parts).
class FieldBeingSet
{
  public:
    explicit FieldBeingSet(mfem::GridFunction const& field);
    ~FieldBeingSet();
    FieldBeingSet(FieldBeingSet const&) = delete;
    FieldBeingSet& operator=(FieldBeingSet const&) = delete;
};

class FieldReadWhileSet : public std::runtime_error
{
  public:
    FieldReadWhileSet();
};

// Sets `field` (an initial or held value) from `function` by `project`, under FieldBeingSet.
// Every model sets such values here, so none reads a field it is setting. A function that
// fails at a point gives zero from then on, so that the projection, which may communicate,
// runs to its end on every process; then the first failure reaches every process, `elsewhere`
// telling the processes that met none (empty: the words of the lowest failing process).
// Collective.
void setFromFunction(mfem::GridFunction const& field, mfem::Coefficient& function,
                     std::function<void(mfem::Coefficient&)> const& project, std::string_view elsewhere = {});
void setFromFunction(mfem::GridFunction const& field, mfem::VectorCoefficient& function,
                     std::function<void(mfem::VectorCoefficient&)> const& project, std::string_view elsewhere = {});

class FastGridFunctionCoefficient : public mfem::GridFunctionCoefficient, public ReentrantEngineTag
{
  public:
    explicit FastGridFunctionCoefficient(mfem::GridFunction const* gf)
        : mfem::GridFunctionCoefficient(gf, 1), component_(1)
    {
    }
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override;

  private:
    int component_; // 1-based
};

class FastVectorGridFunctionCoefficient : public mfem::VectorGridFunctionCoefficient, public ReentrantEngineTag
{
  public:
    explicit FastVectorGridFunctionCoefficient(mfem::GridFunction const* gf) : mfem::VectorGridFunctionCoefficient(gf)
    {
    }
    using mfem::VectorGridFunctionCoefficient::Eval;
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override;
};

// Evaluates at the point set on T, as the library's curl coefficient does.
class FastCurlGridFunctionCoefficient : public mfem::CurlGridFunctionCoefficient, public ReentrantEngineTag
{
  public:
    // The library sizes the curl from the first local cell, which a process holding none lacks.
    explicit FastCurlGridFunctionCoefficient(mfem::GridFunction const* gf);
    using mfem::CurlGridFunctionCoefficient::Eval;
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override;
};

// Evaluates at the point set on T, as the library's gradient coefficient does.
class FastGradientGridFunctionCoefficient : public mfem::GradientGridFunctionCoefficient, public ReentrantEngineTag
{
  public:
    explicit FastGradientGridFunctionCoefficient(mfem::GridFunction const* gf)
        : mfem::GradientGridFunctionCoefficient(gf)
    {
    }
    using mfem::GradientGridFunctionCoefficient::Eval;
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override;
};

} // namespace vornel
