#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/ManagerSupport.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel {

using WeakFormManager_detail::attributeArray;

namespace {

constexpr char const* kNoAuxChannel = "WeakFormManager: the auxiliary-source channel requires real-valued forms.";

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
using Traits = WeakFormTraits<NumberType::Complex>;

ComplexManager::WeakFormManagerBase(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                             bool with_mass_system)
    : space_(space), matrix_type_(matrix_type), assembly_type_(assembly_type)
{
    makeBilinearForms(with_mass_system);
    makeLinearForm();
}

ComplexManager::WeakFormManagerBase(WeakFormManagerBase const& other)
    : Registration(other), space_(other.space_), matrix_type_(other.matrix_type_),
      assembly_type_(other.assembly_type_), bilinear_forms_(other.bilinear_forms_),
      bilinear_form_(other.bilinear_form_), mass_forms_(other.mass_forms_), mass_form_(other.mass_form_),
      linear_forms_(other.linear_forms_), linear_form_(other.linear_form_), skip_zeros_(other.skip_zeros_),
      skip_bilinear_(other.skip_bilinear_), skip_linear_(other.skip_linear_), ceed_assembly_(other.ceed_assembly_)
{
}

// The library forms go first: their integrators read coefficients the form objects own.
ComplexManager::~WeakFormManagerBase()
{
    bilinear_form_.reset();
    mass_form_.reset();
    linear_form_.reset();
}

void ComplexManager::makeBilinearForms(bool with_mass_system)
{
    auto const level = static_cast<mfem::AssemblyLevel>(assemblyLevelOf(assembly_type_));
    bilinear_form_ = std::make_shared<mfem::ParSesquilinearForm>(&space_, mfem::ComplexOperator::HERMITIAN);
    bilinear_form_->SetAssemblyLevel(level);
    if (with_mass_system)
    {
        mass_form_ = std::make_shared<mfem::ParSesquilinearForm>(&space_, mfem::ComplexOperator::HERMITIAN);
        mass_form_->SetAssemblyLevel(level);
    }
}

void ComplexManager::makeLinearForm()
{
    linear_form_ = std::make_shared<mfem::ParComplexLinearForm>(&space_, mfem::ComplexOperator::HERMITIAN);
}

mfem::ParSesquilinearForm& ComplexManager::getBilinearFormMass() const
{
    if (!mass_form_) throw std::runtime_error(kNoMassSystem);
    return *mass_form_;
}

void ComplexManager::addBilinearForm(Marker const& marker, std::shared_ptr<BilinearFormComplex> const& form, FormType type)
{
    mfem::ParSesquilinearForm* target = nullptr;
    if (type == FormType::Mass)
    {
        if (!mass_form_) throw std::runtime_error(kNoMassSystem);
        mass_forms_.push_back(form);
        target = mass_form_.get();
    }
    else
    {
        bilinear_forms_.push_back(form);
        target = bilinear_form_.get();
    }
    switch (marker.getWhere())
    {
    case Where::Volume:
        Traits::addRegionIntegrator(*target, *form);
        break;
    case Where::Boundary:
        Traits::addBoundaryIntegrator(*target, *form);
        break;
    default:
        throw std::runtime_error("Unknown marker type");
    }
}

void ComplexManager::addLinearForm(Marker const& marker, std::shared_ptr<LinearFormComplex> const& form)
{
    linear_forms_.push_back(form);
    switch (marker.getWhere())
    {
    case Where::Volume:
        linear_form_->AddDomainIntegrator(form->getIntegratorReal(), form->getIntegratorImag(), attributeArray(*form));
        break;
    case Where::Boundary:
        linear_form_->AddBoundaryIntegrator(form->getIntegratorReal(), form->getIntegratorImag(),
                                            attributeArray(*form));
        break;
    default:
        throw std::runtime_error("Unknown marker type");
    }
}

void ComplexManager::assembleBilinear(bool newton)
{
    if (skip_bilinear_) return;
    if (mass_form_)
    {
        PerformanceTracker timer("WeakFormManager::Mass::Assemble");
        mass_form_->Assemble(skip_zeros_ ? 1 : 0);
    }
    if (newton) newton_.on = true;
    {
        PerformanceTracker timer("WeakFormManager::Bilinear::Assemble");
        bilinear_form_->Assemble(skip_zeros_ ? 1 : 0);
    }
    applyChannel();
}

// The marked pairs applied to x in complex arithmetic:
//   r_r += M_r x_r - M_i x_i,   r_i += M_r x_i + M_i x_r.
void ComplexManager::applyChannel()
{
    if (!newton_.on || newton_.solution == nullptr || newton_.out == nullptr) return;
    int const n = linear_form_->real().Size();
    mfem::Vector& x = *newton_.solution;
    mfem::Vector& r = *newton_.out;
    if (x.Size() != 2 * n || r.Size() != 2 * n)
        throw std::runtime_error(std::format("WeakFormManager: the complex solution has {} values; the field has {} "
                                             "(real parts, then imaginary parts).",
                                             x.Size(), 2 * n));
    mfem::Vector xr(x.GetData(), n), xi(x.GetData() + n, n);
    mfem::Vector rr(r.GetData(), n), ri(r.GetData() + n, n);
    addMarkedProduct(bilinear_form_->real(), true, xr, rr);
    addMarkedProduct(bilinear_form_->real(), true, xi, ri);
    addMarkedProduct(bilinear_form_->imag(), true, xi, rr, -1.0);
    addMarkedProduct(bilinear_form_->imag(), true, xr, ri);
}

void ComplexManager::assemble()
{
    newton_ = {};
    assembleBilinear(false);
    assembleLinearForm();
}

void ComplexManager::assemble(mfem::GridFunction& x)
{
    newton_.solution = &x;
    assembleBilinear(true);
    assembleLinearForm();
}

void ComplexManager::assemble(mfem::GridFunction&, mfem::GridFunction&)
{
    throw std::runtime_error(kNoAuxChannel);
}

void ComplexManager::assembleLinearForm()
{
    PerformanceTracker timer("WeakFormManager::Linear::Assemble");
    linear_form_->Assemble();
}

void ComplexManager::finalize()
{
    if (skip_bilinear_) return;
    {
        PerformanceTracker timer("WeakFormManager::Bilinear::Finalize");
        bilinear_form_->Finalize(skip_zeros_ ? 1 : 0);
    }
    if (mass_form_)
    {
        PerformanceTracker timer("WeakFormManager::Mass::Finalize");
        mass_form_->Finalize(skip_zeros_ ? 1 : 0);
    }
}

void ComplexManager::assembleCeedStiffness()
{
    throw std::runtime_error("WeakFormManager: CEED assembly requires real-valued forms.");
}

void ComplexManager::assembleAndFinalize()
{
    assemble();
    finalize();
}

void ComplexManager::assembleAndFinalize(mfem::GridFunction& x)
{
    // The channel and the solution pointer never outlive this call, also on failure.
    struct Release
    {
        ComplexManager* self;
        ~Release()
        {
            self->newton_ = {};
            self->current_solution_ = nullptr;
        }
    } release{this};
    mfem::Vector residual(x.Size());
    residual = 0.0;
    newton_.out = &residual;
    assemble(x);
    *linear_form_ -= residual;
    newton_ = {};
    current_solution_ = &x;
    finalize();
}

void ComplexManager::assembleAndFinalize(mfem::GridFunction&, mfem::GridFunction&)
{
    throw std::runtime_error(kNoAuxChannel);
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

void ComplexManager::recover(mfem::Vector const& X, GfVariableBase<NumberType::Complex>& x) const
{
    bilinear_form_->RecoverFEMSolution(X, *linear_form_, x.getGridFunction());
}

void ComplexManager::update()
{
    bilinear_form_->Update();
    linear_form_->Update();
    if (mass_form_) mass_form_->Update();
}

void ComplexManager::resetFormsRhs()
{
    linear_form_.reset();
    linear_forms_.clear();
    makeLinearForm();
}

void ComplexManager::resetForms()
{
    resetFormsRhs();
    // New library forms before the objects go: the old forms' integrators read them.
    makeBilinearForms(mass_form_ != nullptr);
    bilinear_forms_.clear();
    mass_forms_.clear();
}

void ComplexManager::printInfo() const
{
    logFormsInfo(matrix_type_, bilinear_forms_, mass_forms_.size(), linear_forms_, skip_zeros_);
}

} // namespace WeakFormManager_detail

} // namespace vornel
