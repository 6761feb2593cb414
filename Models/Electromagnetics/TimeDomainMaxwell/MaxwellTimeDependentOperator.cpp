#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Core/Support/Assert.hpp"
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellCurlIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlVolumeIntegrator.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/AbsorbingBoundary.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"
#include "Numerics/Solvers/DGInverseMassSolvers.hpp"

#include <general/forall.hpp>
#include <mfem.hpp>

#include <unordered_set>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

using namespace Core::WeakForms;
using Convection = GeneralBilinearForm<mfem::ConvectionIntegrator, 1, false>;
using Mass = GeneralBilinearForm<mfem::MassIntegrator, 0, false>;
using ZeroNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator, 0, true>;
using OneNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellOneNormalIntegrator, 0, true>;
using TwoNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator, 0, true>;

constexpr int triples[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};

std::shared_ptr<mfem::VectorCoefficient const> unitVector(int c)
{
    FixedVector v;
    v(c) = 1.0;
    return std::make_shared<CffConstantVector::CffEngine>(v);
}

// Row R[a] receives -s (curl S)_a.
void addCurlCoupling(BlockWeakFormManager& manager, FieldBlock rows, FieldBlock cols, double s, Marker const& marker)
{
    for (auto const& [a, b, c] : triples)
    {
        manager.addForm<Convection>(rows[a], cols[b], s, marker, unitVector(c));
        manager.addForm<Convection>(rows[a], cols[c], -s, marker, unitVector(b));
    }
}

void addJumpCurlCoupling(BlockWeakFormManager& manager, FieldBlock rows, FieldBlock cols, double s,
                         Marker const& marker, std::shared_ptr<mfem::Coefficient const> const& one)
{
    for (auto const& [a, b, c] : triples)
    {
        manager.addForm<OneNormal>(rows[a], cols[b], s, marker, one, c);
        manager.addForm<OneNormal>(rows[a], cols[c], -s, marker, one, b);
    }
}

std::shared_ptr<std::unordered_set<int> const> shared(std::unordered_set<int> faces)
{
    return std::make_shared<std::unordered_set<int> const>(std::move(faces));
}

} // namespace

// The interior-face integrators of the six-component space with a face gather of our own.
// The library's parallel restriction of a multi-component L2 space reads the neighbour values
// of faces cut by the partition past their end; the one-component restriction is sound, so
// it is traced once with dof numbers as values to learn where each face value comes from, and
// every apply gathers all six components from the local vector and one exchange of
// neighbour values into the (face dofs, 6, 2, faces) layout of the fused kernels.
class MaxwellTimeDependentOperator::FusedInteriorFaces
{
  public:
    FusedInteriorFaces(mfem::ParFiniteElementSpace& component, mfem::ParFiniteElementSpace& full)
        : full_(full)
    {
        auto const* restriction = component.GetFaceRestriction(
            mfem::ElementDofOrdering::LEXICOGRAPHIC, mfem::FaceType::Interior, mfem::L2FaceValues::DoubleValued);
        mfem::Vector numbers(component.GetVSize()), traced(restriction->Height());
        for (int i = 0; i < numbers.Size(); ++i) numbers(i) = i;
        // Collective: the neighbours' numbers arrive through their exchange.
        restriction->Mult(numbers, traced);

        auto& mesh = *component.GetParMesh();
        std::vector<int> faces;
        for (int j = 0; j < mesh.GetNumFacesWithGhost(); ++j)
        {
            auto const info = mesh.GetFaceInformation(j);
            if (!info.IsNonconformingCoarse() && info.IsOfFaceType(mfem::FaceType::Interior)) faces.push_back(j);
        }
        int const nf = static_cast<int>(faces.size());
        MFEM_VERIFY(nf == 0 || traced.Size() % (2 * nf) == 0, "interior faces: unexpected face restriction size");
        if (nf == 0) return;
        int const nd = traced.Size() / (2 * nf);
        int const block = component.GetVSize();
        int const elementDofs = component.GetFE(0)->GetDof();
        gather_.SetSize(6 * traced.Size());
        mfem::Array<int> neighbour;
        for (int f = 0; f < nf; ++f)
        {
            auto const info = mesh.GetFaceInformation(faces[static_cast<std::size_t>(f)]);
            if (info.IsShared()) full.GetFaceNbrElementVDofs(info.element[1].index, neighbour);
            for (int s = 0; s < 2; ++s)
                for (int d = 0; d < nd; ++d)
                {
                    int const dof = static_cast<int>(traced(d + nd * (s + 2 * f)));
                    for (int c = 0; c < 6; ++c)
                    {
                        int& index = gather_[d + nd * (c + 6 * (s + 2 * f))];
                        // A neighbour's value: its position in the exchanged values, stored as -1 - position.
                        index = s == 1 && info.IsShared() ? -1 - neighbour[c * elementDofs + dof % elementDofs]
                                                          : c * block + dof;
                    }
                }
        }
    }

