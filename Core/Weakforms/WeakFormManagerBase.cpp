#include "Core/Weakforms/WeakFormManagerBase.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"
#include "Core/Weakforms/ManagerSupport.hpp"
#include "Core/Weakforms/ChunkedAssembly.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::WeakFormManager_detail {

using Manager = WeakFormManagerBase<NumberType::Real>;

namespace {


template <typename F>
struct ScopeExit
{
    F f;
    ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

void setAssemblyLevel(mfem::ParBilinearForm& form, AssemblyType type)
{
    form.SetAssemblyLevel(static_cast<mfem::AssemblyLevel>(assemblyLevelOf(type)));
}

template <typename Integrator>
Integrator* takeIntegrator(Integrator* integrator, WeakForm const& form)
{
    if (integrator == nullptr)
        throw std::runtime_error(
            std::format("WeakFormManager: form '{}' has already handed its integrator out.", form.getName()));
    return integrator;
}

// Boundary forms go to the boundary (or boundary-face) integrators restricted to the
// form's attributes; volume forms to the interior-face integrators, or to the domain
// integrators, restricted unless the form covers the whole mesh.
template <typename LibraryForm, typename Form>
void addIntegrator(LibraryForm& target, Marker const& marker, Form& form,
                   char const* unknown_where = "Unknown marker type")
{
    switch (marker.getWhere())
    {
    case Where::Boundary:
        if (form.isFace())
            target.AddBdrFaceIntegrator(takeIntegrator(form.getIntegrator(), form), attributeArray(form));
        else
            target.AddBoundaryIntegrator(takeIntegrator(form.getIntegrator(), form), attributeArray(form));
        break;
    case Where::Volume:
        if (form.isFace())
            target.AddInteriorFaceIntegrator(takeIntegrator(form.getIntegrator(), form));
        else if (form.getMarker().coversFullMesh())
            target.AddDomainIntegrator(takeIntegrator(form.getIntegrator(), form));
        else
            target.AddDomainIntegrator(takeIntegrator(form.getIntegrator(), form), attributeArray(form));
        break;
    default:
        throw std::runtime_error(unknown_where);
    }
}

// The interior-penalty face operator of the library, carrying the Newton mark so that the
// solution channel includes it as it includes the fast-path faces.
class MarkedDGDiffusionIntegrator : public mfem::DGDiffusionIntegrator, public SolutionChannelMarks
{
  public:
    MarkedDGDiffusionIntegrator(mfem::Coefficient& q, double sigma, double kappa)
        : mfem::DGDiffusionIntegrator(q, sigma, kappa)
    {
        setNewtonResidualMark(true);
    }
};

mfem::Coefficient& unconst(std::shared_ptr<mfem::Coefficient const> const& c)
{
    return const_cast<mfem::Coefficient&>(*c);
}

// Adds every stored entry of `m` to the open matrix `target`.
void addEntries(mfem::SparseMatrix const& m, mfem::SparseMatrix& target)
{
    int const* I = m.GetI();
    int const* J = m.GetJ();
    double const* A = m.GetData();
    for (int i = 0; i < m.Height(); ++i)
        for (int k = I[i]; k < I[i + 1]; ++k) target.Add(i, J[k], A[k]);
}

std::unique_ptr<mfem::SparseMatrix> sum(mfem::SparseMatrix const& a, mfem::SparseMatrix const& b)
{
    return std::unique_ptr<mfem::SparseMatrix>(mfem::Add(a, b));
}

std::vector<int> toVector(mfem::Array<int> const& a) { return std::vector<int>(a.begin(), a.end()); }

// A read-only view of a record's attributes in the library's array type.
mfem::Array<int> const view(std::vector<int> const& v)
{
    return mfem::Array<int>(const_cast<int*>(v.data()), static_cast<int>(v.size()));
}

void requireSize(mfem::Vector const& v, int size, char const* what)
{
    if (v.Size() != size)
        throw std::runtime_error(std::format("WeakFormManager: the fast-path {} correction has {} entries but the "
                                             "right-hand side has {}.",
                                             what, v.Size(), size));
}

} // namespace

void addBilinearIntegrator(mfem::ParBilinearForm& target, Marker const& marker, BilinearFormTrait& form,
                           char const* unknown_where)
{
    addIntegrator(target, marker, form, unknown_where);
}

Manager::WeakFormManagerBase(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                             bool with_mass_system)
    : space_(space), matrix_type_(matrix_type), assembly_type_(assembly_type)
{
    makeBilinearForms(with_mass_system);
    linear_form_ = std::make_shared<mfem::ParLinearForm>(&space_);
}

Manager::WeakFormManagerBase(WeakFormManagerBase const& other)
    : Registration(other), space_(other.space_), matrix_type_(other.matrix_type_),
      assembly_type_(other.assembly_type_), bilinear_forms_(other.bilinear_forms_),
      bilinear_form_(other.bilinear_form_), mass_forms_(other.mass_forms_), mass_form_(other.mass_form_),
      linear_forms_(other.linear_forms_), threaded_linear_forms_(other.threaded_linear_forms_),
      linear_form_(other.linear_form_), skip_zeros_(other.skip_zeros_), system_former_(other.system_former_),
      skip_bilinear_(other.skip_bilinear_), skip_linear_(other.skip_linear_), ceed_assembly_(other.ceed_assembly_),
      threaded_linear_(other.threaded_linear_), ceed_bilinear_forms_(other.ceed_bilinear_forms_),
      ceed_linear_forms_(other.ceed_linear_forms_), ceed_dg_diffusion_(other.ceed_dg_diffusion_),
      ceed_boundary_mass_(other.ceed_boundary_mass_), ceed_boundary_load_(other.ceed_boundary_load_),
      ceed_dg_dirichlet_(other.ceed_dg_dirichlet_), ceed_matrix_(other.ceed_matrix_)
{
}

// The library forms go first: their integrators read coefficients the form objects own.
Manager::~WeakFormManagerBase()
{
    bilinear_form_.reset();
    mass_form_.reset();
    linear_form_.reset();
}

void Manager::makeBilinearForms(bool with_mass_system)
{
    bilinear_form_ = std::make_shared<mfem::ParBilinearForm>(&space_);
    setAssemblyLevel(*bilinear_form_, assembly_type_);
    if (with_mass_system)
    {
        mass_form_ = std::make_shared<mfem::ParBilinearForm>(&space_);
        setAssemblyLevel(*mass_form_, assembly_type_);
    }
}

mfem::ParBilinearForm& Manager::getBilinearFormMass() const
{
    if (!mass_form_) throw std::runtime_error(kNoMassSystem);
    return *mass_form_;
}

void Manager::addBilinearForm(Marker const& marker, std::shared_ptr<BilinearFormTrait> const& form, FormType type)
{
    mfem::ParBilinearForm* target = nullptr;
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
        // Kept for the fast path: the form keeps its integrator, so nothing is counted twice.
        if (ceed_assembly_ && marker.getWhere() == Where::Volume && !form->isFace() && form->getCeedFormSpec())
        {
            ceed_bilinear_forms_.push_back(form);
            return;
        }
    }
    addIntegrator(*target, marker, *form);
}

