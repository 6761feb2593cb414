#pragma once
// The form managers of one field, real here and complex in WeakFormManagerComplex.hpp,
// both on PerFieldManager: a manager owns the library's main, mass and linear forms on the
// field's space, keeps every form object a model registered (the library forms hold their
// integrators, which read the objects' coefficients), routes each integrator by its
// marker, and assembles with two solution channels:
//
//   b  <-  b - sum A_N x + sum A_S x_old
//
// where A_N are the Newton-marked and A_S the auxiliary-source-marked operators, so that
// a model solves for an increment and gets old-solution terms without a product of its own.
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/LinearSystemFormer.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <concepts>
#include <format>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class TimeStamp;

template <typename Derived, typename Base>
concept IsBaseOf = std::is_base_of_v<Base, Derived>;

namespace WeakFormManager_detail {

template <NumberType N>
class WeakFormManagerBase;

// Routes the form's integrator to the library form by the marker's location (boundary
// or interior faces, restricted or whole-mesh domain); any other location throws a
// runtime error with `unknown_where` before the form gives its integrator up.
void addBilinearIntegrator(mfem::ParBilinearForm& target, Marker const& marker, BilinearFormTrait& form,
                           char const* unknown_where);

// The registration members shared by the real and complex managers: they build a form,
// name it after its marker, set its channel flags and hand it to the manager. `Manager` is
// the manager template itself, which declares the flag and form-type enumerations; it is
// still incomplete here, so its members are named only inside bodies and constraints, which
// are instantiated at a call, and the flags are a deduced parameter held to its flag type.
template <typename Manager, NumberType N>
class FormRegistration
{
    template <typename M>
    using FlagsOf = typename M::Flags;

  public:
    using LinearForm = typename WeakFormTraits<N>::LinearForm;
    using BilinearForm = typename WeakFormTraits<N>::BilinearForm;

    using CoefficientVariant =
        std::variant<std::shared_ptr<mfem::Coefficient const>, std::shared_ptr<mfem::MatrixCoefficient const>>;

    template <IsBaseOf<LinearForm> F, typename... Args>
    F& addForm(std::string name, Marker const& marker, Args&&... args)
    {
        auto form = std::make_shared<F>(std::format("{}::{}", to_string(marker), name), marker,
                                        std::forward<Args>(args)...);
        self().addLinearForm(marker, form);
        return *form;
    }

    template <IsBaseOf<BilinearForm> F, typename FlagType, typename... Args>
        requires(std::same_as<FlagType, FlagsOf<Manager>> &&
                 !(std::same_as<std::remove_cvref_t<Args>, CoefficientVariant> || ...))
    void addForm(std::string name, Marker const& marker, FlagType flags, Args&&... args)
    {
        auto form = std::make_shared<F>(std::format("{}::{}", to_string(marker), name), marker,
                                        std::forward<Args>(args)...);
        if (Manager::has_flag(flags, Manager::NewtonResidual)) form->enableNewtonResidualContribution(true);
        if (Manager::has_flag(flags, Manager::AuxSource)) form->enableAuxSourceContribution(true);
        self().addBilinearForm(marker, form, Manager::FormType::Bilinear);
    }

    template <IsBaseOf<BilinearForm> F, typename... Args>
        requires(!(std::same_as<std::remove_cvref_t<Args>, FlagsOf<Manager>> || ...) &&
                 !(std::same_as<std::remove_cvref_t<Args>, CoefficientVariant> || ...))
    void addForm(std::string name, Marker const& marker, Args&&... args)
    {
        addForm<F>(std::move(name), marker, FlagsOf<Manager>{}, std::forward<Args>(args)...);
    }

    template <IsBaseOf<BilinearForm> F, typename FlagType>
        requires std::same_as<FlagType, FlagsOf<Manager>>
    void addForm(std::string name, Marker const& marker, FlagType flags, int orderIncrement,
                 CoefficientVariant const& coefficient)
    {
        std::visit([&](auto const& c) { addForm<F>(std::string(name), marker, flags, orderIncrement, c); },
                   coefficient);
    }

    // Forms that name themselves.
    template <typename F, typename... Args>
        requires(IsBaseOf<F, LinearForm> || IsBaseOf<F, BilinearForm>)
    void addForm(Marker const& marker, Args&&... args)
    {
        auto form = std::make_shared<F>(marker, std::forward<Args>(args)...);
        if constexpr (IsBaseOf<F, LinearForm>)
            self().addLinearForm(marker, form);
        else
            self().addBilinearForm(marker, form, Manager::FormType::Bilinear);
    }

