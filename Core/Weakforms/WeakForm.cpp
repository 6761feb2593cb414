#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Support/Assert.hpp"

#include <fem/bilinearform.hpp>
#include <fem/lininteg.hpp>

#include <stdexcept>

namespace vornel {

std::string_view to_string(MatrixType type)
{
    switch (type)
    {
    case MatrixType::SymmetricPositiveDefinite:
        return "Symmetric Positive Definite";
    case MatrixType::SymmetricIndefinite:
        return "Symmetric Indefinite";
    case MatrixType::General:
        return "General";
    default:
        return "Undefined";
    }
}

int assemblyLevelOf(AssemblyType type)
{
    switch (type)
    {
    case AssemblyType::Partial:
        return static_cast<int>(mfem::AssemblyLevel::PARTIAL);
    case AssemblyType::Full:
        return static_cast<int>(mfem::AssemblyLevel::FULL);
    default:
        return static_cast<int>(mfem::AssemblyLevel::LEGACY);
    }
}

void BilinearFormTrait::enableAuxSourceContribution(bool on)
{
    if (on) throw std::runtime_error("BilinearFormTrait: aux-source contribution is not supported by this form.");
}

void BilinearFormComplex::enableAuxSourceContribution(bool on)
{
    assert_with_message(!on, "RhsForm: Auxiliary-source contribution not implemented for complex forms.");
}

LinearFormTrait::ThreadLocalIntegrator::ThreadLocalIntegrator(std::shared_ptr<void const> keep,
                                                              std::unique_ptr<mfem::LinearFormIntegrator> integ)
    : keep_alive(std::move(keep)), integrator(std::move(integ))
{
}
LinearFormTrait::ThreadLocalIntegrator::ThreadLocalIntegrator(ThreadLocalIntegrator&&) noexcept = default;
LinearFormTrait::ThreadLocalIntegrator&
LinearFormTrait::ThreadLocalIntegrator::operator=(ThreadLocalIntegrator&&) noexcept = default;
LinearFormTrait::ThreadLocalIntegrator::~ThreadLocalIntegrator() = default;

} // namespace vornel