void Manager::addLinearForm(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form)
{
    linear_forms_.push_back(form);
    if (ceed_assembly_ && marker.getWhere() == Where::Volume && !form->isFace() && form->getCeedLinearFormSpec())
    {
        ceed_linear_forms_.push_back(form);
        return;
    }
    // A chunked form keeps its integrator: handing it to the library too would count its load twice.
    if (marker.getWhere() == Where::Volume && !form->isFace() && threaded_linear_ && form->supportsThreadedAssembly())
        threaded_linear_forms_.push_back(form);
    else
        addIntegrator(*linear_form_, marker, *form);
}

void Manager::assembleBilinear(bool newton)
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
    applyChannels();
}

// A channel's vector receives the marked part of the main form applied to the attached
// solution.
void Manager::applyChannels()
{
    for (bool newton : {true, false})
    {
        Channel const& channel = newton ? newton_ : aux_;
        if (!channel.on || channel.solution == nullptr || channel.out == nullptr) continue;
        addMarkedProduct(*bilinear_form_, newton, *channel.solution, *channel.out);
    }
}

void Manager::assemble()
{
    newton_ = {};
    aux_ = {};
    assembleBilinear(false);
    assembleLinearForm();
}

void Manager::assemble(mfem::GridFunction& x)
{
    newton_.solution = &x;
    assembleBilinear(true);
    assembleLinearForm();
}