    void add(mfem::BilinearFormIntegrator* integrator)
    {
        integrators_.emplace_back(integrator);
        integrator->AssemblePAInteriorFaces(full_);
    }

    // y += A x on the six blocks of the component space.
    void addMult(mfem::Vector const& x, mfem::Vector& y) const
    {
        // Every process exchanges, faces or not: its neighbours wait for its values.
        exchange_.MakeRef(&full_, const_cast<mfem::Vector&>(x), 0);
        exchange_.ExchangeFaceNbrData();
        int const n = gather_.Size();
        if (n == 0) return;
        faces_x_.SetSize(n);
        faces_y_.SetSize(n);
        auto const* index = gather_.HostRead();
        auto const* local = x.HostRead();
        auto const* remote = exchange_.FaceNbrData().HostRead();
        auto* fx = faces_x_.HostWrite();
        for (int j = 0; j < n; ++j) fx[j] = index[j] >= 0 ? local[index[j]] : remote[-1 - index[j]];
        faces_y_ = 0.0;
        for (auto const& integrator : integrators_) integrator->AddMultPA(faces_x_, faces_y_);
        // The neighbour's side of a cut face is the neighbour's to add.
        auto const* fy = faces_y_.HostRead();
        auto* out = y.HostReadWrite();
        for (int j = 0; j < n; ++j)
            if (index[j] >= 0) out[index[j]] += fy[j];
    }

  private:
    mfem::ParFiniteElementSpace& full_;
    mfem::Array<int> gather_;
    std::vector<std::unique_ptr<mfem::BilinearFormIntegrator>> integrators_;
    mutable mfem::ParGridFunction exchange_;
    mutable mfem::Vector faces_x_, faces_y_;
};

