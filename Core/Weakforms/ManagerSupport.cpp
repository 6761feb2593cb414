#include "Core/Weakforms/ManagerSupport.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <stdexcept>

namespace vornel::WeakFormManager_detail {

namespace {

bool carriesMark(mfem::BilinearFormIntegrator* integrator, bool newton)
{
    auto const* marks = dynamic_cast<SolutionChannelMarks const*>(integrator);
    return marks && (newton ? marks->newtonResidualMark() : marks->auxSourceMark());
}

} // namespace

// For integrators that cannot report their matrices: they are assembled once more into a
// form of their own that borrows them, so that the product equals the marked part of the
// assembled matrix exactly: dof transformations of edge elements, boundary markers and
// the columns of face neighbours on shared interior faces come out as in the main matrix.
bool addMarkedProduct(mfem::ParBilinearForm& main, bool newton, mfem::Vector const& solution, mfem::Vector& out,
                      double scale)
{
    mfem::ParFiniteElementSpace* space = main.ParFESpace();
    mfem::ParBilinearForm marked(space);
    marked.UseExternalIntegrators();
    bool any = false;
    // The marked integrators of one kind, with their attribute arrays where the kind has them.
    auto collect = [&](auto* integrators, auto* attributes, auto add) {
        for (int k = 0; k < integrators->Size(); ++k)
        {
            auto* integ = (*integrators)[k];
            if (!carriesMark(integ, newton)) continue;
            add(integ, attributes ? (*attributes)[k] : nullptr);
            any = true;
        }
    };
    collect(main.GetDBFI(), main.GetDBFI_Marker(), [&](auto* integ, mfem::Array<int>* a) {
        a ? marked.AddDomainIntegrator(integ, *a) : marked.AddDomainIntegrator(integ);
    });
    collect(main.GetBBFI(), main.GetBBFI_Marker(), [&](auto* integ, mfem::Array<int>* a) {
        a ? marked.AddBoundaryIntegrator(integ, *a) : marked.AddBoundaryIntegrator(integ);
    });
    collect(main.GetBFBFI(), main.GetBFBFI_Marker(), [&](auto* integ, mfem::Array<int>* a) {
        a ? marked.AddBdrFaceIntegrator(integ, *a) : marked.AddBdrFaceIntegrator(integ);
    });
    mfem::Array<mfem::Array<int>*>* noAttributes = nullptr;
    collect(main.GetFBFI(), noAttributes, [&](auto* integ, mfem::Array<int>*) { marked.AddInteriorFaceIntegrator(integ); });
    if (!any) return false;
    bool const faces = marked.GetFBFI()->Size() > 0;
    marked.Assemble(0);
    marked.Finalize(0);
    auto const& matrix = marked.SpMat();
    // Read only: the grid function is a view for the face-neighbour exchange.
    mfem::ParGridFunction values(space, const_cast<double*>(solution.GetData()));
    if (faces)
    {
        // Every process takes part: the exchange is collective even without shared faces.
        values.ExchangeFaceNbrData();
        mfem::Vector const& neighbours = values.FaceNbrData();
        mfem::Vector extended(values.Size() + neighbours.Size());
        extended.SetVector(values, 0);
        extended.SetVector(neighbours, values.Size());
        if (matrix.Width() != extended.Size())
            throw std::runtime_error("WeakFormManager: the face-neighbour columns of the solution channel do not "
                                     "match the space.");
        matrix.AddMult(extended, out, scale);
    }
    else
    {
        matrix.AddMult(values, out, scale);
    }
    return true;
}

// One marked integrator's taps: each product it takes part in, with the face-neighbour
// values of its solution where the integrator works on interior faces.
struct ChannelProducts::Tap : ElementMatrixTapTrait
{
    struct Product
    {
        mfem::Vector const* x = nullptr;
        mfem::Vector* out = nullptr;
        double scale = 1.0;
        mfem::Vector const* neighbours = nullptr;
        mfem::SparseMatrix* record = nullptr;
    };

