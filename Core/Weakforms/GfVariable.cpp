#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Types/Formatting.hpp"

#include <mfem.hpp>

#include <ostream>

namespace vornel {

template <NumberType N>
GfVariableBase<N>::GfVariableBase(mfem::ParFiniteElementSpace& space)
    : managed_space_(&space), grid_function_(std::make_unique<GridFunction>(&space))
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
    grid_function_->Update();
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
