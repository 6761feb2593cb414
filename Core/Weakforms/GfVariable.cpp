#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Support/Formatting.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace vornel {

template <NumberType N>
bool GfVariableBase<N>::isFinite() const
{
    if (!grid_function_) return true;
    // A complex grid function holds both parts in its one vector.
    mfem::Vector const& values = *grid_function_;
    double const* data = values.HostRead();
    return std::all_of(data, data + values.Size(), [](double x) { return std::isfinite(x); });
}

template <NumberType N>
GfVariableBase<N>::GfVariableBase(mfem::ParFiniteElementSpace& space)
    : managed_space_(&space), grid_function_(std::make_unique<GridFunction>(&space)),
      space_sequence_(space.GetSequence())
{
    meshManagedZero();
}

template <NumberType N>
GfVariableBase<N>::~GfVariableBase() = default;

template <NumberType N>
void GfVariableBase<N>::meshManagedZero()
{
    if constexpr (N == NumberType::Real)
    {
        *grid_function_ = 0.0;
    }
    else
    {
        grid_function_->real() = 0.0;
        grid_function_->imag() = 0.0;
    }
}

template <NumberType N>
mfem::ParGridFunction* GfVariableBase<N>::meshManagedRealGridFunction()
{
    if constexpr (N == NumberType::Real)
        return grid_function_.get();
    else
        return nullptr;
}

template <NumberType N>
void GfVariableBase<N>::Update()
{
    // Without an update operator (a reloaded or replaced mesh) the library only resizes,
    // leaving the old numbers and uninitialised memory in place: nothing maps them onto
    // the new mesh, so the field starts from zero instead.
    bool const rebuilt = managed_space_->GetSequence() != space_sequence_;
    bool const carried = managed_space_->GetUpdateOperator() != nullptr;
    grid_function_->Update();
    space_sequence_ = managed_space_->GetSequence();
    if (rebuilt && !carried) meshManagedZero();
    // A rebalanced nonconforming mesh hands the processes values of a shared or hanging
    // degree of freedom that disagree; the models' residuals read the local values, so a
    // solve from such a field would not reach the system's answer. Each degree of freedom
    // takes its owner's value, which every process then sees alike.
    if (rebuilt && carried)
    {
        auto agree = [](mfem::ParGridFunction& part) {
            std::unique_ptr<mfem::HypreParVector> owned(part.GetTrueDofs());
            part.SetFromTrueDofs(*owned);
        };
        if constexpr (N == NumberType::Real)
        {
            agree(*grid_function_);
        }
        else
        {
            agree(grid_function_->real());
            agree(grid_function_->imag());
        }
    }
}

template <NumberType N>
void GfVariableBase<N>::release()
{
    if constexpr (N == NumberType::Real) static_cast<mfem::Vector&>(*grid_function_).Destroy();
}

template <NumberType N>
void GfVariableBase<N>::rebind(mfem::ParFiniteElementSpace& space)
{
    // The library's complex grid function cannot change its space (its parts are views into
    // it), so only a real variable keeps its identity through a rebuild.
    if constexpr (N == NumberType::Complex)
    {
        throw std::logic_error("GfVariableComplex cannot move to another space; make a new variable.");
    }
    else
    {
        managed_space_ = &space;
        grid_function_->SetSpace(&space);
        space_sequence_ = space.GetSequence();
        meshManagedZero();
    }
}

template class GfVariableBase<NumberType::Real>;
template class GfVariableBase<NumberType::Complex>;

std::ostream& operator<<(std::ostream& os, GfVariableComplex const& variable)
{
    auto const& field = variable.getGridFunction();
    printComplexEntries(os, field.real(), field.imag());
    return os;
}

} // namespace vornel