    Tap(mfem::ParFiniteElementSpace& s, SolutionChannelMarks& i) : space(s), integrator(i)
    {
        integrator.setMatrixTap(this);
    }
    Tap(Tap const&) = delete;
    Tap& operator=(Tap const&) = delete;
    ~Tap() override { release(); }

    void release()
    {
        if (integrator.matrixTap() == this) integrator.setMatrixTap(nullptr);
    }

    static void require(bool fits)
    {
        if (!fits)
            throw std::runtime_error("WeakFormManager: a marked integrator's matrix does not match the degrees of "
                                     "freedom of its element.");
    }

    // As the library adds them: element and boundary-element matrices after the element's
    // dof transformation, with signed dofs.
    void element(mfem::ElementTransformation& T, mfem::DenseMatrix const& matrix) override
    {
        if (T.ElementType == mfem::ElementTransformation::BDR_ELEMENT)
            space.GetBdrElementVDofs(T.ElementNo, vdofs, doftrans);
        else
            space.GetElementVDofs(T.ElementNo, vdofs, doftrans);
        mfem::DenseMatrix const* a = &matrix;
        if (doftrans.GetDofTransformation() != nullptr)
        {
            work = matrix;
            doftrans.TransformDual(work);
            a = &work;
        }
        int const n = vdofs.Size();
        require(a->Height() == n && a->Width() == n);
        xe.SetSize(n);
        ye.SetSize(n);
        for (auto const& p : products)
        {
            p.x->GetSubVector(vdofs, xe);
            a->Mult(xe, ye);
            p.out->AddElementVector(vdofs, p.scale, ye);
            if (p.record != nullptr) p.record->AddSubMatrix(vdofs, vdofs, *a, 0);
        }
    }

    // Face matrices couple both elements' dofs, untransformed: on a boundary face the first
    // element's block only; on a face shared with another process the rows of this
    // process's element against the columns of both.
    void face(mfem::FaceElementTransformations& T, mfem::DenseMatrix const& matrix) override
    {
        space.GetElementVDofs(T.Elem1No, vdofs);
        int const n1 = vdofs.Size();
        if (T.Elem2No < 0)
        {
            require(matrix.Height() == n1 && matrix.Width() == n1);
            xe.SetSize(n1);
            ye.SetSize(n1);
            for (auto const& p : products)
            {
                p.x->GetSubVector(vdofs, xe);
                matrix.Mult(xe, ye);
                p.out->AddElementVector(vdofs, p.scale, ye);
            }
            return;
        }
        int const ne = space.GetNE();
        bool const shared = T.Elem2No >= ne;
        if (shared)
            space.GetFaceNbrElementVDofs(T.Elem2No - ne, vdofs2);
        else
            space.GetElementVDofs(T.Elem2No, vdofs2);
        int const n2 = vdofs2.Size();
        require(matrix.Height() == n1 + n2 && matrix.Width() == n1 + n2);
        xe.SetSize(n1 + n2);
        ye.SetSize(n1 + n2);
        mfem::Vector y1(ye.GetData(), n1), y2(ye.GetData() + n1, n2);
        for (auto const& p : products)
        {
            mfem::Vector const& second = shared ? *p.neighbours : *p.x;
            p.x->GetSubVector(vdofs, xe.GetData());
            second.GetSubVector(vdofs2, xe.GetData() + n1);
            matrix.Mult(xe, ye);
            p.out->AddElementVector(vdofs, p.scale, y1);
            if (!shared) p.out->AddElementVector(vdofs2, p.scale, y2);
        }
    }