void Manager::assemble(mfem::GridFunction& x, mfem::GridFunction& x_old)
{
    aux_.on = true;
    aux_.solution = &x_old;
    assemble(x);
}

void Manager::assembleLinearForm()
{
    {
        PerformanceTracker timer("WeakFormManager::Linear::Assemble");
        if (skip_linear_)
        {
            // The domain loads step aside for this one assembly and come back in their
            // order, also when the library throws.
            mfem::Array<mfem::LinearFormIntegrator*> integrators;
            mfem::Array<mfem::Array<int>*> markers;
            mfem::Swap(integrators, *linear_form_->GetDLFI());
            mfem::Swap(markers, *linear_form_->GetDLFI_Marker());
            ScopeExit restore{[&] {
                mfem::Swap(integrators, *linear_form_->GetDLFI());
                mfem::Swap(markers, *linear_form_->GetDLFI_Marker());
            }};
            linear_form_->Assemble();
        }
        else
        {
            linear_form_->Assemble();
        }
    }
    if (skip_linear_) return;
    if (ceed_assembly_) assembleCeedRhs();
    assembleThreadedLinearForms();
}

void Manager::assembleThreadedLinearForms(int max_blocks)
{
    if (threaded_linear_forms_.empty()) return;
    PerformanceTracker timer("WeakFormManager::Linear::AssembleThreaded");
    mfem::Mesh& mesh = *space_.GetMesh();
    int const ne = mesh.GetNE();
    if (ne > 0 && mesh.GetNodes() != nullptr) cachedEffectiveOrderW(mesh, 0);

    std::size_t const nforms = threaded_linear_forms_.size();
    std::vector<mfem::Array<int>> dofs(static_cast<std::size_t>(ne));
    std::vector<std::vector<mfem::Vector>> loads(static_cast<std::size_t>(ne), std::vector<mfem::Vector>(nforms));
    std::vector<mfem::Array<int> const*> markers;
    for (auto const& form : threaded_linear_forms_) markers.push_back(&form->getMarker().getMarker());

    struct ThreadState
    {
        std::vector<LinearFormTrait::ThreadLocalIntegrator> integrators;
        mfem::IsoparametricTransformation transformation;
        mfem::DofTransformation doftrans;
    };
    auto accepts = [&](std::size_t k, int attribute) {
        auto const& m = *markers[k];
        return m.Size() == 0 || (attribute >= 1 && attribute <= m.Size() && m[attribute - 1] == 1);
    };
    ChunkedAssembly::blocked_for(
        ne,
        [&] {
            auto state = std::make_unique<ThreadState>();
            for (auto const& form : threaded_linear_forms_)
            {
                auto integrator = form->makeThreadLocalIntegrator();
                if (!integrator)
                    throw std::runtime_error(std::format(
                        "WeakFormManager: linear form '{}' offers no integrator for chunked assembly.", form->getName()));
                state->integrators.push_back(std::move(*integrator));
            }
            return state;
        },
        [&](ThreadState& state, int e) {
            int const attribute = mesh.GetAttribute(e);
            bool any = false;
            for (std::size_t k = 0; k < nforms; ++k) any = any || accepts(k, attribute);
            if (!any) return;
            auto& elementDofs = dofs[static_cast<std::size_t>(e)];
            space_.GetElementVDofs(e, elementDofs, state.doftrans);
            mesh.GetElementTransformation(e, &state.transformation);
            mfem::FiniteElement const& fe = *space_.GetFE(e);
            for (std::size_t k = 0; k < nforms; ++k)
            {
                if (!accepts(k, attribute)) continue;
                auto& v = loads[static_cast<std::size_t>(e)][k];
                state.integrators[k].integrator->AssembleRHSElementVect(fe, state.transformation, v);
                if (state.doftrans.GetDofTransformation() != nullptr) state.doftrans.TransformDual(v);
            }
        },
        max_blocks);

    mfem::Vector b(linear_form_->Size());
    b = 0.0;
    for (int e = 0; e < ne; ++e)
        for (auto const& v : loads[static_cast<std::size_t>(e)])
            if (v.Size() > 0) b.AddElementVector(dofs[static_cast<std::size_t>(e)], v);
    *linear_form_ += b;
}

