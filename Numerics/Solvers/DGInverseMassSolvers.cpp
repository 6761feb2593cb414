#include "Numerics/Solvers/DGInverseMassSolvers.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

namespace vornel::Numerics {

namespace {

mfem::Coefficient& unconst(std::shared_ptr<mfem::Coefficient const> const& c)
{
    return const_cast<mfem::Coefficient&>(*c);
}

bool isGaussLobatto(mfem::FiniteElement const* fe)
{
    auto const* tensor = dynamic_cast<mfem::TensorBasisElement const*>(fe);
    return tensor && tensor->GetBasisType() == mfem::BasisType::GaussLobatto;
}

// The element of the first volume geometry present on any process, and whether it is the
// only one: every process decides alike, also one without elements.
std::pair<mfem::FiniteElement const*, bool> typicalElement(mfem::ParFiniteElementSpace& space)
{
    auto const& mesh = *space.GetMesh();
    mfem::Array<mfem::Geometry::Type> local;
    mesh.GetGeometries(mesh.Dimension(), local);
    int present[mfem::Geometry::NUM_GEOMETRIES] = {};
    for (auto const geometry : local) present[geometry] = 1;
    Parallel::AllReduce(present, mfem::Geometry::NUM_GEOMETRIES, Parallel::Reduction::Max);
    int count = 0, first = -1;
    for (int g = 0; g < mfem::Geometry::NUM_GEOMETRIES; ++g)
        if (present[g])
        {
            ++count;
            if (first < 0) first = g;
        }
    if (first < 0) return {nullptr, false};
    return {space.FEColl()->FiniteElementForGeometry(static_cast<mfem::Geometry::Type>(first)), count == 1};
}

} // namespace

DGLumpedMassInverseSolver::DGLumpedMassInverseSolver(mfem::ParFiniteElementSpace& space,
                                                     std::shared_ptr<mfem::Coefficient const> coefficient)
    : mfem::Solver(space.GetVSize()), coefficient_(std::move(coefficient))
{
    auto const [fe, homogeneous] = typicalElement(space);
    bool const is_gll = isGaussLobatto(fe);
    // Every process decides alike (typicalElement), so all refuse together.
    MFEM_VERIFY(is_gll && homogeneous,
                "DGLumpedMassInverseSolver requires a homogeneous tensor-product (quad/hex) mesh with a GaussLobatto "
                "nodal basis: GLL collocation gives a diagonal mass only then. Use the default consistent-mass path (do "
                "not enable TimeDomainMaxwellModel::setLumpedMass) otherwise.");
    inverse_diagonal_.SetSize(space.GetVSize());
    // The library's diagonal kernels take their shape from a first element; a process
    // without elements has an empty diagonal, and the assembly is local.
    if (space.GetNE() == 0) return;
    int const p = fe->GetOrder();
    // The library keeps geometric factors of the mesh keyed by the rule's address: a rule
    // freed after the assembly would leave an entry that a later rule at the same address
    // (of another form, at other points) is handed. The rules live as long as the program.
    static mfem::IntegrationRules lobatto(0, mfem::Quadrature1D::GaussLobatto);
    mfem::IntegrationRule const& rule = lobatto.Get(fe->GetGeomType(), 2 * p - 1);
    mfem::ParBilinearForm mass(&space);
    mass.AddDomainIntegrator(new mfem::MassIntegrator(unconst(coefficient_), &rule));
    mass.SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
    mass.Assemble(1);
    mass.AssembleDiagonal(inverse_diagonal_);
    inverse_diagonal_.Reciprocal();
}

DGLumpedMassInverseSolver::~DGLumpedMassInverseSolver() = default;

void DGLumpedMassInverseSolver::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    int const n = inverse_diagonal_.Size();
    auto const* d = inverse_diagonal_.Read();
    auto const* in = x.Read();
    auto* out = y.Write();
    mfem::forall(n, [=] MFEM_HOST_DEVICE(int i) { out[i] = d[i] * in[i]; });
}

