/*
 * Builds the library's bilinear, optional mass and linear forms on one finite element space, files
 * the registered forms' integrators in them, and assembles and finalises the system, for real and
 * complex numbers. A registered form gives up its integrator once, and the manager keeps the form
 * object because that integrator reads its coefficients. During an assembly the solution channels
 * multiply marked integrators by a given solution; the products are then subtracted from or added
 * to the linear form. With a key stated, a real manager can keep its finalised matrices and
 * rebuild just the loads, provided that every process of the field finds its kept state unchanged.
 * Many steps are collective on the space's communicator, so its processes have to make the same
 * calls in the same order.
 */
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Weakforms/InteriorFaceSubsetIntegrators.hpp"
#include "Core/Weakforms/ManagerSupport.hpp"
#include "Core/Weakforms/WeakFormManagerBase.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <format>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace vornel::WeakFormManager_detail {

namespace {

constexpr char const* kNoAuxChannel = "WeakFormManager: the auxiliary-source channel requires real-valued forms.";

template <typename Integrator>
Integrator* handedOver(Integrator* integrator, WeakForm const& form)
{
    // A null integrator means that the form gave it away earlier. Throwing here keeps a null
    // pointer out of the library's integrator lists.
    if (integrator == nullptr)
        throw std::runtime_error(
            std::format("WeakFormManager: form '{}' has already handed its integrator out.", form.getName()));
    return integrator;
}

// The interior-face terms of a model on part of the mesh act on the faces inside it only.
mfem::BilinearFormIntegrator* onTheFacesOf(Marker const& marker, mfem::BilinearFormIntegrator* integrator, int vdim)
{
    // Ownership is taken before the attribute set is built, so an exception while building it
    // still frees the integrator.
    std::unique_ptr<mfem::BilinearFormIntegrator> inner(integrator);
    auto const& attributes = marker.getAssociatedAttributes();
    return new Core::WeakForms::DomainInteriorFaceIntegrator(
        std::move(inner), std::unordered_set<int>(attributes.begin(), attributes.end()), vdim);
}

// Boundary forms go to the boundary (or boundary-face) integrators restricted to the
// form's attributes; volume forms to the interior-face integrators, or to the domain
// integrators, restricted unless the form covers the whole mesh. Returns the integrator
// `target` now holds; a form of an unknown location keeps its integrator.
template <typename LibraryForm, typename Form>
auto* fileRealIntegrator(LibraryForm& target, Marker const& marker, Form& form, char const* unknown_where,
                         Marker const* domain = nullptr)
{
    // The integrator is taken inside the chosen case and not up front. A location that matches no
    // case therefore throws while the form still owns its integrator.
    auto take = [&form] { return handedOver(form.getIntegrator(), form); };
    decltype(take()) integrator = nullptr;
    switch (marker.getWhere())
    {
    case Where::Boundary:
        if (form.isFace())
            target.AddBdrFaceIntegrator(integrator = take(), attributeArray(form));
        else
            target.AddBoundaryIntegrator(integrator = take(), attributeArray(form));
        break;
    case Where::Volume:
        if (form.isFace())
        {
            // Interior-face integrators are filed without an attribute array, so a restriction to
            // part of the mesh has to sit in the integrator itself. For a model on attributes {1,
            // 2} of a mesh with {1, 2, 3}, the wrapper receives the set {1, 2}. The type test
            // leaves linear integrators out, since the wrapper takes bilinear ones.
            integrator = take();
            if constexpr (std::is_same_v<decltype(integrator), mfem::BilinearFormIntegrator*>)
                if (domain != nullptr && !domain->coversFullMesh())
                    integrator = onTheFacesOf(*domain, integrator, target.FESpace()->GetVDim());
            target.AddInteriorFaceIntegrator(integrator);
        }
        else if (form.getMarker().coversFullMesh())
            target.AddDomainIntegrator(integrator = take());
        else
            target.AddDomainIntegrator(integrator = take(), attributeArray(form));
        break;
    default:
        throw std::runtime_error(unknown_where);
    }
    // The pointer does not own: the target form deletes its integrators. Where a wrapper was put
    // around the integrator, this is the wrapper, and the caller looks for channel marks on that
    // object.
    return integrator;
}

constexpr char const* kUnknownWhere = "Unknown marker type";

mfem::BilinearFormIntegrator* fileIntegrators(mfem::ParBilinearForm& target, Marker const& marker,
                                              BilinearFormTrait& form, Marker const* domain)
{
    return fileRealIntegrator(target, marker, form, kUnknownWhere, domain);
}

void fileIntegrators(mfem::ParLinearForm& target, Marker const& marker, LinearFormTrait& form)
{
    fileRealIntegrator(target, marker, form, kUnknownWhere);
}

// A complex form hands out its real and imaginary integrators as one pair; a missing part
// is a zero part.
void fileIntegrators(mfem::ParSesquilinearForm& target, Marker const& marker, BilinearFormComplex& form)
{
    using Traits = WeakFormTraits<NumberType::Complex>;
    switch (marker.getWhere())
    {
    case Where::Volume:
        Traits::addRegionIntegrator(target, form);
        break;
    case Where::Boundary:
        Traits::addBoundaryIntegrator(target, form);
        break;
    default:
        throw std::runtime_error(kUnknownWhere);
    }
}

void fileIntegrators(mfem::ParComplexLinearForm& target, Marker const& marker, LinearFormComplex& form)
{
    switch (marker.getWhere())
    {
    case Where::Volume:
        // Both parts go in together with the attribute array, also when the form covers the whole
        // mesh; unlike the real case there is no unrestricted branch.
        target.AddDomainIntegrator(form.getIntegratorReal(), form.getIntegratorImag(), attributeArray(form));
        break;
    case Where::Boundary:
        target.AddBoundaryIntegrator(form.getIntegratorReal(), form.getIntegratorImag(), attributeArray(form));
        break;
    default:
        throw std::runtime_error(kUnknownWhere);
    }
}

// 0 names no assembly.
std::uint64_t nextAssemblyStamp()
{
    // One counter serves the real and the complex managers of the process. The increment comes
    // before the read, so the first stamp is 1, and being atomic it gives two threads different
    // stamps.
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// Called before a registration changes any list or counter, so a form offered twice leaves the
// manager as it was.
void refuseHandedOut(WeakForm const& form)
{
    if (form.isRegistered())
        throw std::runtime_error(
            std::format("WeakFormManager: form '{}' has already handed its integrator out.", form.getName()));
}

template <typename LibraryBilinearForm>
std::shared_ptr<LibraryBilinearForm> makeLibraryBilinearForm(mfem::ParFiniteElementSpace& space, AssemblyType type)
{
    std::shared_ptr<LibraryBilinearForm> form;
    if constexpr (std::is_same_v<LibraryBilinearForm, mfem::ParSesquilinearForm>)
        form = std::make_shared<mfem::ParSesquilinearForm>(&space, mfem::ComplexOperator::HERMITIAN);
    else
        form = std::make_shared<mfem::ParBilinearForm>(&space);
    // The level is set on the empty form, before integrators are added or anything is assembled.
    form->SetAssemblyLevel(static_cast<mfem::AssemblyLevel>(assemblyLevelOf(type)));
    return form;
}

// The products of the solution channels with the marked integrators of the main form.
// A complex solution is [x_r; x_i] and so is its product:
//   r_r += M_r x_r - M_i x_i,   r_i += M_r x_i + M_i x_r.
void addChannel(ChannelProducts& products, mfem::ParBilinearForm& main, bool newton, mfem::Vector& x, mfem::Vector& out,
                mfem::SparseMatrix* record)
{
    products.add(main, newton, x, out, 1.0, record);
}

// Two views into one vector of 2n values, real parts first; nothing is copied, so writing to a
// half writes to the vector. With n = 3, `real` covers entries 0 to 2 and `imag` entries 3 to 5.
// The vector must outlive the views and keep its storage.
struct ComplexHalves
{
    ComplexHalves(mfem::Vector& v, int n) : real(v.GetData(), n), imag(v.GetData() + n, n) {}
    mfem::Vector real;
    mfem::Vector imag;
};

void addChannel(ChannelProducts& products, mfem::ParSesquilinearForm& main, bool newton, ComplexHalves& x,
                ComplexHalves& out)
{
    // The minus sign of i * i sits in the third call. For M = 2 + 3i and x = 4 + 5i the real half
    // gains 2*4 - 3*5 = -7 and the imaginary half 2*5 + 3*4 = 22.
    products.add(main.real(), newton, x.real, out.real);
    products.add(main.real(), newton, x.imag, out.imag);
    products.add(main.imag(), newton, x.imag, out.real, -1.0);
    products.add(main.imag(), newton, x.real, out.imag);
}

} // namespace

void addBilinearIntegrator(mfem::ParBilinearForm& target, Marker const& marker, BilinearFormTrait& form,
                           char const* unknown_where)
{
    // No model domain is passed on, so an interior-face integrator is filed unwrapped and acts on
    // the interior faces of the whole mesh.
    fileRealIntegrator(target, marker, form, unknown_where);
}

template <NumberType N>
PerFieldManager<N>::PerFieldManager(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type,
                                    MatrixType matrix_type, bool with_mass_system)
    : space_(space), matrix_type_(matrix_type), assembly_type_(assembly_type)
{
    makeBilinearForms(with_mass_system);
    makeLinearForm();
}

// Copies share the library forms and the registered form objects through shared pointers, so an
// assembly made through one manager changes the matrices the other one sees. The library forms die
// with their last holder.
template <NumberType N>
PerFieldManager<N>::PerFieldManager(PerFieldManager const& other) = default;

// The library forms go first: their integrators read coefficients the form objects own.
template <NumberType N>
PerFieldManager<N>::~PerFieldManager()
{
    bilinear_form_.reset();
    mass_form_.reset();
    linear_form_.reset();
}

template <NumberType N>
void PerFieldManager<N>::makeBilinearForms(bool with_mass_system)
{
    bilinear_form_ = makeLibraryBilinearForm<LibraryBilinearForm>(space_, assembly_type_);
    if (with_mass_system) mass_form_ = makeLibraryBilinearForm<LibraryBilinearForm>(space_, assembly_type_);
}

template <NumberType N>
void PerFieldManager<N>::makeLinearForm()
{
    if constexpr (N == NumberType::Complex)
        linear_form_ = std::make_shared<mfem::ParComplexLinearForm>(&space_, mfem::ComplexOperator::HERMITIAN);
    else
        linear_form_ = std::make_shared<mfem::ParLinearForm>(&space_);
}

template <NumberType N>
auto PerFieldManager<N>::getBilinearFormMass() const -> LibraryBilinearForm&
{
    if (!mass_form_) throw std::runtime_error(kNoMassSystem);
    return *mass_form_;
}

// Registers a form in the main or the mass system. The form object is stored as well as its
// integrator, because the integrator goes on reading coefficients that the object owns.
template <NumberType N>
void PerFieldManager<N>::addBilinearFormTo(Marker const& marker, std::shared_ptr<BilinearForm> const& form,
                                           bool mass)
{
    refuseHandedOut(*form);
    // keepsBilinearPart compares this count with the one stored beside the kept matrices, so
    // adding a form forces the next assembly to rebuild them.
    ++bilinear_registrations_;
    LibraryBilinearForm* target = nullptr;
    if (mass)
    {
        if (!mass_form_) throw std::runtime_error(kNoMassSystem);
        mass_forms_.push_back(form);
        target = mass_form_.get();
    }
    else
    {
        bilinear_forms_.push_back(form);
        // `channel_marks_` runs parallel to `bilinear_forms_`: engageProduct finds a form's
        // position in one and reads the same position in the other. The null entry is pushed at
        // once so that the two stay aligned when the form keeps its integrator and the function
        // returns early.
        channel_marks_.push_back(nullptr);
        target = bilinear_form_.get();
        if (keepsBilinearForm(marker, form))
        {
            form->markRegistered();
            return;
        }
    }
    if constexpr (N == NumberType::Real)
    {
        auto* integrator = fileIntegrators(*target, marker, *form, domain_ ? &*domain_ : nullptr);
        // The cast gives null for an integrator that has no solution channel marks, and
        // engageProduct then sets the flag on the form alone. Mass forms have no entry here, so
        // `back()` must not be touched for them.
        if (!mass) channel_marks_.back() = dynamic_cast<SolutionChannelMarks*>(integrator);
    }
    else
    {
        fileIntegrators(*target, marker, *form);
    }
    form->markRegistered();
}

template <NumberType N>
void PerFieldManager<N>::addLinearForm(Marker const& marker, std::shared_ptr<LinearForm> const& form)
{
    refuseHandedOut(*form);
    if constexpr (N == NumberType::Real)
    {
        // A load that is the product of a bilinear form with a solution files no integrator of its
        // own. It switches on a channel of that form, and the product reaches the linear form in
        // assembleAndFinalizeWith.
        if (auto* product = dynamic_cast<OperatorProductLinearForm*>(form.get()))
        {
            engageProduct(*product);
            linear_forms_.push_back(form);
            form->markRegistered();
            return;
        }
    }
    linear_forms_.push_back(form);
    if (!keepsLinearForm(marker, form)) fileIntegrators(*linear_form_, marker, *form);
    form->markRegistered();
}

// Turns on the channel a product load needs: the Newton-residual one for the current solution, the
// auxiliary-source one otherwise. The flag on the operator is set in either case, while an
// integrator already filed is marked through `channel_marks_`. The operator is looked up by
// address, so it must be this same object, registered earlier, for its integrator to be marked
// here.
template <NumberType N>
void PerFieldManager<N>::engageProduct(OperatorProductLinearForm& load)
{
    if constexpr (N == NumberType::Real)
    {
        bool const current = load.getSolution() == OperatorProductLinearForm::Solution::Current;
        auto& op = load.getOperator();
        auto const found = std::find_if(bilinear_forms_.begin(), bilinear_forms_.end(),
                                        [&op](auto const& form) { return form.get() == &op; });
        // Null where the form kept its integrator (the fast path reads the form's flags).
        SolutionChannelMarks* marks = found == bilinear_forms_.end()
                                          ? nullptr
                                          : channel_marks_[static_cast<std::size_t>(found - bilinear_forms_.begin())];
        if (current)
            op.enableNewtonResidualContribution(true);
        else
            op.enableAuxSourceContribution(true);
        if (marks != nullptr)
        {
            if (current)
                marks->setNewtonResidualMark(true);
            else
                marks->setAuxSourceMark(true);
        }
        // The channels changed: a kept assembly no longer holds their matrices.
        ++bilinear_registrations_;
    }
}

// A size that fails on one process of the field fails on all of them: the assembly that
// follows is collective on the space's communicator (which need not be the world's).
template <NumberType N>
void PerFieldManager<N>::checkSolutions(mfem::Vector const* x, mfem::Vector const* x_old) const
{
    // The exception is held back until the reduction has run. Throwing at once would leave the
    // other processes waiting in MPI_Allreduce.
    std::exception_ptr failure;
    try
    {
        if (x != nullptr) checkSolution(*x, "solution");
        if (x_old != nullptr) checkSolution(*x_old, "old solution");
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    int local = failure ? 1 : 0, any = 0;
    MPI_Allreduce(&local, &any, 1, MPI_INT, MPI_MAX, space_.GetComm());
    // The process with the wrong size reports its own sizes; the others throw the general message
    // below, so all of them leave before the collective assembly.
    if (failure) std::rethrow_exception(failure);
    if (any != 0)
        throw std::runtime_error("WeakFormManager: a solution has the wrong size on another process of the field.");
}

template <NumberType N>
void PerFieldManager<N>::checkSolution(mfem::Vector const& x, char const* which) const
{
    // The size counts the process's local dofs, vector components included. With n = 100, a real
    // solution has 100 values and a complex one 200.
    int const n = space_.GetVSize();
    if constexpr (N == NumberType::Complex)
    {
        if (x.Size() != 2 * n)
            throw std::runtime_error(std::format("WeakFormManager: the complex {} has {} values; the field has {} "
                                                 "(real parts, then imaginary parts).",
                                                 which, x.Size(), 2 * n));
    }
    else if (x.Size() != n)
    {
        throw std::runtime_error(
            std::format("WeakFormManager: the {} has {} values; the field has {}.", which, x.Size(), n));
    }
}

// The library adds every assembly into the matrices it holds: they are emptied first, so
// that each assembly gives the system of one. A finalising assembly lets the field set the
// main form up again (its condensation object went with the matrix).
template <NumberType N>
void PerFieldManager<N>::startAssembly(bool finalizing)
{
    // Conditions on a sheet inside the mesh may read fields on a cell across the partition.
    exchangeFaceNeighbourValues(*space_.GetParMesh(), [](int) { return true; });
    // These resets come before the early return, so a call that skips the bilinear part still
    // drops the kept state. The matrices held by the library forms are left alone in that case.
    finalized_ = false;
    kept_last_ = false;
    forgetKept();
    if (skip_bilinear_) return;
    // Each rebuild of the matrices gets a new stamp, so two assemblies can be told apart by
    // comparing stamps.
    bilinear_assembly_stamp_ = nextAssemblyStamp();
    startFresh(*bilinear_form_);
    if (mass_form_) startFresh(*mass_form_);
    // This has to follow startFresh, which drops the condensation state that the set-up creates
    // again.
    if (finalizing) prepareMainForm();
}

// Assembles the mass and main matrices and, in the same pass, forms the channel products. The
// order is fixed: products are added before the main form's Assemble, so that they can be taken
// from its element matrices, and finished after it. When the bilinear part is skipped, no channel
// product is formed either.
template <NumberType N>
void PerFieldManager<N>::assembleBilinear()
{
    if (skip_bilinear_) return;
    if (mass_form_)
    {
        PerformanceTracker timer("WeakFormManager::Mass::Assemble");
        mass_form_->Assemble(skip_zeros_ ? 1 : 0);
    }
    ChannelProducts products;
    // Views of the halves of a complex solution and its product, alive through the assembly.
    std::vector<std::unique_ptr<ComplexHalves>> halves;
    for (bool newton : {true, false})
    {
        Channel const& channel = newton ? newton_ : aux_;
        // A channel needs its switch, a solution and an output vector; one that lacks any of them
        // adds nothing.
        if (!channel.on || channel.solution == nullptr || channel.out == nullptr) continue;
        if constexpr (N == NumberType::Complex)
        {
            int const n = space_.GetVSize();
            auto& x = *halves.emplace_back(std::make_unique<ComplexHalves>(*channel.solution, n));
            auto& out = *halves.emplace_back(std::make_unique<ComplexHalves>(*channel.out, n));
            addChannel(products, *bilinear_form_, newton, x, out);
        }
        else
        {
            // While recording, the marked matrix is stored beside its product, so that a later
            // call with kept matrices can multiply it by a new solution without assembling again.
            mfem::SparseMatrix* record = nullptr;
            if (recording_)
            {
                auto& kept = newton ? recording_->newton : recording_->aux;
                kept = std::make_unique<mfem::SparseMatrix>(space_.GetVSize(), space_.GetVSize());
                record = kept.get();
            }
            addChannel(products, *bilinear_form_, newton, *channel.solution, *channel.out, record);
        }
    }
    {
        PerformanceTracker timer("WeakFormManager::Bilinear::Assemble");
        bilinear_form_->Assemble(skip_zeros_ ? 1 : 0);
    }
    // A marked matrix that was not recorded whole would give wrong products later. The recording
    // is dropped then, and this assembly still gets its full products from `finish`.
    if (recording_ && !products.recordedAll()) recording_.reset();
    products.finish();
    // Finalize turns the open matrix into compressed rows; the argument 0 keeps stored zeros.
    if (recording_)
        for (auto* record : {recording_->newton.get(), recording_->aux.get()})
            if (record != nullptr) record->Finalize(0);
}

template <NumberType N>
void PerFieldManager<N>::assembleForms()
{
    assembleBilinear();
    assembleLinearForm();
}

template <NumberType N>
void PerFieldManager<N>::assemble()
{
    // Empty channels mean that no solution product is formed. The matrices are left unfinalised,
    // and `finalize` has to follow before they are used as finished ones.
    newton_ = {};
    aux_ = {};
    startAssembly(false);
    assembleForms();
}

template <NumberType N>
void PerFieldManager<N>::assemble(mfem::GridFunction& x)
{
    // The solution has its size checked and nothing more: the channels stay off, so no product
    // with it reaches the linear form. The assembleAndFinalize overloads are the ones that apply
    // it.
    checkSolutions(&x, nullptr);
    newton_ = {};
    aux_ = {};
    startAssembly(false);
    assembleForms();
}

template <NumberType N>
void PerFieldManager<N>::assemble(mfem::GridFunction& x, mfem::GridFunction& x_old)
{
    if constexpr (N == NumberType::Complex) throw std::runtime_error(kNoAuxChannel);
    checkSolutions(&x, &x_old);
    newton_ = {};
    aux_ = {};
    startAssembly(false);
    assembleForms();
}

template <NumberType N>
void PerFieldManager<N>::prepareLinearForms()
{
    if constexpr (N == NumberType::Real)
        for (auto const& form : linear_forms_) form->prepareAssembly(space_);
}

template <NumberType N>
void PerFieldManager<N>::assembleLinearForm()
{
    PerformanceTracker timer("WeakFormManager::Linear::Assemble");
    // The exchange is repeated here because the path with kept matrices calls this function
    // without startAssembly. It is collective, so every process of the field has to arrive here.
    exchangeFaceNeighbourValues(*space_.GetParMesh(), [](int) { return true; });
    // Each load prepares itself before the library reads its integrators. Assemble then starts the
    // vector from zero, so unlike the matrices it needs no emptying.
    prepareLinearForms();
    linear_form_->Assemble();
}

template <NumberType N>
void PerFieldManager<N>::finalizeMainForm()
{
    PerformanceTracker timer("WeakFormManager::Bilinear::Finalize");
    bilinear_form_->Finalize(skip_zeros_ ? 1 : 0);
}

template <NumberType N>
void PerFieldManager<N>::finalize()
{
    // A second call does nothing until startAssembly clears the flag. With the bilinear part
    // skipped, the matrices stay as they are.
    if (skip_bilinear_ || finalized_) return;
    finalizeMainForm();
    if (mass_form_)
    {
        PerformanceTracker timer("WeakFormManager::Mass::Finalize");
        mass_form_->Finalize(skip_zeros_ ? 1 : 0);
    }
    finalized_ = true;
}

template <NumberType N>
void PerFieldManager<N>::assembleAndFinalize()
{
    assembleAndFinalizeWith(nullptr, nullptr);
}

template <NumberType N>
void PerFieldManager<N>::assembleAndFinalize(mfem::GridFunction& x)
{
    assembleAndFinalizeWith(&x, nullptr);
}

template <NumberType N>
void PerFieldManager<N>::assembleAndFinalize(mfem::GridFunction& x, mfem::GridFunction& x_old)
{
    if constexpr (N == NumberType::Complex) throw std::runtime_error(kNoAuxChannel);
    assembleAndFinalizeWith(&x, &x_old);
}

// The channels and solution pointers never outlive the call, also on failure.
template <NumberType N>
void PerFieldManager<N>::assembleAndFinalizeWith(mfem::GridFunction* x, mfem::GridFunction* x_old)
{
    checkSolutions(x, x_old);
    // Clears the members that point at the caller's solutions and at the local vectors below, on a
    // normal return, on the early return and when an exception leaves the function.
    struct Release
    {
        PerFieldManager* self;
        ~Release()
        {
            self->newton_ = {};
            self->aux_ = {};
            self->current_solution_ = nullptr;
            self->old_solution_ = nullptr;
        }
    } release{this};
    // A missing solution gives an empty vector, which the null checks below keep away from the
    // linear form. Both must be zero at the start because the products are added into them.
    mfem::Vector residual(x != nullptr ? x->Size() : 0);
    mfem::Vector auxiliary(x_old != nullptr ? x_old->Size() : 0);
    residual = 0.0;
    auxiliary = 0.0;
    if (keepsBilinearPart(x, x_old))
    {
        // The kept matrices are those this assembly would build; the loads are new.
        assembleLinearForm();
        // The multiplication uses the current values of the solution, so only the matrix is
        // reused. A load of 5 with a marked entry 2 and a solution value 3 becomes 5 - 2*3 = -1;
        // an auxiliary product of 6 would give 5 + 6 = 11.
        if (x != nullptr && kept_->newton) kept_->newton->AddMult(*x, residual);
        if (x_old != nullptr && kept_->aux) kept_->aux->AddMult(*x_old, auxiliary);
        if (x != nullptr) *linear_form_ -= residual;
        if (x_old != nullptr) *linear_form_ += auxiliary;
        kept_last_ = true;
        return;
    }
    newton_ = {x != nullptr, x, &residual};
    aux_ = {x_old != nullptr, x_old, &auxiliary};
    startAssembly(true);
    if constexpr (N == NumberType::Real)
    {
        // A partially assembled form keeps its set-up, but has no matrices to give a channel
        // product from.
        bool const keepable = assembly_type_ == AssemblyType::Legacy ||
                              (assembly_type_ == AssemblyType::Partial && x == nullptr && x_old == nullptr);
        // Recording needs a stated key and a matrix that this call really builds. Legacy assembly
        // qualifies with or without solutions, partial assembly just without them.
        if (keep_key_ && !skip_bilinear_ && !ceed_assembly_ && keepable)
        {
            // The two flags note which solutions were given. A later call with another combination
            // finds no match, since the marked matrix it needs may not have been recorded.
            recording_ = std::make_shared<Kept>();
            recording_->with_x = x != nullptr;
            recording_->with_x_old = x_old != nullptr;
        }
    }
    // Holds a reference to the member, so an unfinished recording is dropped when anything below
    // throws. After a successful move the member is already null and the reset does nothing.
    struct Unrecord
    {
        std::shared_ptr<Kept>& recording;
        ~Unrecord() { recording.reset(); }
    } unrecord{recording_};
    assembleForms();
    // A complex right-hand side is [b_r; b_i], as the product.
    if (x != nullptr) *linear_form_ -= residual;
    if (x_old != nullptr) *linear_form_ += auxiliary;
    // The channels are switched off as soon as their products are in the linear form. The solution
    // pointers set next are there for the finalisation and are cleared again by `release`.
    newton_ = {};
    aux_ = {};
    current_solution_ = x;
    old_solution_ = x_old;
    finalize();
    if (recording_)
    {
        // The key and sequence numbers are stored after finalisation has succeeded, so a failed
        // assembly never becomes the kept one.
        recording_->key = *keep_key_;
        mfem::Mesh const& mesh = *space_.GetMesh();
        recording_->space_sequence = space_.GetSequence();
        recording_->mesh_sequence = mesh.GetSequence();
        recording_->nodes_sequence = mesh.GetNodesSequence();
        recording_->forms = bilinear_registrations_;
        kept_ = std::move(recording_);
    }
}

// Decides whether the matrices of the last finalised assembly can serve again. It is collective
// once a key is stated, so all processes of the field must agree on having one.
template <NumberType N>
bool PerFieldManager<N>::keepsBilinearPart(mfem::GridFunction const* x, mfem::GridFunction const* x_old) const
{
    if constexpr (N == NumberType::Complex)
    {
        return false;
    }
    else
    {
        // Whether a key is stated is the model's choice, the same on every process; the key's
        // numbers and the kept state may differ from one process to another.
        if (!keep_key_) return false;
        mfem::Mesh const& mesh = *space_.GetMesh();
        // Any change of key, space, mesh, nodes, registered forms or given solutions breaks the
        // match. `finalized_` also rules out reuse after an `assemble` that was not finalised.
        bool const same = kept_ && finalized_ && !skip_bilinear_ && !ceed_assembly_ &&
                          (assembly_type_ == AssemblyType::Legacy || assembly_type_ == AssemblyType::Partial) &&
                          kept_->key == *keep_key_ &&
                          kept_->space_sequence == space_.GetSequence() && kept_->mesh_sequence == mesh.GetSequence() &&
                          kept_->nodes_sequence == mesh.GetNodesSequence() && kept_->forms == bilinear_registrations_ &&
                          kept_->with_x == (x != nullptr) && kept_->with_x_old == (x_old != nullptr);
        int local = same ? 1 : 0, all = 0;
        // The minimum makes one mismatch decide for all: local answers 1, 1, 0, 1 give 0, and all
        // four processes rebuild. If they differed, some would enter the collective matrix
        // assembly alone.
        MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, space_.GetComm());
        return all == 1;
    }
}

template <NumberType N>
void PerFieldManager<N>::assembleAndFinalize(mfem::ParComplexGridFunction& x)
{
    if constexpr (N == NumberType::Real)
    {
        throw std::runtime_error("WeakFormManager::assembleAndFinalize(complex): requires complex forms.");
    }
    else
    {
        // Assembles without channels first, then subtracts the product of the whole matrix with
        // the solution, not just of its marked part. The right-hand side becomes the residual b -
        // A x.
        assembleAndFinalize();
        // y += scale * A v with the part's finalised matrix; the library refuses a form that
        // holds none.
        auto addProduct = [](mfem::ParBilinearForm& a, mfem::Vector const& v, mfem::Vector& y, double scale) {
            a.SpMat().AddMult(v, y, scale);
        };
        mfem::ParBilinearForm& ar = bilinear_form_->real();
        mfem::ParBilinearForm& ai = bilinear_form_->imag();
        mfem::ParLinearForm& br = linear_form_->real();
        mfem::ParLinearForm& bi = linear_form_->imag();
        // The signs are those of -(A_r + i A_i)(x_r + i x_i). For A = 2 + 3i and x = 4 + 5i, `br`
        // changes by -8 + 15 = 7 and `bi` by -10 - 12 = -22.
        addProduct(ar, x.real(), br, -1.0);
        addProduct(ai, x.imag(), br, 1.0);
        addProduct(ar, x.imag(), bi, -1.0);
        addProduct(ai, x.real(), bi, -1.0);
    }
}

template <NumberType N>
void PerFieldManager<N>::recover(mfem::Vector const& X, GfVariableBase<N>& x) const
{
    // Turns the solved true-dof vector back into a field. The linear form goes along because the
    // library needs the right-hand side to restore unknowns that condensation eliminated.
    bilinear_form_->RecoverFEMSolution(X, *linear_form_, x.getGridFunction());
}

template <NumberType N>
void PerFieldManager<N>::update()
{
    // For use after the space has changed: the kept matrices have the old sizes and are dropped
    // before the library forms adapt to the new ones.
    forgetKept();
    kept_last_ = false;
    bilinear_form_->Update();
    linear_form_->Update();
    if (mass_form_) mass_form_->Update();
}

template <NumberType N>
void PerFieldManager<N>::resetFormsRhs()
{
    // The library form goes before the load objects, as in the destructor, because its integrators
    // read coefficients those objects own. A new empty form replaces it, so loads can be
    // registered again at once.
    linear_form_.reset();
    linear_forms_.clear();
    forgetLinearRecords();
    makeLinearForm();
}

template <NumberType N>
void PerFieldManager<N>::resetForms()
{
    resetFormsRhs();
    forgetKept();
    kept_last_ = false;
    // Together with forgetKept this makes sure that matrices of the old forms cannot match a later
    // assembly.
    ++bilinear_registrations_;
    // New library forms before the objects go: the old forms' integrators read them.
    makeBilinearForms(mass_form_ != nullptr);
    // The form list and its channel marks are emptied together, which keeps their positions
    // matched for the next registration.
    bilinear_forms_.clear();
    channel_marks_.clear();
    mass_forms_.clear();
    forgetBilinearRecords();
}

template <NumberType N>
void PerFieldManager<N>::printInfo() const
{
    logFormsInfo(matrix_type_, bilinear_forms_, mass_forms_.size(), linear_forms_, skip_zeros_);
}

// The member definitions are in a source file, so the two number types are instantiated here for
// other sources to link against.
template class PerFieldManager<NumberType::Real>;
template class PerFieldManager<NumberType::Complex>;

} // namespace vornel::WeakFormManager_detail
