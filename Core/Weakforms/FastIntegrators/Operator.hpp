#pragma once
// libCEED composite operators presented as mfem::Operators.
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"

#include <ceed.h>

#include <memory>
#include <optional>
#include <vector>

#include <linalg/operator.hpp>
#include <linalg/vector.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

// The sum of the sub-operators added to it; products lend MFEM memory to libCEED without
// copying, for the length of one call.
class CeedOp : public mfem::Operator
{
  public:
    CeedOp(int height, int width);
    CeedOp(int height, int width, Ceed ceed);
    CeedOp(CeedOp const&) = delete;
    CeedOp& operator=(CeedOp const&) = delete;

    // Takes over the caller's references to both handles; opTranspose may be null.
    void addSubOperator(CeedOperator op, CeedOperator opTranspose);
    void finalize();
    void destroyAssemblyData() const;

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    // An operator built without transposes refuses the transposed products instead of
    // silently returning zero.
    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override;
    void AddMult(mfem::Vector const& x, mfem::Vector& y, double const a = 1.0) const override;
    void AddMultTranspose(mfem::Vector const& x, mfem::Vector& y, double const a = 1.0) const override;
    void AssembleDiagonal(mfem::Vector& diag) const override;
    ~CeedOp() override;

    CeedOperator op_ = nullptr;   // forward composite
    CeedOperator op_t_ = nullptr; // transpose composite
    CeedVector u_ = nullptr;      // lends the input side during one call
    CeedVector v_ = nullptr;      // lends the output side or the diagonal
    mfem::Vector scale_;          // optional row scaling of the forward operator
    mutable mfem::Vector work_;   // scratch of the scaled add-products

  protected:
    bool hasTranspose() const;
};

// A CeedOp of a symmetric form: the transposed products are the forward ones.
class SymmetricCeedOp : public CeedOp
{
  public:
    using CeedOp::CeedOp;
    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override;
    void AddMultTranspose(mfem::Vector const& x, mfem::Vector& y, double const a = 1.0) const override;
    ~SymmetricCeedOp() override = default;
};

// Several square CeedOps of one size applied as their sum, one after another.
class ParallelCeedOp : public mfem::Operator
{
  public:
    ParallelCeedOp(int height, int width, std::vector<std::unique_ptr<CeedOp>> ops);

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override;
    void MultTranspose(mfem::Vector const& x, mfem::Vector& y) const override;
    void AddMult(mfem::Vector const& x, mfem::Vector& y, double const a = 1.0) const override;
    void AddMultTranspose(mfem::Vector const& x, mfem::Vector& y, double const a = 1.0) const override;
    void AssembleDiagonal(mfem::Vector& diag) const override;
    ~ParallelCeedOp() override;

    std::vector<std::unique_ptr<CeedOp>> ops_;
    std::shared_ptr<int const> token_;
    std::shared_ptr<std::vector<std::optional<CooToCsrMap>>> maps_;

  private:
    template <typename Action>
    void sumOver(Action&& action, mfem::Vector& out) const;
};

void stripAssemblyDataOnHost(CeedOperator op);

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