MaxwellTimeDependentOperator::MaxwellTimeDependentOperator(TimeDomainMaxwellModel const& model,
                                                           mfem::Array<int> const& offsets)
    : mfem::TimeDependentOperator(offsets.Last(), 0.0), residual_(offsets.Last(), mfem::Device::GetDeviceMemoryType()),
      model_(model)
{
    auto& component = *model.getFESpaceComponent();
    auto& full = *model.getFESpace();
    block_manager_ = std::make_unique<BlockWeakFormManager>(component, offsets, AssemblyType::Partial);
    Marker const& marker = model.getMarker();
    // The fused forms carry no marker: they would act on the whole space.
    bool const fused = marker.coversFullMesh();

    if (fused)
    {
        component.ExchangeFaceNbrData();
        full.ExchangeFaceNbrData();
        fused_form_ = std::make_unique<mfem::ParBilinearForm>(&full);
        fused_form_->SetAssemblyLevel(mfem::AssemblyLevel::PARTIAL);
        fused_form_->AddDomainIntegrator(new DGMaxwellCurlIntegrator());
    }
    else
    {
        component.ExchangeFaceNbrData();
        addCurlCoupling(*block_manager_, magneticBlocks, electricBlocks, +1.0, marker);
        addCurlCoupling(*block_manager_, electricBlocks, magneticBlocks, -1.0, marker);
    }

    for (auto const& material : model.getMaterials())
        if (material->isConductive())
        {
            std::shared_ptr<mfem::Coefficient const> sigma = std::make_shared<CffElectricConductivity::CffEngine>(model);
            for (int i = 0; i < 3; ++i) block_manager_->addForm<Mass>(i, i, -1.0, marker, sigma);
            break;
        }

    if (fused)
    {
        fused_faces_ = std::make_unique<FusedInteriorFaces>(component, full);
        fused_faces_->add(new DGMaxwellFluxIntegrator(std::make_shared<CffAdmittance::CffEngine>(model),
                                                      std::make_shared<CffImpedance::CffEngine>(model), 1.0));
    }
    else
    {
        assembleInteriorFlux(electricBlocks, magneticBlocks, marker, model);
    }

    for (auto const& material : model.getMaterials())
    {
        auto const* pml = fused ? dynamic_cast<TimeDomainMaxwellPmlMaterial const*>(material.get()) : nullptr;
        if (!pml)
        {
            material->attachForms(*block_manager_, electricBlocks, magneticBlocks, model);
            continue;
        }
        pml->attachFusedResidual(*block_manager_, electricBlocks, magneticBlocks, model);
        for (auto const& direction : pml->getFusedVolumeDirections())
        {
            FusedPmlDirection fusedDirection;
            fusedDirection.volume = std::make_unique<DGMaxwellPmlVolumeIntegrator>(
                direction.normal, direction.decayRate, direction.driveVelocity);
            fusedDirection.volume->AssemblePA(component);
            fusedDirection.faces = std::make_unique<FusedInteriorFaces>(component, full);
            fusedDirection.faces->add(new DGMaxwellPmlFaceIntegrator(direction.driveVelocity));
            fusedDirection.auxiliaryBlock = direction.auxiliaryBlock;
            fused_pml_.push_back(std::move(fusedDirection));
        }
    }

    std::vector<DGMaxwellAbsorbingBoundaryIntegrator::Region> regions;
    std::unordered_set<int> conductorWalls, conductorSheets;
    for (auto const& condition : model.getConditions())
    {
        if (fused)
        {
            if (auto const* absorbing = dynamic_cast<AbsorbingBoundaryTrait const*>(condition.get()))
            {
                auto [interior, exterior] = split_boundary_faces(*full.GetParMesh(), condition->getMarker());
                auto [admittance, impedance] = absorbing->absorbingCoefficients(model);
                regions.push_back({admittance, impedance, shared(std::move(exterior))});
                absorbing->attachSource(model);
                continue;
            }
            if (dynamic_cast<PerfectElectricConductorCondition const*>(condition.get()))
            {
                // A sheet on a face the partition cuts acts on both processes' sides.
                auto& mesh = *full.GetParMesh();
                for (int const face : marked_faces(mesh, condition->getMarker()))
                    (mesh.GetFaceInformation(face).IsBoundary() ? conductorWalls : conductorSheets).insert(face);
                continue;
            }
        }
        condition->attachFlux(*block_manager_, electricBlocks, magneticBlocks, model);
    }

    if (fused)
    {
        if (!conductorWalls.empty())
            fused_form_->AddBdrFaceIntegrator(new DGMaxwellPecBoundaryIntegrator(
                std::make_shared<CffAdmittance::CffEngine>(model), shared(std::move(conductorWalls))));
        if (!regions.empty())
            fused_form_->AddBdrFaceIntegrator(new DGMaxwellAbsorbingBoundaryIntegrator(std::move(regions), 1.0));
        if (!conductorSheets.empty())
            fused_faces_->add(new DGMaxwellPecInteriorIntegrator(std::make_shared<CffAdmittance::CffEngine>(model),
                                                                 std::make_shared<CffImpedance::CffEngine>(model),
                                                                 shared(std::move(conductorSheets))));
        fused_form_->Assemble(1);
    }

    std::vector<LumpedPortCondition const*> ports;
    for (auto const& condition : model.getConditions())
        if (auto const* port = dynamic_cast<LumpedPortCondition const*>(condition.get())) ports.push_back(port);
    if (!ports.empty()) lumped_ports_ = std::make_unique<LumpedPortGroup>(ports);

    std::shared_ptr<mfem::Coefficient const> epsilon = std::make_shared<CffElectricPermittivity::CffEngine>(model);
    std::shared_ptr<mfem::Coefficient const> mu = std::make_shared<CffMagneticPermeability::CffEngine>(model);
    auto const inverseE = Numerics::makeInverseMassSolver(component, epsilon, model.getLumpedMass());
    auto const inverseH = Numerics::makeInverseMassSolver(component, mu, model.getLumpedMass());
    for (int i = 0; i < 3; ++i)
    {
        block_manager_->setInverseMass(electricBlocks[i], inverseE);
        block_manager_->setInverseMass(magneticBlocks[i], inverseH);
    }
    block_manager_->assemble();

    if (model.getLumpedMass())
    {
        mfem::Vector ones(Height());
        ones = 1.0;
        lumped_inverse_diagonal_.SetSize(Height());
        block_manager_->getInverseMass().Mult(ones, lumped_inverse_diagonal_);
        lumped_ready_ = true;
    }
}

