/*
 * Hands the real and imaginary integrators of a complex form to the library's sesquilinear form,
 * limited to the form's attributes, and throws for what complex forms cannot do: face integrators
 * and CEED stiffness assembly.
 */
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/ManagerSupport.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel {

using WeakFormManager_detail::attributeArray;

namespace {

// Runs before the integrators are fetched, so a refused form leaves the target unchanged.
void refuseFaces(BilinearFormComplex const& form)
{
    if (form.isFace()) throw std::runtime_error("Face integrators are not supported for complex bilinear forms.");
}

} // namespace

void WeakFormTraits<NumberType::Complex>::addRegionIntegrator(mfem::ParSesquilinearForm& target,
                                                              BilinearFormComplex& form)
{
    refuseFaces(form);
    // The library stores the address of the attribute array, not a copy, so the array must outlive
    // the target's assembly.
    target.AddDomainIntegrator(form.getIntegratorReal(), form.getIntegratorImag(), attributeArray(form));
}

void WeakFormTraits<NumberType::Complex>::addBoundaryIntegrator(mfem::ParSesquilinearForm& target,
                                                                BilinearFormComplex& form)
{
    refuseFaces(form);
    // Here the array selects boundary attributes, not element attributes.
    target.AddBoundaryIntegrator(form.getIntegratorReal(), form.getIntegratorImag(), attributeArray(form));
}

WeakFormManagerComplex::~WeakFormManagerComplex() = default;

namespace WeakFormManager_detail {

using ComplexManager = WeakFormManagerBase<NumberType::Complex>;

ComplexManager::~WeakFormManagerBase() = default;

// Fails on every call, whereas the right-hand-side counterpart does nothing.
void ComplexManager::assembleCeedStiffness()
{
    throw std::runtime_error("WeakFormManager: CEED assembly requires real-valued forms.");
}

} // namespace WeakFormManager_detail

} // namespace vornel
