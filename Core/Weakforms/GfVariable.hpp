#pragma once
// A model's solved field: a grid function on the model's space, created zero, written by
// the solvers and carried across mesh changes through the MeshManagedField interface.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Weakforms/NumberType.hpp"

#include <iosfwd>
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

template <NumberType N>
struct GridFunctionOf;
template <>
struct GridFunctionOf<NumberType::Real>
{
    using type = mfem::ParGridFunction;
};
template <>
struct GridFunctionOf<NumberType::Complex>
{
    using type = mfem::ParComplexGridFunction;
};

template <NumberType N>
class GfVariableBase : public MeshManagedField
{
  public:
    using GridFunction = typename GridFunctionOf<N>::type;

    explicit GfVariableBase(mfem::ParFiniteElementSpace& space);
    ~GfVariableBase() override;
    GfVariableBase(GfVariableBase const&) = delete;
    GfVariableBase& operator=(GfVariableBase const&) = delete;

    mfem::ParFiniteElementSpace* meshManagedSpace() override { return managed_space_; }
    void meshManagedUpdate() override { Update(); }
    void meshManagedZero() override;
    mfem::ParGridFunction* meshManagedRealGridFunction() override;
    MeshChangeFieldPolicy& meshChangePolicy() override { return change_policy_; }

    // Brings the values onto the space after the space was updated for a changed mesh.
    virtual void Update();

    // For a space that is rebuilt rather than updated (a reloaded mesh, a new order): the
    // variable and its grid function keep their identity, so engines that other models
    // bound to them stay valid. `release` frees the values before the old space goes;
    // `rebind` then puts the variable on the new space, its values zero.
    void release();
    void rebind(mfem::ParFiniteElementSpace& space);

    // The values; the variable itself stays fixed while solvers and initial conditions
    // write into them.
    GridFunction& getGridFunction() const { return *grid_function_; }
    mfem::ParFiniteElementSpace& getSpace() const { return *managed_space_; }
    // Whether every local value (both parts of a complex one) is a finite number.
    bool isFinite() const;

  private:
    mfem::ParFiniteElementSpace* managed_space_;
    std::unique_ptr<GridFunction> grid_function_;
    MeshChangeFieldPolicy change_policy_;
    // The space's sequence the values belong to.
    long space_sequence_;
};

extern template class GfVariableBase<NumberType::Real>;
extern template class GfVariableBase<NumberType::Complex>;

class GfVariable : public GfVariableBase<NumberType::Real>
{
  public:
    using GfVariableBase::GfVariableBase;
};

class GfVariableComplex : public GfVariableBase<NumberType::Complex>
{
  public:
    using GfVariableBase::GfVariableBase;
};

// "[re+imj, re-imj, ...]", one entry per degree of freedom, in the stream's number format.
std::ostream& operator<<(std::ostream& os, GfVariableComplex const& variable);

} // namespace vornel
