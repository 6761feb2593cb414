/*
 * Assembles the matrix and load vector of one real-valued field from three sources: the library's
 * own integrators, a fast backend, and a threaded loop over element chunks. The keeps methods
 * decide once, at registration, which source owns a form, and the addCeed methods store face and
 * boundary terms as records; later assemblies replay those lists. The right-hand side starts with
 * the library's assembly, which overwrites the vector, and the other sources then add to it.
 * Finalising adds the fast stiffness to the library's matrix and corrects the right-hand side with
 * the current and old solutions, so the loads have to be assembled before that. After this, form
 * turns the result into the parallel system to solve.
 */
#include "Core/Weakforms/WeakFormManagerBase.hpp"
#include "Core/MFEM/EmptyRows.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/FaceAssembly.hpp"
#include "Core/Weakforms/ManagerSupport.hpp"
#include "Core/Weakforms/ChunkedAssembly.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::WeakFormManager_detail {

using Manager = WeakFormManagerBase<NumberType::Real>;

namespace {

// Runs the callable when the scope ends, by return or by exception. The destructor is implicitly
// noexcept, so a callable that throws would end the program.
template <typename F>
struct ScopeExit
{
    F f;
    ~ScopeExit() { f(); }
};
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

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

    // Announces that face matrices are handed to a tap when one is set, which the override below
    // does.
    bool reportsMatrices() const override { return true; }

    using mfem::DGDiffusionIntegrator::AssembleFaceMatrix;
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& T, mfem::DenseMatrix& elmat) override
    {
        mfem::DGDiffusionIntegrator::AssembleFaceMatrix(el1, el2, T, elmat);
        // The tap sees the matrix after the library has computed it, so it gets exactly the values
        // that go into the form.
        if (auto* tap = matrixTap()) tap->face(T, elmat);
    }
};

// The library takes its coefficients by non-const reference. The pointer must not be null, which
// the addCeed methods check beforehand or the caller tests, and the result owns nothing: the
// record's shared pointer has to outlive its use.
mfem::Coefficient& unconst(std::shared_ptr<mfem::Coefficient const> const& c)
{
    return const_cast<mfem::Coefficient&>(*c);
}

// Adds every stored entry of `m` to the open matrix `target`.
void addEntries(mfem::SparseMatrix const& m, mfem::SparseMatrix& target)
{
    // Walks the compressed rows: row i owns positions I[i] to I[i + 1] - 1, so I = {0, 2, 3} gives
    // row 0 two entries and row 1 one. The source therefore has to be finalised, while the target
    // has to accept new positions.
    int const* I = m.GetI();
    int const* J = m.GetJ();
    double const* A = m.GetData();
    for (int i = 0; i < m.Height(); ++i)
        for (int k = I[i]; k < I[i + 1]; ++k) target.Add(i, J[k], A[k]);
}

// The library returns a newly allocated matrix, which is owned from here on; both inputs stay
// unchanged and must have equal dimensions.
std::unique_ptr<mfem::SparseMatrix> sum(mfem::SparseMatrix const& a, mfem::SparseMatrix const& b)
{
    return std::unique_ptr<mfem::SparseMatrix>(mfem::Add(a, b));
}

std::vector<int> toVector(mfem::Array<int> const& a) { return std::vector<int>(a.begin(), a.end()); }

// A read-only view of a record's attributes in the library's array type.
mfem::Array<int> const view(std::vector<int> const& v)
{
    // The array borrows the vector's storage and does not free it, so the vector must neither be
    // resized nor destroyed while the view is in use. An empty vector gives a view of size 0.
    return mfem::Array<int>(const_cast<int*>(v.data()), static_cast<int>(v.size()));
}

} // namespace

Manager::WeakFormManagerBase(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                             bool with_mass_system)
    : Skeleton(space, assembly_type, matrix_type, with_mass_system)
{
}

Manager::WeakFormManagerBase(WeakFormManagerBase const& other) = default;

Manager::~WeakFormManagerBase() = default;

// Kept for the fast path: the form keeps its integrator, so nothing is counted twice.
bool Manager::keepsBilinearForm(Marker const& marker, std::shared_ptr<BilinearFormTrait> const& form)
{
    // The switch is read at this moment: turning it on later does not move forms that already went
    // to the library. Face forms, forms off the volume and forms without a fast description are
    // declined, and the library gets them.
    if (!(ceed_assembly_ && marker.getWhere() == Where::Volume && !form->isFace() && form->getCeedFormSpec()))
        return false;
    ceed_bilinear_forms_.push_back(form);
    return true;
}