void Manager::finalize()
{
    if (skip_bilinear_) return;
    if (ceed_assembly_)
    {
        PerformanceTracker timer("WeakFormManager::Bilinear::CeedAssemble");
        assembleCeedStiffness();
    }
    else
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

void Manager::assembleAndFinalize()
{
    assemble();
    finalize();
}

// The channels and solution pointers never outlive an assembleAndFinalize, also on failure.
void Manager::releaseChannels()
{
    newton_ = {};
    aux_ = {};
    current_solution_ = nullptr;
    old_solution_ = nullptr;
}

void Manager::assembleAndFinalize(mfem::GridFunction& x)
{
    ScopeExit off{[this] { releaseChannels(); }};
    mfem::Vector residual(x.Size());
    residual = 0.0;
    newton_.out = &residual;
    assemble(x);
    *linear_form_ -= residual;
    newton_ = {};
    current_solution_ = &x;
    finalize();
}

void Manager::assembleAndFinalize(mfem::GridFunction& x, mfem::GridFunction& x_old)
{
    ScopeExit off{[this] { releaseChannels(); }};
    mfem::Vector residual(x.Size());
    mfem::Vector auxiliary(x.Size());
    residual = 0.0;
    auxiliary = 0.0;
    newton_.out = &residual;
    aux_.out = &auxiliary;
    assemble(x, x_old);
    *linear_form_ -= residual;
    *linear_form_ += auxiliary;
    newton_ = {};
    aux_ = {};
    current_solution_ = &x;
    old_solution_ = &x_old;
    finalize();
}

void Manager::assembleAndFinalize(mfem::ParComplexGridFunction&)
{
    throw std::runtime_error("WeakFormManager::assembleAndFinalize(complex): requires complex forms.");
}

void Manager::form(mfem::Array<int> const& ess_tdofs, GfVariableBase<NumberType::Real>& x, mfem::HypreParMatrix& A,
                   mfem::HypreParVector& X, mfem::HypreParVector& B)
{
    if (system_former_.external_matrix)
        throw std::runtime_error("LinearSystemFormer: external system matrix is only supported in serial builds.");
    bilinear_form_->FormLinearSystem(ess_tdofs, x.getGridFunction(), *linear_form_, A, X, B, 0);
}

void Manager::recover(mfem::Vector const& X, GfVariableBase<NumberType::Real>& x) const
{
    bilinear_form_->RecoverFEMSolution(X, *linear_form_, x.getGridFunction());
}

void Manager::setExternalSystemMatrix(std::unique_ptr<mfem::SparseMatrix> matrix)
{
    system_former_.external_matrix = std::shared_ptr<mfem::SparseMatrix>(std::move(matrix));
}

void Manager::update()
{
    bilinear_form_->Update();
    linear_form_->Update();
    if (mass_form_) mass_form_->Update();
}

void Manager::resetFormsRhs()
{
    linear_form_.reset();
    linear_forms_.clear();
    threaded_linear_forms_.clear();
    ceed_linear_forms_.clear();
    ceed_boundary_load_.clear();
    ceed_dg_dirichlet_.clear();
    linear_form_ = std::make_shared<mfem::ParLinearForm>(&space_);
}

void Manager::resetForms()
{
    resetFormsRhs();
    // New library forms before the objects go: the old forms' integrators read them.
    makeBilinearForms(mass_form_ != nullptr);
    bilinear_forms_.clear();
    mass_forms_.clear();
    ceed_bilinear_forms_.clear();
    ceed_dg_diffusion_.clear();
    ceed_boundary_mass_.clear();
    linear_form_ = std::make_shared<mfem::ParLinearForm>(&space_);
}

void Manager::printInfo() const
{
    logFormsInfo(matrix_type_, bilinear_forms_, mass_forms_.size(), linear_forms_, skip_zeros_);
}

TimeStamp Manager::ceedTimeStamp() const
{
    Mesh const* mesh = findCurrentMesh();
    if (mesh != nullptr && mesh->getParMesh() == space_.GetParMesh()) return mesh->getTimeStamp();
    return TimeStamp{};
}

void Manager::addCeedDGDiffusion(std::shared_ptr<mfem::Coefficient const> coefficient, double sigma, double kappa,
                                 bool interior_faces, mfem::Array<int> const& attributes)
{
    if (!coefficient) throw std::invalid_argument("WeakFormManager::addCeedDGDiffusion: the coefficient is null.");
    if (interior_faces && Core::WeakForms::FastIntegrators::hasSharedFaces(space_))
    {
        // The library's parallel face assembly couples the processes' parts.
        bilinear_form_->AddInteriorFaceIntegrator(new MarkedDGDiffusionIntegrator(unconst(coefficient), sigma, kappa));
        ceed_dg_diffusion_.push_back({coefficient, sigma, kappa, false, toVector(attributes)});
        return;
    }
    ceed_dg_diffusion_.push_back({std::move(coefficient), sigma, kappa, interior_faces, toVector(attributes)});
}

void Manager::addCeedBoundaryMass(std::shared_ptr<mfem::Coefficient const> coefficient, mfem::Array<int> const& attributes)
{
    if (!coefficient) throw std::invalid_argument("WeakFormManager::addCeedBoundaryMass: the coefficient is null.");
    ceed_boundary_mass_.push_back({std::move(coefficient), toVector(attributes)});
}

void Manager::addCeedBoundaryLoad(std::shared_ptr<mfem::Coefficient const> scalar,
                                  std::shared_ptr<mfem::VectorCoefficient const> vector, mfem::Array<int> const& attributes)
{
    if (!scalar && !vector)
        throw std::invalid_argument(
            "WeakFormManager::addCeedBoundaryLoad: neither a scalar nor a vector coefficient is given.");
    ceed_boundary_load_.push_back({std::move(scalar), std::move(vector), toVector(attributes)});
}

void Manager::addCeedDGDirichlet(std::shared_ptr<mfem::Coefficient const> value,
                                 std::shared_ptr<mfem::Coefficient const> coefficient, double sigma, double kappa,
                                 mfem::Array<int> const& attributes)
{
    if (!value || !coefficient)
        throw std::invalid_argument("WeakFormManager::addCeedDGDirichlet: the value and the coefficient must be given.");
    ceed_dg_dirichlet_.push_back({std::move(value), std::move(coefficient), sigma, kappa, toVector(attributes)});
}

std::vector<Core::WeakForms::CeedFormSpec> Manager::getCeedFormSpecs() const
{
    std::vector<Core::WeakForms::CeedFormSpec> specs;
    for (auto const& form : bilinear_forms_)
        if (auto spec = form->getCeedFormSpec()) specs.push_back(*spec);
    return specs;
}

void Manager::assembleCeedStiffness()
{
    namespace fi = Core::WeakForms::FastIntegrators;
    if (bilinear_form_->StaticCondensationIsEnabled())
        throw std::runtime_error("WeakFormManager: CEED assembly is incompatible with active static condensation "
                                 "(order >= 2). Disable static condensation for the CEED-assembled model.");
    std::vector<Core::WeakForms::CeedFormSpec> specs;
    for (auto const& form : ceed_bilinear_forms_)
        if (auto spec = form->getCeedFormSpec()) specs.push_back(*spec);
    fi::ensureInitialized();
    int const n = space_.GetVSize();
    mfem::Vector x(n), x_old(n), r, s;
    x = 0.0;
    x_old = 0.0;
    if (current_solution_ != nullptr) x = *current_solution_;
    if (old_solution_ != nullptr) x_old = *old_solution_;
    auto const stamp = ceedTimeStamp();
    std::unique_ptr<mfem::SparseMatrix> M = fi::assembleCeedForms(space_, stamp, specs, x, r, x_old, s);
    for (auto const& dg : ceed_dg_diffusion_)
    {
        auto const attributes = view(dg.attributes);
        auto F = fi::assembleDGDiffusionFaces(space_, unconst(dg.coefficient), dg.sigma, dg.kappa, dg.interior_faces,
                                              attributes.Size() > 0 ? &attributes : nullptr);
        if (current_solution_ != nullptr) F->AddMult(x, r);
        M = sum(*M, *F);
    }
    for (auto const& mass : ceed_boundary_mass_)
        M = sum(*M, *fi::assembleBoundaryMass(space_, unconst(mass.coefficient), view(mass.attributes)));
    ceed_matrix_ = std::shared_ptr<mfem::SparseMatrix>(std::move(M));

    // Added into the matrix of the library's integrators, which keeps its own width
    // (face-neighbour columns included) for the parallel assembly. A matrix finalised by an
    // earlier assembly without an update in between is added onto, as the library does.
    // Without library contributions the form takes the pattern of the fast-path matrix.
    if (!bilinear_form_->HasSpMat()) bilinear_form_->UseSparsity(*ceed_matrix_);
    auto& matrix = bilinear_form_->SpMat();
    if (matrix.Finalized())
    {
        mfem::SparseMatrix combined(matrix.Height(), matrix.Width());
        addEntries(matrix, combined);
        addEntries(*ceed_matrix_, combined);
        combined.Finalize(0);
        matrix.Swap(combined);
    }
    else
    {
        addEntries(*ceed_matrix_, matrix);
        bilinear_form_->Finalize(0);
    }

    int const size = linear_form_->Size();
    if (current_solution_ != nullptr)
    {
        requireSize(r, size, "Newton-residual");
        *linear_form_ -= r;
    }
    if (old_solution_ != nullptr)
    {
        requireSize(s, size, "auxiliary-source");
        *linear_form_ += s;
    }
}

void Manager::assembleCeedRhs()
{
    namespace fi = Core::WeakForms::FastIntegrators;
    std::vector<Core::WeakForms::CeedLinearFormSpec> specs;
    for (auto const& form : ceed_linear_forms_)
        if (auto spec = form->getCeedLinearFormSpec()) specs.push_back(*spec);
    if (!specs.empty())
    {
        PerformanceTracker timer("WeakFormManager::Linear::CeedAssemble");
        fi::ensureInitialized();
        *linear_form_ += *fi::assembleCeedLinearForms(space_, ceedTimeStamp(), specs);
    }
    for (auto const& load : ceed_boundary_load_)
    {
        PerformanceTracker timer("WeakFormManager::Linear::CeedBoundaryLoad");
        fi::ensureInitialized();
        *linear_form_ += *fi::assembleBoundaryLoad(space_, load.scalar ? &unconst(load.scalar) : nullptr,
                                                   const_cast<mfem::VectorCoefficient*>(load.vector.get()),
                                                   view(load.attributes));
    }
    for (auto const& dirichlet : ceed_dg_dirichlet_)
    {
        PerformanceTracker timer("WeakFormManager::Linear::CeedDGDirichlet");
        fi::ensureInitialized();
        *linear_form_ += *fi::assembleDGDirichletLoad(space_, unconst(dirichlet.value), unconst(dirichlet.coefficient),
                                                      dirichlet.sigma, dirichlet.kappa, view(dirichlet.attributes));
    }
}

} // namespace vornel::WeakFormManager_detail