  private:
    Manager& self() { return static_cast<Manager&>(*this); }
};

// What the real and the complex per-field managers have in common, over their form
// types: the space, the library's main, mass and linear forms and the form objects they
// were filled from, registration, the two solution channels and the assembly cycle.
// Every assembly starts from fresh matrices, so assembling k times gives the system of
// one assembly, also when a copy shares the library forms.
template <NumberType N>
class PerFieldManager : public FormRegistration<WeakFormManagerBase<N>, N>
{
  public:
    using Registration = FormRegistration<WeakFormManagerBase<N>, N>;
    using typename Registration::BilinearForm;
    using typename Registration::LinearForm;
    using Registration::addForm;
    using LibraryBilinearForm = typename WeakFormTraits<N>::LibraryBilinearForm;
    using LibraryLinearForm = typename WeakFormTraits<N>::LibraryLinearForm;

    PerFieldManager(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                    bool with_mass_system);
    // Member-wise: own lists and switches, shared library forms and form objects.
    PerFieldManager(PerFieldManager const& other);
    PerFieldManager& operator=(PerFieldManager const&) = delete;
    virtual ~PerFieldManager();

    void setSkipZeros(bool skip) { skip_zeros_ = skip; }
    // The domain of the model that solves on this field: where it ends inside the mesh, the
    // interior-face terms of the forms added afterwards end too, the faces there being
    // boundaries of the model.
    void setDomain(Marker const& domain) { domain_ = domain; }
    void setSkipBilinearFormAssembly(bool skip) { skip_bilinear_ = skip; }
    bool getSkipBilinearFormAssembly() const { return skip_bilinear_; }
    // A real field then leaves its domain loads out; a complex field only stores it.
    void setSkipLinearFormAssembly(bool skip) { skip_linear_ = skip; }
    bool getSkipLinearFormAssembly() const { return skip_linear_; }
    // The fast-assembly switch. A real field reads it when a form is added (forms with a
    // fast description are then kept for the fast backend instead of the library) and again
    // at every assembly; a complex field only stores it.
    void enableCeedAssembly(bool on) { ceed_assembly_ = on; }
    bool getCeedAssembly() const { return ceed_assembly_; }

    MatrixType getMatrixType() const { return matrix_type_; }
    AssemblyType getAssemblyType() const { return assembly_type_; }
    mfem::ParFiniteElementSpace& getSpace() const { return space_; }
    LibraryBilinearForm& getBilinearForm() const { return *bilinear_form_; }
    LibraryLinearForm& getLinearForm() const { return *linear_form_; }
    LibraryBilinearForm& getBilinearFormMass() const;
    bool hasMassSystem() const { return mass_form_ != nullptr; }
    std::vector<std::shared_ptr<BilinearForm>> const& getBilinearForms() const { return bilinear_forms_; }
    std::vector<std::shared_ptr<BilinearForm>> const& getMassForms() const { return mass_forms_; }
    std::vector<std::shared_ptr<LinearForm>> const& getLinearForms() const { return linear_forms_; }

    // An operator product load (real fields) engages its operator's channel instead of
    // being integrated; refused unless the operator is a form of this field's main system
    // whose channel nothing else engages yet.
    void addLinearForm(Marker const& marker, std::shared_ptr<LinearForm> const& form);

    // Assembly without finalising (the block systems keep their matrices open). The
    // solution channels engage only inside assembleAndFinalize.
    void assemble();
    void assemble(mfem::GridFunction& x);
    void assemble(mfem::GridFunction& x, mfem::GridFunction& x_old);
    virtual void assembleLinearForm();
    // Once per assembly: a second call before the next assembly changes nothing.
    void finalize();
    virtual void resetForms();
    virtual void assembleAndFinalize();
    // b - sum A_N x: `x` holds the field's local dofs (for a complex field the real parts,
    // then the imaginary parts); any other size is refused before anything is assembled.
    virtual void assembleAndFinalize(mfem::GridFunction& x);
    // Also + sum A_S x_old; real fields only.
    virtual void assembleAndFinalize(mfem::GridFunction& x, mfem::GridFunction& x_old);
    // Complex fields only: the right-hand side becomes b - A x in complex arithmetic, so
    // that a solve gives the increment of x.
    void assembleAndFinalize(mfem::ParComplexGridFunction& x);

