#pragma once
// The pieces shared by the scalar and vector expression functions: the rewrite of
// "{name}" references into compiler variables bound to registered functions, the refresh
// of those variables at an evaluation point, and the report of a failed compile.
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace exprtk {
template <typename T>
class parser;
} // namespace exprtk

namespace vornel {

class CffScalarVariableTrait;
class CffVectorVariableTrait;
class CoefficientFunctionManager;
class FixedVector;

class CffExpression
{
  public:
    struct ScalarBinding
    {
        std::string name;
        std::shared_ptr<CffScalarVariableTrait> function;
        std::shared_ptr<mfem::Coefficient const> engine;
        // The reference as the user wrote it, for reports.
        std::string reference;

        // The bound engine's value at the point; the engine must have been prepared.
        double refresh(mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point) const;
    };

    struct VectorBinding
    {
        std::string name;
        std::shared_ptr<CffVectorVariableTrait> function;
        std::shared_ptr<mfem::VectorCoefficient const> engine;
        std::string reference;
        // Set when prepared: the position is read straight from the transformation.
        bool position = false;

        // The bound engine's value at the point, three components; the engine must have
        // been prepared unless the binding reads the position.
        FixedVector refresh(mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point) const;
        // The same into `value`, which keeps wrapping `storage` when the engine answers in
        // storage of its own.
        void refreshInto(mfem::Vector& value, std::array<double, 3>& storage,
                         mfem::ElementTransformation& transformation, mfem::IntegrationPoint const& point) const;
    };

    struct Bindings
    {
        std::string text;
        std::vector<ScalarBinding> scalars;
        std::vector<VectorBinding> vectors;
        // Set when prepared: the only references are to the position.
        bool positionsOnly = false;

        Bindings() = default;
        Bindings(Bindings&& other) noexcept;
        Bindings& operator=(Bindings&& other) noexcept;
        Bindings(Bindings const&) = delete;
        Bindings& operator=(Bindings const&) = delete;
        ~Bindings();

        // Writes the referenced functions' values at the point into the program's
        // variables, in binding order. `guarded` runs each reference under the per-thread
        // cycle guard: a cycle through functions other than expressions recurses through
        // freshly prepared engines, so guarding each compiled copy's first evaluation
        // catches it, and later evaluations need not pay for the guard.
        // A vector's value goes through its view, which wraps its storage in vectorValues.
        void refresh(std::deque<double>& scalarValues, std::deque<std::array<double, 3>>& vectorValues,
                     std::deque<mfem::Vector>& vectorViews, mfem::ElementTransformation& transformation,
                     mfem::IntegrationPoint const& point, bool guarded) const;
    };

    static Bindings resolveBraces(std::string const& text, CoefficientFunctionManager const* manager);

    static std::string formatExprtkError(exprtk::parser<double> const& parser, std::string const& text,
                                         std::string_view what);

    // Follows the references of `bindings` through the expression functions they name and
    // throws std::runtime_error naming the functions of the first cycle found. An
    // expression that refers back to itself would otherwise recurse without end once
    // evaluated, each level preparing a new engine of the same text.
    static void checkReferenceCycles(Bindings const& bindings, CoefficientFunctionManager const* manager);
};

} // namespace vornel
