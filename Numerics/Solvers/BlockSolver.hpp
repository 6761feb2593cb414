#pragma once
// One coupled, real, symmetric system of several fields of a block weak-form manager,
// solved by block-preconditioned conjugate gradients; an optional border of a few global
// variables coupled through dense columns is eliminated exactly by the Schur complement.
#include <general/array.hpp>
#include <linalg/densemat.hpp>
#include <linalg/vector.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class WeakFormManager;

class BlockSolver
{
  public:
    BlockSolver() = delete;

    struct FieldSpec
    {
        mfem::Array<int> essentialTrueDofs;
        // The field's grid function: initial guess and essential values on entry, the
        // solution on return.
        std::reference_wrapper<mfem::Vector> solution;
        // The preconditioner of the field's diagonal block.
        std::function<std::shared_ptr<mfem::Solver>(mfem::HypreParMatrix&, mfem::ParFiniteElementSpace&)>
            preconditionerFactory;
    };

    struct Settings
    {
        double relativeTolerance;
        double absoluteTolerance;
        std::int32_t maxIterations;
        std::uint8_t printLevel;
    };

    // k border variables: [A G; Gᵀ D] [x; y] = [b; r].
    struct Border
    {
        // Each of the full field length (the fields' true dofs in field order).
        std::vector<mfem::Vector> columns;
        mfem::DenseMatrix matrix;
        mfem::Vector rhs;
        // Current values on entry (used when of size k), the solved ones on return.
        mfem::Vector solution;
    };

    // Returns whether conjugate gradients converged and the field residual norm at the
    // initial guess. Collective.
    static std::pair<bool, double> solve(WeakFormManager& manager, std::vector<FieldSpec> specs,
                                         double couplingCoefficient, Settings const& settings, Border* border);
};

} // namespace vornel