bool Manager::keepsLinearForm(Marker const& marker, std::shared_ptr<LinearFormTrait> const& form)
{
    // The fast backend is asked first, so a form that offers both a fast description and threaded
    // assembly lands in one list only.
    bool const volume = marker.getWhere() == Where::Volume && !form->isFace();
    if (volume && ceed_assembly_ && form->getCeedLinearFormSpec())
    {
        ceed_linear_forms_.push_back(form);
        return true;
    }
    // A chunked form keeps its integrator: handing it to the library too would count its load twice.
    if (volume && threaded_linear_ && form->supportsThreadedAssembly())
    {
        threaded_linear_forms_.push_back(form);
        return true;
    }
    return false;
}

void Manager::forgetBilinearRecords()
{
    ceed_bilinear_forms_.clear();
    ceed_dg_diffusion_.clear();
    ceed_boundary_mass_.clear();
}

void Manager::forgetLinearRecords()
{
    threaded_linear_forms_.clear();
    ceed_linear_forms_.clear();
    ceed_boundary_load_.clear();
    ceed_dg_dirichlet_.clear();
}

// The library's Assemble sets the vector to zero before it fills it, so it has to run before the
// fast and chunked loads are added; in the opposite order they would be lost.
void Manager::assembleLinearForm()
{
    {
        PerformanceTracker timer("WeakFormManager::Linear::Assemble");
        prepareLinearForms();
        if (skip_linear_)
        {
            // The domain loads step aside for this one assembly and come back in their
            // order, also when the library throws.
            mfem::Array<mfem::LinearFormIntegrator*> integrators;
            mfem::Array<mfem::Array<int>*> markers;
            // Integrators and markers are parallel arrays, so both are swapped out together. The
            // library then finds no domain integrators but still assembles its other loads.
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
    // Skipping also leaves out the loads of the fast backend and the chunked forms.
    if (skip_linear_) return;
    if (ceed_assembly_) assembleCeedRhs();
    assembleThreadedLinearForms();
}

// Works in two phases: the threads compute the element loads into separate slots, then one serial
// loop sums them. Since the sum follows element order, its rounding does not depend on how the
// threads were scheduled.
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

    // Integrators and transformations change while they evaluate an element, so chunks running at
    // the same time cannot share them.
    struct ThreadState
    {
        std::vector<LinearFormTrait::ThreadLocalIntegrator> integrators;
        mfem::IsoparametricTransformation transformation;
        mfem::DofTransformation doftrans;
    };
    // An empty marker accepts every element. Otherwise attributes count from one: with the marker
    // {0, 1}, attribute 2 reads m[1] and is accepted, attribute 1 reads m[0] and is not, and
    // attribute 3 lies beyond the array and is refused.
    auto accepts = [&](std::size_t k, int attribute) {
        auto const& m = *markers[k];
        return m.Size() == 0 || (attribute >= 1 && attribute <= m.Size() && m[attribute - 1] == 1);
    };
    Threads::blocked_for(
        ne,
        [&] {
            auto state = std::make_unique<ThreadState>();
            for (auto const& form : threaded_linear_forms_)
            {
                auto integrator = form->makeThreadLocalIntegrator();
                // A form was listed because it claimed to support threaded assembly, so a missing
                // integrator is an error; skipping it would silently drop its load.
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
            // Elements that no form covers keep empty slots, which the summation passes over.
            if (!any) return;
            // Element e writes only to its own slots, so the threads need no lock.
            auto& elementDofs = dofs[static_cast<std::size_t>(e)];
            space_.GetElementVDofs(e, elementDofs, state.doftrans);
            mesh.GetElementTransformation(e, &state.transformation);
            mfem::FiniteElement const& fe = *space_.GetFE(e);
            for (std::size_t k = 0; k < nforms; ++k)
            {
                if (!accepts(k, attribute)) continue;
                auto& v = loads[static_cast<std::size_t>(e)][k];
                state.integrators[k].integrator->AssembleRHSElementVect(fe, state.transformation, v);
                // Loads are dual vectors, so they take the dual transformation. The pointer is
                // null for spaces whose element dofs need none.
                if (state.doftrans.GetDofTransformation() != nullptr) state.doftrans.TransformDual(v);
            }
        },
        max_blocks);

    // Summing into a separate vector leaves the linear form untouched until all loads are
    // complete. AddElementVector also resolves signed dofs: dof -4 stands for entry 3 with its
    // sign flipped.
    mfem::Vector b(linear_form_->Size());
    b = 0.0;
    for (int e = 0; e < ne; ++e)
        for (auto const& v : loads[static_cast<std::size_t>(e)])
            if (v.Size() > 0) b.AddElementVector(dofs[static_cast<std::size_t>(e)], v);
    *linear_form_ += b;
}

void Manager::finalizeMainForm()
{
    // The fast branch needs no separate finalising call, because assembleCeedStiffness leaves the
    // library's matrix finalised.
    if (!ceed_assembly_)
    {
        Skeleton::finalizeMainForm();
        return;
    }
    PerformanceTracker timer("WeakFormManager::Bilinear::CeedAssemble");
    assembleCeedStiffness();
}

void Manager::form(mfem::Array<int> const& ess_tdofs, GfVariableBase<NumberType::Real>& x, mfem::HypreParMatrix& A,
                   mfem::HypreParVector& X, mfem::HypreParVector& B)
{
    // Setting a null external matrix clears this refusal again.
    if (system_former_.external_matrix)
        throw std::runtime_error("LinearSystemFormer: external system matrix is only supported in serial builds.");
    // Eliminates the essential dofs, using the values of x there for the right-hand side. The
    // final 0 keeps the rest of x out of X, so the solver's initial guess is zero at the other
    // dofs. A refers to a matrix held by the form, which therefore has to outlive it.
    bilinear_form_->FormLinearSystem(ess_tdofs, x.getGridFunction(), *linear_form_, A, X, B, 0);
    holdEmptyRows(A, X, B);
}

void Manager::setExternalSystemMatrix(std::unique_ptr<mfem::SparseMatrix> matrix)
{
    system_former_.external_matrix = std::shared_ptr<mfem::SparseMatrix>(std::move(matrix));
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
    // The shared-face test runs only when interior faces are asked for, so all processes have to
    // pass the same flag to reach this collective call together.
    if (interior_faces && Core::WeakForms::FastIntegrators::hasSharedFaces(space_))
    {
        // The library's parallel face assembly couples the processes' parts.
        bilinear_form_->AddInteriorFaceIntegrator(new MarkedDGDiffusionIntegrator(unconst(coefficient), sigma, kappa));
        // The record is stored with interior faces off, so the fast path adds only the marked
        // boundary faces and no interior face counts twice. It also holds the coefficient that the
        // integrator above merely references.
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
    // Either coefficient may be missing, but a load with neither would have nothing to integrate.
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
    // Reads all main-system forms, whereas assembleCeedStiffness uses only those kept for the fast
    // path at registration.
    std::vector<Core::WeakForms::CeedFormSpec> specs;
    for (auto const& form : bilinear_forms_)
        if (auto spec = form->getCeedFormSpec()) specs.push_back(*spec);
    return specs;
}

// Builds the fast matrix M from the volume forms, adds the recorded face and boundary matrices,
// merges M into the library's matrix and finally corrects the right-hand side. Here r collects the
// products with the current solution and s those with the old one.
void Manager::assembleCeedStiffness()
{
    namespace fi = Core::WeakForms::FastIntegrators;
    // Condensation eliminates interior dofs element by element, while the fast path delivers
    // entries that are already summed over elements.
    if (bilinear_form_->StaticCondensationIsEnabled())
        throw std::runtime_error("WeakFormManager: CEED assembly is incompatible with active static condensation "
                                 "(order >= 2). Disable static condensation for the CEED-assembled model.");
    std::vector<Core::WeakForms::CeedFormSpec> specs;
    for (auto const& form : ceed_bilinear_forms_)
        if (auto spec = form->getCeedFormSpec()) specs.push_back(*spec);
    fi::ensureInitialized();
    int const n = space_.GetVSize();
    mfem::Vector x(n), x_old(n), r, s;
    // The backend gets full-length vectors even when no solution is set; its products are then
    // discarded, as r and s are applied only for solutions that exist.
    x = 0.0;
    x_old = 0.0;
    if (current_solution_ != nullptr) x = *current_solution_;
    if (old_solution_ != nullptr) x_old = *old_solution_;
    auto const stamp = ceedTimeStamp();
    // Called even when there are no specs, because the loops below need M and r to add to.
    std::unique_ptr<mfem::SparseMatrix> M = fi::assembleCeedForms(space_, stamp, specs, x, r, x_old, s);
    for (auto const& dg : ceed_dg_diffusion_)
    {
        auto const attributes = view(dg.attributes);
        // An empty attribute list is passed as null, so that only interior faces remain, if the
        // record asks for them.
        auto F = fi::assembleDGDiffusionFaces(space_, unconst(dg.coefficient), dg.sigma, dg.kappa, dg.interior_faces,
                                              attributes.Size() > 0 ? &attributes : nullptr);
        // The backend call above did not see this face matrix, so its product with x is added to r
        // here.
        if (current_solution_ != nullptr) F->AddMult(x, r);
        M = sum(*M, *F);
    }
    for (auto const& mass : ceed_boundary_mass_)
        M = sum(*M, *fi::assembleBoundaryMass(space_, unconst(mass.coefficient), view(mass.attributes)));
    ceed_matrix_ = std::shared_ptr<mfem::SparseMatrix>(std::move(M));

    // Added into the matrix of the library's integrators, which keeps its own width
    // (face-neighbour columns included) for the parallel assembly. Without library
    // contributions the form takes the pattern of the fast-path matrix, a finalised matrix
    // of zeros, which is rebuilt with the entries.
    if (!bilinear_form_->HasSpMat()) bilinear_form_->UseSparsity(*ceed_matrix_);
    auto& matrix = bilinear_form_->SpMat();
    // A finalised matrix has a fixed pattern and cannot take entries at new positions, so both are
    // summed into an open one: 2 from the library and 3 from the fast path at the same place give
    // 5. Swapping the contents keeps the form's matrix object, and with it outside references, in
    // place.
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

    // Needs the assembled linear form. With one dof, load 10, current-solution operator 2 at x = 3
    // and old-solution operator 1 at x_old = 5, the right-hand side becomes 10 - 6 + 5 = 9.
    if (current_solution_ != nullptr) *linear_form_ -= r;
    if (old_solution_ != nullptr) *linear_form_ += s;
}

void Manager::assembleCeedRhs()
{
    namespace fi = Core::WeakForms::FastIntegrators;
    std::vector<Core::WeakForms::CeedLinearFormSpec> specs;
    for (auto const& form : ceed_linear_forms_)
        if (auto spec = form->getCeedLinearFormSpec()) specs.push_back(*spec);
    // The backend is started only when there is something for it to assemble, here and in the
    // loops below.
    if (!specs.empty())
    {
        PerformanceTracker timer("WeakFormManager::Linear::CeedAssemble");
        fi::ensureInitialized();
        *linear_form_ += *fi::assembleCeedLinearForms(space_, ceedTimeStamp(), specs);
    }
    // A missing scalar has to be passed as a null pointer, since unconst would dereference it.
    for (auto const& load : ceed_boundary_load_)
    {
        PerformanceTracker timer("WeakFormManager::Linear::CeedBoundaryLoad");
        fi::ensureInitialized();
        *linear_form_ += *fi::assembleBoundaryLoad(space_, load.scalar ? &unconst(load.scalar) : nullptr,
                                                   const_cast<mfem::VectorCoefficient*>(load.vector.get()),
                                                   view(load.attributes));
    }
    // Adds only the load side of the weakly imposed boundary values; the matching face matrix
    // comes from the diffusion records, so both need the same coefficient, penalty numbers and
    // attributes to be consistent.
    for (auto const& dirichlet : ceed_dg_dirichlet_)
    {
        PerformanceTracker timer("WeakFormManager::Linear::CeedDGDirichlet");
        fi::ensureInitialized();
        *linear_form_ += *fi::assembleDGDirichletLoad(space_, unconst(dirichlet.value), unconst(dirichlet.coefficient),
                                                      dirichlet.sigma, dirichlet.kappa, view(dirichlet.attributes));
    }
}

} // namespace vornel::WeakFormManager_detail
