#pragma once
// The form manager of one complex (time-harmonic) field: the twin of the real manager
// over the library's sesquilinear and complex linear forms, both in the HERMITIAN
// convention, so that the system reads
//
//   (A_r + i A_i)(x_r + i x_i) = b_r + i b_i.
//
// It carries only the Newton-residual channel (no old-solution source) and no fast
// assembly path: its assembly never looks at the fast-path switch.
#include "Core/Weakforms/WeakFormManagerBase.hpp"

#include "Core/MFEM/Forward.hpp"

namespace vornel {

namespace WeakFormManager_detail {

template <>
class WeakFormManagerBase<NumberType::Complex>
    : public FormRegistration<WeakFormManagerBase<NumberType::Complex>, NumberType::Complex>
{
  public:
    using Registration = FormRegistration<WeakFormManagerBase<NumberType::Complex>, NumberType::Complex>;
    using Registration::addForm;

    WeakFormManagerBase(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                        bool with_mass_system);
    // Member-wise: own lists and switches, shared library forms and form objects.
    WeakFormManagerBase(WeakFormManagerBase const& other);
    WeakFormManagerBase& operator=(WeakFormManagerBase const&) = delete;
    virtual ~WeakFormManagerBase();

    void setSkipZeros(bool skip) { skip_zeros_ = skip; }
    void setSkipBilinearFormAssembly(bool skip) { skip_bilinear_ = skip; }
    bool getSkipBilinearFormAssembly() const { return skip_bilinear_; }
    // Stored only: every complex load is assembled.
    void setSkipLinearFormAssembly(bool skip) { skip_linear_ = skip; }
    bool getSkipLinearFormAssembly() const { return skip_linear_; }
    // Stored only: complex forms are always assembled by the library.
    void enableCeedAssembly(bool on) { ceed_assembly_ = on; }
    bool getCeedAssembly() const { return ceed_assembly_; }

    MatrixType getMatrixType() const { return matrix_type_; }
    AssemblyType getAssemblyType() const { return assembly_type_; }
    mfem::ParFiniteElementSpace& getSpace() const { return space_; }
    mfem::ParSesquilinearForm& getBilinearForm() const { return *bilinear_form_; }
    mfem::ParComplexLinearForm& getLinearForm() const { return *linear_form_; }
    mfem::ParSesquilinearForm& getBilinearFormMass() const;
    bool hasMassSystem() const { return mass_form_ != nullptr; }
    std::vector<std::shared_ptr<BilinearFormComplex>> const& getBilinearForms() const { return bilinear_forms_; }
    std::vector<std::shared_ptr<BilinearFormComplex>> const& getMassForms() const { return mass_forms_; }
    std::vector<std::shared_ptr<LinearFormComplex>> const& getLinearForms() const { return linear_forms_; }

    void addBilinearForm(Marker const& marker, std::shared_ptr<BilinearFormComplex> const& form, FormType type);
    void addLinearForm(Marker const& marker, std::shared_ptr<LinearFormComplex> const& form);

    void assemble();
    // `x` holds the real parts of the local dofs followed by the imaginary parts.
    void assemble(mfem::GridFunction& x);
    // Refused: there is no old-solution channel for complex forms.
    void assemble(mfem::GridFunction& x, mfem::GridFunction& x_old);
    void assembleLinearForm();
    void finalize();
    // Refused: complex forms have no fast description.
    void assembleCeedStiffness();
    void assembleCeedRhs() {}
    void assembleThreadedLinearForms() {}
    virtual void resetForms();
    virtual void assembleAndFinalize();
    virtual void assembleAndFinalize(mfem::GridFunction& x);
    virtual void assembleAndFinalize(mfem::GridFunction& x, mfem::GridFunction& x_old);
    // The right-hand side becomes b - A x in complex arithmetic, so that a solve gives
    // the increment of x.
    void assembleAndFinalize(mfem::ParComplexGridFunction& x);

    void recover(mfem::Vector const& X, GfVariableBase<NumberType::Complex>& x) const;

    void update();
    void resetFormsRhs();
    void printInfo() const;

    // While finalize runs inside the one-argument assembleAndFinalize; null otherwise.
    mfem::GridFunction* getCurrentSolution() const { return current_solution_; }

  private:
    // The Newton channel of the main form, engaged for a single assembly.
    struct Channel
    {
        bool on = false;
        mfem::GridFunction* solution = nullptr;
        mfem::Vector* out = nullptr;
    };

    void makeBilinearForms(bool with_mass_system);
    void makeLinearForm();
    void assembleBilinear(bool newton);
    void applyChannel();

    mfem::ParFiniteElementSpace& space_;
    MatrixType matrix_type_;
    AssemblyType assembly_type_;
    std::vector<std::shared_ptr<BilinearFormComplex>> bilinear_forms_;
    std::shared_ptr<mfem::ParSesquilinearForm> bilinear_form_;
    std::vector<std::shared_ptr<BilinearFormComplex>> mass_forms_;
    std::shared_ptr<mfem::ParSesquilinearForm> mass_form_;
    std::vector<std::shared_ptr<LinearFormComplex>> linear_forms_;
    std::shared_ptr<mfem::ParComplexLinearForm> linear_form_;
    bool skip_zeros_ = true;
    bool skip_bilinear_ = false;
    bool skip_linear_ = false;
    bool ceed_assembly_ = false;
    mfem::GridFunction* current_solution_ = nullptr;
    Channel newton_;
};

} // namespace WeakFormManager_detail

class WeakFormManagerComplex : public WeakFormManager_detail::WeakFormManagerBase<NumberType::Complex>
{
  public:
    using Base = WeakFormManager_detail::WeakFormManagerBase<NumberType::Complex>;
    using Base::Base;
    ~WeakFormManagerComplex() override;
};

} // namespace vornel