DGMassInverseSolver::DGMassInverseSolver(mfem::ParFiniteElementSpace& space,
                                         std::shared_ptr<mfem::Coefficient const> coefficient,
                                         double relativeTolerance, double absoluteTolerance, int basisType)
    : mfem::Solver(space.GetVSize()), coefficient_(std::move(coefficient)), space_(space)
{
    // The library's inverse takes its basis from one element for all: a mesh of several
    // geometries factors each element's own matrix. A process without elements has no first
    // element to read it from, and nothing to invert: the inverse is local, so it leaves it out.
    auto const [fe, homogeneous] = typicalElement(space);
    if (homogeneous && dynamic_cast<mfem::TensorBasisElement const*>(fe) && space.GetNE() > 0)
    {
        inverse_ = std::make_unique<mfem::DGMassInverse>(space, unconst(coefficient_), basisType);
        inverse_->SetAbsTol(absoluteTolerance);
        inverse_->SetRelTol(relativeTolerance);
        return;
    }
    mfem::MassIntegrator mass(unconst(coefficient_));
    element_inverses_.resize(static_cast<std::size_t>(space.GetNE()));
    mfem::DenseMatrix local;
    for (int e = 0; e < space.GetNE(); ++e)
    {
        mass.AssembleElementMatrix(*space.GetFE(e), *space.GetElementTransformation(e), local);
        mfem::DenseMatrixInverse inverse(local);
        inverse.GetInverseMatrix(element_inverses_[static_cast<std::size_t>(e)]);
    }
}

DGMassInverseSolver::~DGMassInverseSolver() = default;

void DGMassInverseSolver::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    if (inverse_) return inverse_->Mult(x, y);
    mfem::Array<int> dofs;
    mfem::Vector in, out;
    for (int e = 0; e < space_.GetNE(); ++e)
    {
        space_.GetElementDofs(e, dofs);
        x.GetSubVector(dofs, in);
        out.SetSize(in.Size());
        element_inverses_[static_cast<std::size_t>(e)].Mult(in, out);
        y.SetSubVector(dofs, out);
    }
}

std::shared_ptr<mfem::Operator> makeInverseMassSolver(mfem::ParFiniteElementSpace& space,
                                                      std::shared_ptr<mfem::Coefficient const> coefficient,
                                                      bool lumped)
{
    if (lumped) return std::make_shared<DGLumpedMassInverseSolver>(space, std::move(coefficient));
    auto tensor = std::make_shared<DGTensorMassInverseSolver>(space, coefficient);
    // Each process judges its own elements, but the fallback's set-up is collective: the
    // tensor inverse is taken only where it is exact on every process.
    int exact = tensor->isExact() ? 1 : 0;
    Parallel::AllReduce(&exact, 1, Parallel::Reduction::Min);
    if (exact) return tensor;
    tensor.reset();
    int const basisType =
        isGaussLobatto(typicalElement(space).first) ? mfem::BasisType::GaussLobatto : mfem::BasisType::GaussLegendre;
    return std::make_shared<DGMassInverseSolver>(space, std::move(coefficient), 1e-12, 1e-12, basisType);
}

namespace {

class ElementSubsetInverseMass : public mfem::Operator
{
  public:
    ElementSubsetInverseMass(std::shared_ptr<mfem::Operator> full, mfem::ParFiniteElementSpace& space,
                             mfem::Array<int> const& elements)
        : mfem::Operator(full->Height()), full_(std::move(full)), elements_(elements),
          tensor_(dynamic_cast<DGTensorMassInverseSolver const*>(full_.get()))
    {
        mfem::Array<int> element;
        for (int const e : elements)
        {
            space.GetElementDofs(e, element);
            dofs_.Append(element);
        }
        if (auto const* lumped = dynamic_cast<DGLumpedMassInverseSolver const*>(full_.get()))
        {
            diagonal_.SetSize(dofs_.Size());
            lumped->inverseDiagonal().GetSubVector(dofs_, diagonal_);
            lumped_ = true;
        }
    }

    void Mult(mfem::Vector const& x, mfem::Vector& y) const override
    {
        y = 0.0;
        if (tensor_) return tensor_->multElements(elements_, x, y);
        auto const* in = x.HostRead();
        auto* out = y.HostReadWrite();
        if (lumped_)
        {
            for (int i = 0; i < dofs_.Size(); ++i) out[dofs_[i]] = diagonal_(i) * in[dofs_[i]];
            return;
        }
        // Any other inverse is applied whole and kept where it counts.
        scratch_.SetSize(Height());
        full_->Mult(x, scratch_);
        auto const* all = scratch_.HostRead();
        for (int const d : dofs_) out[d] = all[d];
    }

  private:
    std::shared_ptr<mfem::Operator> full_;
    mfem::Array<int> elements_;
    mfem::Array<int> dofs_;
    DGTensorMassInverseSolver const* tensor_;
    bool lumped_ = false;
    mfem::Vector diagonal_;
    mutable mfem::Vector scratch_;
};

} // namespace

std::shared_ptr<mfem::Operator> restrictInverseMass(std::shared_ptr<mfem::Operator> full,
                                                    mfem::ParFiniteElementSpace& space, mfem::Array<int> const& elements)
{
    return std::make_shared<ElementSubsetInverseMass>(std::move(full), space, elements);
}

} // namespace vornel::Numerics