    mfem::ParFiniteElementSpace& space;
    SolutionChannelMarks& integrator;
    std::vector<Product> products;
    // Face-neighbour values, one vector per product that needs them.
    std::vector<std::unique_ptr<mfem::Vector>> neighbours;
    mfem::Array<int> vdofs, vdofs2;
    mfem::DofTransformation doftrans;
    mfem::DenseMatrix work;
    mfem::Vector xe, ye;
};

struct ChannelProducts::Deferred
{
    mfem::ParBilinearForm* form = nullptr;
    bool newton = true;
    mfem::Vector const* x = nullptr;
    mfem::Vector* out = nullptr;
    double scale = 1.0;
};

ChannelProducts::ChannelProducts() = default;

ChannelProducts::~ChannelProducts() { release(); }

void ChannelProducts::release()
{
    for (auto& tap : taps_) tap->release();
}

void ChannelProducts::add(mfem::ParBilinearForm& form, bool newton, mfem::Vector const& x, mfem::Vector& out,
                          double scale, mfem::SparseMatrix* record)
{
    mfem::ParFiniteElementSpace& space = *form.ParFESpace();
    if (x.Size() != space.GetVSize() || out.Size() != space.GetVSize())
        throw std::runtime_error(std::format("WeakFormManager: a solution channel has {} and {} values; the field "
                                             "has {}.",
                                             x.Size(), out.Size(), space.GetVSize()));
    std::vector<SolutionChannelMarks*> marked;
    bool tappable = form.GetAssemblyLevel() == mfem::AssemblyLevel::LEGACY;
    bool interiorFaces = false;
    bool faces = false;
    auto scan = [&](auto* integrators, bool interior, bool face) {
        for (int k = 0; k < integrators->Size(); ++k)
        {
            auto* marks = dynamic_cast<SolutionChannelMarks*>((*integrators)[k]);
            if (!marks || !(newton ? marks->newtonResidualMark() : marks->auxSourceMark())) continue;
            marked.push_back(marks);
            tappable = tappable && marks->reportsMatrices();
            interiorFaces = interiorFaces || interior;
            faces = faces || face;
        }
    };
    scan(form.GetDBFI(), false, false);
    scan(form.GetBBFI(), false, false);
    scan(form.GetBFBFI(), false, true);
    scan(form.GetFBFI(), true, true);
    if (marked.empty()) return;
    // A face matrix couples two elements' dofs, also across processes: not recorded.
    if (record != nullptr && (faces || !tappable))
    {
        recorded_all_ = false;
        record = nullptr;
    }
    if (!tappable)
    {
        deferred_.push_back(std::make_unique<Deferred>(Deferred{&form, newton, &x, &out, scale}));
        return;
    }
    mfem::Vector const* neighbours = nullptr;
    std::unique_ptr<mfem::Vector> exchanged;
    if (interiorFaces)
    {
        // Every process takes part: the exchange is collective even without shared faces.
        mfem::ParGridFunction values(&space, const_cast<double*>(x.GetData()));
        values.ExchangeFaceNbrData();
        exchanged = std::make_unique<mfem::Vector>(values.FaceNbrData());
        neighbours = exchanged.get();
    }
    for (auto* marks : marked)
    {
        auto found =
            std::find_if(taps_.begin(), taps_.end(), [&](auto const& tap) { return &tap->integrator == marks; });
        Tap* tap = found != taps_.end() ? found->get() : taps_.emplace_back(std::make_unique<Tap>(space, *marks)).get();
        tap->products.push_back({&x, &out, scale, neighbours, record});
        if (exchanged) tap->neighbours.push_back(std::move(exchanged));
    }
}

void ChannelProducts::finish()
{
    release();
    taps_.clear();
    for (auto const& d : deferred_) addMarkedProduct(*d->form, d->newton, *d->x, *d->out, d->scale);
    deferred_.clear();
}

void startFresh(mfem::ParBilinearForm& form)
{
    form.Update();
    delete form.LoseMat();
}

void startFresh(mfem::ParSesquilinearForm& form)
{
    startFresh(form.real());
    startFresh(form.imag());
}

} // namespace vornel::WeakFormManager_detail
