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
#include <optional>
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

    // What a caller keeps from one solve to the next. A caller whose bilinear forms depend on
    // nothing that changes between its solves but the numbers of a key (its step size, its
    // constants) states the key before each solve, and drops what is kept when it resets its
    // forms. While the key, the essential dofs, the coupling coefficient, the spaces, the
    // meshes and the fields' last assemblies are those of the solve that built them, the
    // fields' eliminated blocks, the couplings and the preconditioners of that solve serve
    // again: only the linear forms are assembled, and the eliminated values enter the
    // right-hand side as products with the kept matrices. No key assembles every time. The
    // choice is made once for all processes.
    class Kept
    {
      public:
        void setKey(std::optional<std::vector<double>> key) { key_ = std::move(key); }
        bool hasKey() const { return key_.has_value(); }
        // Whether the last solve used the operators of the one before.
        bool keptLast() const { return kept_last_; }
        // The next solve assembles and sets up everything again.
        void drop()
        {
            operators_.reset();
            kept_last_ = false;
        }

      private:
        friend class BlockSolver;
        struct Operators;
        std::optional<std::vector<double>> key_;
        std::shared_ptr<Operators> operators_;
        bool kept_last_ = false;
    };

    // Returns whether conjugate gradients converged and the field residual norm at the
    // initial guess. Collective.
    static std::pair<bool, double> solve(WeakFormManager& manager, std::vector<FieldSpec> specs,
                                         double couplingCoefficient, Settings const& settings, Border* border,
                                         Kept* kept = nullptr);
};

} // namespace vornel