    void recover(mfem::Vector const& X, GfVariableBase<N>& x) const;

    void update();
    // The linear forms go; a channel that an operator product load engaged stays engaged
    // with its operator (a copy shares it), until resetForms.
    void resetFormsRhs();
    void printInfo() const;

    // While finalize runs inside an assembleAndFinalize with solutions; null otherwise.
    mfem::GridFunction* getCurrentSolution() const { return current_solution_; }
    mfem::GridFunction* getOldSolution() const { return old_solution_; }

    // Keeping the bilinear part of a finalising assembly for the next ones (real fields).
    // A model whose bilinear forms depend on nothing that changes from one assembly to the
    // next but the numbers of `key` (its step size, the numbers of its constant inputs, its
    // essential dofs) states the key before each assembleAndFinalize. While the key, the
    // registered bilinear forms, the space and the mesh nodes are those of the last
    // assembly, and the same solution channels are asked for, the main and mass forms stay
    // as they are (matrices, condensation and elimination included), only the linear forms
    // are assembled, and the channel products come from the marked matrices recorded at
    // that assembly. Assembled fields keep so with or without channels, partially assembled
    // ones (their operator set-up) without. No key (the default) assembles every time. The
    // choice is made once for all processes of the field.
    void setKeepKey(std::optional<std::vector<double>> key) { keep_key_ = std::move(key); }
    bool hasKeepKey() const { return keep_key_.has_value(); }
    // The next assembly builds the bilinear part again.
    void dropKeptAssembly()
    {
        kept_.reset();
        kept_last_ = false;
    }
    // Whether the last assembleAndFinalize kept the bilinear part of the one before.
    bool keptLastAssembly() const { return kept_last_; }
    // Names the last assembly that built the bilinear part, uniquely in the process: what a
    // solver derives from the formed system stays valid while keptLastAssembly holds and
    // this stamp is the one it was derived under.
    std::uint64_t bilinearAssemblyStamp() const { return bilinear_assembly_stamp_; }

  protected:
    // The manager's addBilinearForm, with the mass system or the main one as the target. A
    // form is registered once: a form whose integrators were handed out is refused.
    void addBilinearFormTo(Marker const& marker, std::shared_ptr<BilinearForm> const& form, bool mass);
    // Whether a form was kept for another assembly path instead of the library form.
    virtual bool keepsBilinearForm(Marker const&, std::shared_ptr<BilinearForm> const&) { return false; }
    virtual bool keepsLinearForm(Marker const&, std::shared_ptr<LinearForm> const&) { return false; }
    // After the main form was emptied, before an assembleAndFinalize fills it.
    virtual void prepareMainForm() {}
    virtual void finalizeMainForm();
    // Every linear form's prepareAssembly, in the order of the forms; collective.
    void prepareLinearForms();
    // The records kept by keepsBilinearForm and keepsLinearForm are dropped.
    virtual void forgetBilinearRecords() {}
    virtual void forgetLinearRecords() {}

    mfem::ParFiniteElementSpace& space_;
    MatrixType matrix_type_;
    AssemblyType assembly_type_;
    std::vector<std::shared_ptr<BilinearForm>> bilinear_forms_;
    std::shared_ptr<LibraryBilinearForm> bilinear_form_;
    std::vector<std::shared_ptr<BilinearForm>> mass_forms_;
    std::shared_ptr<LibraryBilinearForm> mass_form_;
    std::vector<std::shared_ptr<LinearForm>> linear_forms_;
    std::shared_ptr<LibraryLinearForm> linear_form_;
    bool skip_zeros_ = true;
    std::optional<Marker> domain_;
    bool skip_bilinear_ = false;
    bool skip_linear_ = false;
    bool ceed_assembly_ = false;
    mfem::GridFunction* current_solution_ = nullptr;
    mfem::GridFunction* old_solution_ = nullptr;

  private:
    // One solution channel of the main form, engaged for a single assembly.
    struct Channel
    {
        bool on = false;
        mfem::GridFunction* solution = nullptr;
        mfem::Vector* out = nullptr;
    };