MaxwellTimeDependentOperator::FusedPmlDirection::FusedPmlDirection() = default;
MaxwellTimeDependentOperator::FusedPmlDirection::FusedPmlDirection(FusedPmlDirection&&) noexcept = default;
MaxwellTimeDependentOperator::FusedPmlDirection::~FusedPmlDirection() = default;

MaxwellTimeDependentOperator::~MaxwellTimeDependentOperator()
{
    lumped_ports_.reset();
    fused_pml_.clear();
    fused_faces_.reset();
    fused_form_.reset();
    block_manager_.reset();
}

mfem::MemoryClass MaxwellTimeDependentOperator::GetMemoryClass() const
{
    return mfem::Device::GetMemoryClass();
}

void MaxwellTimeDependentOperator::assembleInteriorFlux(FieldBlock e, FieldBlock h, Marker const& marker,
                                                        TimeDomainMaxwellModel const& model)
{
    std::shared_ptr<mfem::Coefficient const> one = std::make_shared<CffConstantScalar::CffEngine>(1.0);
    addJumpCurlCoupling(*block_manager_, h, e, -1.0, marker, one);
    addJumpCurlCoupling(*block_manager_, e, h, +1.0, marker, one);
    std::shared_ptr<mfem::Coefficient const> Y = std::make_shared<CffAdmittance::CffEngine>(model);
    std::shared_ptr<mfem::Coefficient const> Z = std::make_shared<CffImpedance::CffEngine>(model);
    for (int i = 0; i < 3; ++i) block_manager_->addForm<ZeroNormal>(e[i], e[i], -1.0, marker, Y);
    for (int i = 0; i < 3; ++i) block_manager_->addForm<ZeroNormal>(h[i], h[i], -1.0, marker, Z);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) block_manager_->addForm<TwoNormal>(e[i], e[j], +1.0, marker, Y, i, j);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) block_manager_->addForm<TwoNormal>(h[i], h[j], +1.0, marker, Z, i, j);
}

