#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/ManagerSupport.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel {

using WeakFormManager_detail::attributeArray;

namespace {

void refuseFaces(BilinearFormComplex const& form)
{
    if (form.isFace()) throw std::runtime_error("Face integrators are not supported for complex bilinear forms.");
}

} // namespace

void WeakFormTraits<NumberType::Complex>::addRegionIntegrator(mfem::ParSesquilinearForm& target,
                                                              BilinearFormComplex& form)
{
    refuseFaces(form);
    target.AddDomainIntegrator(form.getIntegratorReal(), form.getIntegratorImag(), attributeArray(form));
}

void WeakFormTraits<NumberType::Complex>::addBoundaryIntegrator(mfem::ParSesquilinearForm& target,
                                                                BilinearFormComplex& form)
{
    refuseFaces(form);
    target.AddBoundaryIntegrator(form.getIntegratorReal(), form.getIntegratorImag(), attributeArray(form));
}

WeakFormManagerComplex::~WeakFormManagerComplex() = default;

namespace WeakFormManager_detail {

using ComplexManager = WeakFormManagerBase<NumberType::Complex>;

ComplexManager::WeakFormManagerBase(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type,
                                    MatrixType matrix_type, bool with_mass_system)
    : Skeleton(space, assembly_type, matrix_type, with_mass_system)
{
}

ComplexManager::~WeakFormManagerBase() = default;

void ComplexManager::assembleCeedStiffness()
{
    throw std::runtime_error("WeakFormManager: CEED assembly requires real-valued forms.");
}

void ComplexManager::assembleAndFinalize(mfem::ParComplexGridFunction& x)
{
    assembleAndFinalize();
    // y += scale * A v with the part's assembled matrix, or with its operator at the
    // partial and full levels, where there is no matrix but the operator was just set up.
    auto addProduct = [this](mfem::ParBilinearForm& a, mfem::Vector const& v, mfem::Vector& y, double scale) {
        if (a.HasSpMat())
        {
            a.SpMat().AddMult(v, y, scale);
            return;
        }
        if (skip_bilinear_ || a.GetAssemblyLevel() == mfem::AssemblyLevel::LEGACY)
            throw std::runtime_error("WeakFormManager::assembleAndFinalize(complex): the main form holds no "
                                     "assembled operator to subtract; assemble the bilinear forms first.");
        mfem::Vector product(y.Size());
        a.Mult(v, product);
        y.Add(scale, product);
    };
    mfem::ParBilinearForm& ar = bilinear_form_->real();
    mfem::ParBilinearForm& ai = bilinear_form_->imag();
    mfem::ParLinearForm& br = linear_form_->real();
    mfem::ParLinearForm& bi = linear_form_->imag();
    addProduct(ar, x.real(), br, -1.0);
    addProduct(ai, x.imag(), br, 1.0);
    addProduct(ar, x.imag(), bi, -1.0);
    addProduct(ai, x.real(), bi, -1.0);
}

} // namespace WeakFormManager_detail

} // namespace vornel