    void makeBilinearForms(bool with_mass_system);
    void makeLinearForm();
    void checkSolutions(mfem::Vector const* x, mfem::Vector const* x_old) const;
    void checkSolution(mfem::Vector const& x, char const* which) const;
    void startAssembly(bool finalizing);
    void assembleForms();
    void assembleBilinear();
    void assembleAndFinalizeWith(mfem::GridFunction* x, mfem::GridFunction* x_old);
    // Whether this assembly may keep the bilinear part; agreed by every process of the field.
    bool keepsBilinearPart(mfem::GridFunction const* x, mfem::GridFunction const* x_old) const;
    void forgetKept() { kept_.reset(); }
    void engageProduct(OperatorProductLinearForm& load);

    // The state of the assembly whose bilinear part is kept, and the marked matrices of its
    // channels (null where no integrator carries the mark).
    struct Kept
    {
        std::vector<double> key;
        long space_sequence = -1;
        long mesh_sequence = -1;
        long nodes_sequence = -1;
        std::uint64_t forms = 0;
        bool with_x = false;
        bool with_x_old = false;
        std::unique_ptr<mfem::SparseMatrix> newton;
        std::unique_ptr<mfem::SparseMatrix> aux;
    };

    Channel newton_;
    Channel aux_;
    bool finalized_ = false;
    std::optional<std::vector<double>> keep_key_;
    // Shared with copies, as the library forms it describes are.
    std::shared_ptr<Kept> kept_;
    // Filled while a keyed assembly runs; kept once it is complete.
    std::shared_ptr<Kept> recording_;
    bool kept_last_ = false;
    std::uint64_t bilinear_assembly_stamp_ = 0;
    // Counts registrations of bilinear forms and of operator products, so that a kept part
    // never outlives one.
    std::uint64_t bilinear_registrations_ = 0;
    // Beside each of bilinear_forms_, the marks of the integrator the main library form took
    // from it; null where the form kept its integrator, and on complex fields.
    std::vector<SolutionChannelMarks*> channel_marks_;
};

template <>
class WeakFormManagerBase<NumberType::Real> : public PerFieldManager<NumberType::Real>
{
  public:
    using Skeleton = PerFieldManager<NumberType::Real>;

    enum class FormType : std::uint8_t
    {
        Mass = 0,
        Bilinear = 1,
    };

    enum Flags : std::uint8_t
    {
        NewtonResidual = 1,
        AuxSource = 2,
    };

    static constexpr bool has_flag(Flags value, Flags flag) { return (value & flag) != 0; }
    friend constexpr Flags operator|(Flags a, Flags b)
    {
        return static_cast<Flags>(static_cast<int>(a) | static_cast<int>(b));
    }

    WeakFormManagerBase(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                        bool with_mass_system);
    WeakFormManagerBase(WeakFormManagerBase const& other);
    WeakFormManagerBase& operator=(WeakFormManagerBase const&) = delete;
    ~WeakFormManagerBase() override;

    void addBilinearForm(Marker const& marker, std::shared_ptr<BilinearForm> const& form, FormType type)
    {
        addBilinearFormTo(marker, form, type == FormType::Mass);
    }

    // Volume linear forms that offer private integrator copies are then assembled in
    // element chunks instead of by the library (see assembleThreadedLinearForms).
    void setThreadedLinearFormAssembly(bool on) { threaded_linear_ = on; }
    bool getThreadedLinearFormAssembly() const { return threaded_linear_; }

    std::vector<std::shared_ptr<LinearFormTrait>> const& getThreadedLinearForms() const
    {
        return threaded_linear_forms_;
    }
    std::shared_ptr<mfem::SparseMatrix> const& getExternalSystemMatrix() const { return system_former_.external_matrix; }

    // The domain loads are left out while linear-form assembly is skipped.
    void assembleLinearForm() override;
    // Sums the element loads of the chunked linear forms into the right-hand side, in
    // element order, over at most `max_blocks` chunks; on failure nothing is added.
    void assembleThreadedLinearForms(int max_blocks = 1024);

    void form(mfem::Array<int> const& ess_tdofs, GfVariableBase<NumberType::Real>& x, mfem::HypreParMatrix& A,
              mfem::HypreParVector& X, mfem::HypreParVector& B);
    void setExternalSystemMatrix(std::unique_ptr<mfem::SparseMatrix> matrix);