void MaxwellTimeDependentOperator::applyFusedFieldOperator(mfem::Vector const& x) const
{
    if (!fused_form_) return;
    int const n = fused_form_->Height();
    mfem::Vector xf(const_cast<mfem::Vector&>(x), 0, n);
    mfem::Vector rf(residual_, 0, n);
    // The library's AddMult reads an assembled matrix, which partial assembly has not.
    fused_scratch_.SetSize(n);
    fused_form_->Mult(xf, fused_scratch_);
    rf += fused_scratch_;
    fused_faces_->addMult(xf, rf);
    if (fused_pml_.empty()) return;

    // The volume kernels read element-major blocks of six components, fields and auxiliary
    // fields alike; the restriction of the six-component space gives that layout.
    auto const* restriction = fused_form_->FESpace()->GetElementRestriction(mfem::ElementDofOrdering::NATIVE);
    int const ne = restriction->Height();
    pml_fields_.SetSize(ne);
    pml_auxiliary_.SetSize(ne);
    pml_field_rate_.SetSize(ne);
    pml_auxiliary_rate_.SetSize(ne);
    restriction->Mult(xf, pml_fields_);
    pml_field_rate_ = 0.0;
    int const block = model_.getFESpaceComponent()->GetVSize();
    for (auto const& direction : fused_pml_)
    {
        mfem::Vector xa(const_cast<mfem::Vector&>(x), direction.auxiliaryBlock * block, n);
        mfem::Vector ra(residual_, direction.auxiliaryBlock * block, n);
        restriction->Mult(xa, pml_auxiliary_);
        pml_auxiliary_rate_ = 0.0;
        direction.volume->addMultTwoInput(pml_fields_, pml_auxiliary_, pml_field_rate_, pml_auxiliary_rate_);
        restriction->MultTranspose(pml_auxiliary_rate_, fused_scratch_);
        ra += fused_scratch_;
        direction.faces->addMult(xf, ra);
    }
    restriction->MultTranspose(pml_field_rate_, fused_scratch_);
    rf += fused_scratch_;
}

void MaxwellTimeDependentOperator::applyConditionSources(mfem::Vector const& x) const
{
    int const n = 6 * model_.getFESpaceComponent()->GetTrueVSize();
    mfem::Vector xf(const_cast<mfem::Vector&>(x), 0, n);
    mfem::Vector rf(residual_, 0, n);
    if (lumped_ports_) lumped_ports_->apply(rf, xf);
    for (auto const& condition : model_.getConditions()) condition->addSource(rf, xf);
}

void MaxwellTimeDependentOperator::applyInverseMass(mfem::Vector const& r, mfem::Vector& y) const
{
    if (lumped_ready_)
    {
        int const n = Height();
        auto const* d = lumped_inverse_diagonal_.Read();
        auto const* in = r.Read();
        auto* out = y.Write();
        mfem::forall(n, [=] MFEM_HOST_DEVICE(int i) { out[i] = d[i] * in[i]; });
        return;
    }
    block_manager_->getInverseMass().Mult(r, y);
}

void MaxwellTimeDependentOperator::Mult(mfem::Vector const& x, mfem::Vector& y) const
{
    {
        PerformanceTracker tracker("MaxwellOperator::applyL");
        block_manager_->getOperator().Mult(x, residual_);
        applyFusedFieldOperator(x);
    }
    {
        PerformanceTracker tracker("MaxwellOperator::conditionSources");
        applyConditionSources(x);
    }
    {
        PerformanceTracker tracker("MaxwellOperator::inverseMass");
        applyInverseMass(residual_, y);
    }
}

void MaxwellTimeDependentOperator::applyLinear(mfem::Vector const& x, mfem::Vector& y) const
{
    block_manager_->getOperator().Mult(x, residual_);
    applyFusedFieldOperator(x);
    applyInverseMass(residual_, y);
}

void MaxwellTimeDependentOperator::MultTranspose(mfem::Vector const& x, mfem::Vector& y) const
{
    MFEM_VERIFY(fused_form_ == nullptr,
                "MaxwellTimeDependentOperator::MultTranspose is not supported with the fused integrators.");
    mfem::Vector scaled(x.Size());
    block_manager_->getInverseMass().Mult(x, scaled);
    block_manager_->getOperator().MultTranspose(scaled, y);
}

void MaxwellTimeDependentOperator::SetTime(double t)
{
    mfem::TimeDependentOperator::SetTime(t);
    if (context_) context_->setLocalTime(t);
}

void MaxwellTimeDependentOperator::setTimeContext(ModelLocalTimeContext* context)
{
    context_ = context;
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