    // Face and boundary operators that exist only on the fast path; used while the switch is
    // on. `attributes` is a 0/1 array indexed by boundary attribute minus one (kept as a
    // standard vector: records move when their list grows).
    struct CeedDGDiffusionSpec
    {
        std::shared_ptr<mfem::Coefficient const> coefficient;
        double sigma = 0.0;
        double kappa = 0.0;
        bool interior_faces = false;
        std::vector<int> attributes; // boundary faces to include; empty: none
    };
    struct CeedBoundaryMassSpec
    {
        std::shared_ptr<mfem::Coefficient const> coefficient;
        std::vector<int> attributes;
    };
    struct CeedBoundaryLoadSpec
    {
        std::shared_ptr<mfem::Coefficient const> scalar;       // may be null
        std::shared_ptr<mfem::VectorCoefficient const> vector; // may be null; used when set
        std::vector<int> attributes;
    };
    struct CeedDGDirichletSpec
    {
        std::shared_ptr<mfem::Coefficient const> value;
        std::shared_ptr<mfem::Coefficient const> coefficient;
        double sigma = 0.0;
        double kappa = 0.0;
        std::vector<int> attributes;
    };

    // Interior faces shared with another process cannot be assembled by the fast backend: on
    // such a mesh the interior part goes to the library form as a face integrator instead.
    // Collective on the space's mesh.
    void addCeedDGDiffusion(std::shared_ptr<mfem::Coefficient const> coefficient, double sigma, double kappa,
                            bool interior_faces, mfem::Array<int> const& attributes);
    void addCeedBoundaryMass(std::shared_ptr<mfem::Coefficient const> coefficient, mfem::Array<int> const& attributes);
    // At least one of the coefficients must be given.
    void addCeedBoundaryLoad(std::shared_ptr<mfem::Coefficient const> scalar,
                             std::shared_ptr<mfem::VectorCoefficient const> vector, mfem::Array<int> const& attributes);
    void addCeedDGDirichlet(std::shared_ptr<mfem::Coefficient const> value,
                            std::shared_ptr<mfem::Coefficient const> coefficient, double sigma, double kappa,
                            mfem::Array<int> const& attributes);
    std::vector<CeedDGDiffusionSpec> const& getCeedDGDiffusion() const { return ceed_dg_diffusion_; }
    std::vector<CeedBoundaryMassSpec> const& getCeedBoundaryMass() const { return ceed_boundary_mass_; }
    std::vector<CeedBoundaryLoadSpec> const& getCeedBoundaryLoad() const { return ceed_boundary_load_; }
    std::vector<CeedDGDirichletSpec> const& getCeedDGDirichlet() const { return ceed_dg_dirichlet_; }
    // The forms that were kept for the fast path when they were added.
    std::vector<std::shared_ptr<BilinearFormTrait>> const& getCeedBilinearForms() const { return ceed_bilinear_forms_; }
    std::vector<std::shared_ptr<LinearFormTrait>> const& getCeedLinearForms() const { return ceed_linear_forms_; }
    // The fast descriptions of the main-system forms that have one, in order, whatever the switch.
    std::vector<Core::WeakForms::CeedFormSpec> getCeedFormSpecs() const;
    // The fast-path part of the last stiffness assembly (null before the first).
    std::shared_ptr<mfem::SparseMatrix> const& getCeedMatrix() const { return ceed_matrix_; }

    // The fast-path stiffness, added into the main form's open matrix, which is then finalised.
    void assembleCeedStiffness();
    // The fast-path loads, added to the linear form.
    void assembleCeedRhs();

  protected:
    bool keepsBilinearForm(Marker const& marker, std::shared_ptr<BilinearFormTrait> const& form) override;
    bool keepsLinearForm(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form) override;
    void finalizeMainForm() override;
    void forgetBilinearRecords() override;
    void forgetLinearRecords() override;

  private:
    // The mesh's stamp when the current mesh holds this space's mesh, else a zero stamp.
    TimeStamp ceedTimeStamp() const;

    std::vector<std::shared_ptr<LinearFormTrait>> threaded_linear_forms_;
    LinearSystemFormer system_former_;
    bool threaded_linear_ = false;
    std::vector<std::shared_ptr<BilinearFormTrait>> ceed_bilinear_forms_;
    std::vector<std::shared_ptr<LinearFormTrait>> ceed_linear_forms_;
    std::vector<CeedDGDiffusionSpec> ceed_dg_diffusion_;
    std::vector<CeedBoundaryMassSpec> ceed_boundary_mass_;
    std::vector<CeedBoundaryLoadSpec> ceed_boundary_load_;
    std::vector<CeedDGDirichletSpec> ceed_dg_dirichlet_;
    std::shared_ptr<mfem::SparseMatrix> ceed_matrix_;
};

} // namespace WeakFormManager_detail

} // namespace vornel
