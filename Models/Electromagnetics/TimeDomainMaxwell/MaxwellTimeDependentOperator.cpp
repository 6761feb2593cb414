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

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

using namespace Core::WeakForms;
using Convection = GeneralBilinearForm<mfem::ConvectionIntegrator, 1, false>;
using Mass = GeneralBilinearForm<mfem::MassIntegrator, 0, false>;
using ZeroNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellZeroNormalIntegrator, 0, true>;
using OneNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellOneNormalIntegrator, 0, true>;
using TwoNormal = GeneralBilinearForm<Core::WeakForms::detail::DGMaxwellTwoNormalIntegrator, 0, true>;
using Core::WeakForms::dgmaxwell::FaceCouplingOverride;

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

using Override = std::shared_ptr<FaceCouplingOverride const>;

void addJumpCurlCoupling(BlockWeakFormManager& manager, FieldBlock rows, FieldBlock cols, double s,
                         Marker const& marker, std::shared_ptr<mfem::Coefficient const> const& one,
                         Override const& faces)
{
    for (auto const& [a, b, c] : triples)
    {
        manager.addForm<OneNormal>(rows[a], cols[b], s, marker, one, c, faces);
        manager.addForm<OneNormal>(rows[a], cols[c], -s, marker, one, b, faces);
    }
}

std::shared_ptr<std::unordered_set<int> const> shared(std::unordered_set<int> faces)
{
    return std::make_shared<std::unordered_set<int> const>(std::move(faces));
}

// The largest drive each element reaches at a point of its volume rule, and the level below
// which a drive counts as none: the rounding error of a depth that is zero. Collective.
struct DriveReach
{
    std::vector<double> strongest;
    double threshold;
};

DriveReach strongestDrive(mfem::ParFiniteElementSpace& component, mfem::VectorCoefficient& drive)
{
    auto& mesh = *component.GetParMesh();
    std::vector<double> strongest(static_cast<std::size_t>(mesh.GetNE()), 0.0);
    mfem::Vector v(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto& T = *mesh.GetElementTransformation(e);
        auto const& rule = DGMaxwellPmlVolumeIntegrator::defaultRule(*component.GetFE(e), T);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            drive.Eval(v, T, ip);
            strongest[static_cast<std::size_t>(e)] = std::max(strongest[static_cast<std::size_t>(e)], v.Normlinf());
        }
    }
    double top = strongest.empty() ? 0.0 : *std::max_element(strongest.begin(), strongest.end());
    Parallel::GlobalMax(top);
    return {std::move(strongest), 1e-13 * top};
}

// The elements where a planar PML direction acts: its drive is not negligible at a point
// of their volume rule, or along a face beside them. Only the drive feeds the auxiliary
// fields (the decay, which the second axis of a corner makes nonzero everywhere, only scales
// them), so elsewhere they start at zero and stay zero, add nothing to the fields, and the
// direction's kernels and inverse mass may pass those elements by. A drive below 1e-13 of
// the largest anywhere is the rounding error of a depth that is zero, as on the faces where
// the layer begins. Collective: the largest drive is agreed by all processes.
mfem::Array<int> actingElements(mfem::ParFiniteElementSpace& component, mfem::VectorCoefficient& drive,
                                DGMaxwellPmlFaceIntegrator& faces, std::function<int(int, int)> const& sideDof)
{
    auto& mesh = *component.GetParMesh();
    auto const [strongest, threshold] = strongestDrive(component, drive);
    faces.ignoreDriveBelow(threshold);
    std::vector<char> acting(strongest.size(), 0);
    for (std::size_t e = 0; e < strongest.size(); ++e) acting[e] = strongest[e] > threshold;
    std::vector<int> elementOf(static_cast<std::size_t>(component.GetVSize()), -1);
    mfem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        component.GetElementDofs(e, dofs);
        for (int const d : dofs) elementOf[static_cast<std::size_t>(d)] = e;
    }
    for (int const f : faces.activeFaces())
        for (int side = 0; side < 2; ++side)
            if (int const d = sideDof(f, side); d >= 0) acting[static_cast<std::size_t>(elementOf[static_cast<std::size_t>(d)])] = 1;
    mfem::Array<int> result;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (acting[static_cast<std::size_t>(e)]) result.Append(e);
    return result;
}

// The same elements for the block path, whose faces are the mesh's own: those where the
// drive reaches a point of their volume rule, and both sides of every interior face (one
// cut by the partition included) where its normal part reaches a face point. Collective.
mfem::Array<int> drivenElements(mfem::ParFiniteElementSpace& component, mfem::VectorCoefficient& drive)
{
    auto& mesh = *component.GetParMesh();
    auto const [strongest, threshold] = strongestDrive(component, drive);
    mfem::Vector v(3), normal(3);
    std::vector<char> acting(strongest.size(), 0);
    for (std::size_t e = 0; e < strongest.size(); ++e) acting[e] = strongest[e] > threshold;
    int const order = component.GetMaxElementOrder();
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        auto const info = mesh.GetFaceInformation(f);
        if (!info.IsInterior()) continue;
        auto* T = info.IsShared() ? mesh.GetSharedFaceTransformationsByLocalIndex(f) : mesh.GetFaceElementTransformations(f);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 2 * order + 2);
        double largest = 0.0;
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T->SetAllIntPoints(&rule.IntPoint(q));
            mfem::CalcOrtho(T->Jacobian(), normal);
            normal /= normal.Norml2();
            drive.Eval(v, *T->Elem1, T->GetElement1IntPoint());
            largest = std::max(largest, std::abs(v * normal));
        }
        if (largest <= threshold) continue;
        acting[static_cast<std::size_t>(T->Elem1No)] = 1;
        if (info.IsLocal()) acting[static_cast<std::size_t>(T->Elem2No)] = 1;
    }
    mfem::Array<int> result;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (acting[static_cast<std::size_t>(e)]) result.Append(e);
    return result;
}

} // namespace

// The interior faces of the six-component space, gathered for the fused kernels in their
// (face dofs, 6, 2, faces) layout. The library's parallel face restriction of a
// multi-component L2 space reads the neighbour values of faces cut by the partition past
// their end; the one-component restriction is sound. It is traced once with numbers that
// name each value's process and dof, so every apply gathers all six components from the
// local vector and from one exchange of exactly the face values each neighbour needs. The
// exchange is posted before the volume terms and awaited after them, on a communicator of
// its own: a message of another operator or of the library on the mesh's communicator
// cannot match its receives, whatever its tag. The fused path runs on one process, where no
// face is cut and the exchange has no neighbour.
class MaxwellTimeDependentOperator::FusedInteriorFaces
{
  public:
    FusedInteriorFaces(mfem::ParFiniteElementSpace& component, mfem::ParFiniteElementSpace& full)
        : comm_(component.GetParMesh()->GetComm()), full_(full), block_(component.GetVSize())
    {
        auto& mesh = *component.GetParMesh();
        double const stride = 4294967296.0;
        auto const* restriction = component.GetFaceRestriction(
            mfem::ElementDofOrdering::LEXICOGRAPHIC, mfem::FaceType::Interior, mfem::L2FaceValues::DoubleValued);
        mfem::Vector numbers(block_), traced(restriction->Height());
        for (int i = 0; i < block_; ++i) numbers(i) = mesh.GetMyRank() * stride + i;
        // Collective: the neighbours' numbers arrive through their exchange.
        restriction->Mult(numbers, traced);

        // The dofs each neighbour is asked for, in the order its values will arrive.
        std::map<int, std::vector<int>> requests;
        std::vector<std::pair<int, int>> remote(static_cast<std::size_t>(traced.Size()), {-1, -1});
        int nf = 0, nd = 0;
        // Local work before the neighbours are paired: a failure here must reach them all.
        Parallel::agreeOnFailure("MaxwellTimeDependentOperator: the interior faces failed on another process.", [&] {
            std::vector<bool> shared;
            for (int j = 0; j < mesh.GetNumFacesWithGhost(); ++j)
            {
                auto const info = mesh.GetFaceInformation(j);
                if (!info.IsNonconformingCoarse() && info.IsOfFaceType(mfem::FaceType::Interior))
                    shared.push_back(info.IsShared());
            }
            nf = static_cast<int>(shared.size());
            if (nf > 0 && traced.Size() % (2 * nf) != 0)
                throw std::runtime_error("MaxwellTimeDependentOperator: the face restriction holds " +
                                         std::to_string(traced.Size()) + " values for " + std::to_string(nf) +
                                         " interior faces.");
            nd = nf > 0 ? traced.Size() / (2 * nf) : 0;
            face_dofs_ = nd;

            for (int f = 0; f < nf; ++f)
                if (shared[static_cast<std::size_t>(f)])
                    for (int d = 0; d < nd; ++d)
                    {
                        int const j = d + nd * (1 + 2 * f);
                        double const value = traced(j);
                        int const rank = static_cast<int>(std::floor(value / stride));
                        auto& asked = requests[rank];
                        remote[static_cast<std::size_t>(j)] = {rank, static_cast<int>(asked.size())};
                        asked.push_back(static_cast<int>(value - rank * stride));
                    }
        });

        // Faces cut by the partition pair the processes: whoever asks is asked in turn.
        int offset = 0;
        std::map<int, int> receivedAt;
        for (auto const& [rank, asked] : requests)
        {
            Neighbour neighbour;
            neighbour.rank = rank;
            neighbour.receiveOffset = offset;
            neighbour.receiveCount = 6 * static_cast<int>(asked.size());
            receivedAt[rank] = offset;
            offset += neighbour.receiveCount;
            neighbours_.push_back(std::move(neighbour));
        }
        receive_.SetSize(offset);
        std::vector<MPI_Request> pending;
        std::vector<int> counts(neighbours_.size()), asked(neighbours_.size());
        for (std::size_t n = 0; n < neighbours_.size(); ++n)
        {
            asked[n] = static_cast<int>(requests[neighbours_[n].rank].size());
            pending.emplace_back();
            MPI_Irecv(&counts[n], 1, MPI_INT, neighbours_[n].rank, tag, comm_, &pending.back());
            pending.emplace_back();
            MPI_Isend(&asked[n], 1, MPI_INT, neighbours_[n].rank, tag, comm_, &pending.back());
        }
        MPI_Waitall(static_cast<int>(pending.size()), pending.data(), MPI_STATUSES_IGNORE);
        pending.clear();
        int sendOffset = 0;
        for (std::size_t n = 0; n < neighbours_.size(); ++n)
        {
            auto& neighbour = neighbours_[n];
            neighbour.sendDofs.resize(static_cast<std::size_t>(counts[n]));
            neighbour.sendOffset = sendOffset;
            sendOffset += 6 * counts[n];
            pending.emplace_back();
            MPI_Irecv(neighbour.sendDofs.data(), counts[n], MPI_INT, neighbour.rank, tag, comm_, &pending.back());
            auto const& dofs = requests[neighbour.rank];
            pending.emplace_back();
            MPI_Isend(dofs.data(), static_cast<int>(dofs.size()), MPI_INT, neighbour.rank, tag, comm_,
                      &pending.back());
        }
        MPI_Waitall(static_cast<int>(pending.size()), pending.data(), MPI_STATUSES_IGNORE);
        send_.SetSize(sendOffset);

        gather_.SetSize(6 * traced.Size());
        for (int f = 0; f < nf; ++f)
            for (int s = 0; s < 2; ++s)
                for (int d = 0; d < nd; ++d)
                {
                    int const j = d + nd * (s + 2 * f);
                    auto const [rank, position] = remote[static_cast<std::size_t>(j)];
                    for (int c = 0; c < 6; ++c)
                        // A neighbour's value is stored as -1 - its place among the received ones.
                        gather_[d + nd * (c + 6 * (s + 2 * f))] =
                            rank >= 0 ? -1 - (receivedAt[rank] + 6 * position + c)
                                      : c * block_ + static_cast<int>(traced(j) - mesh.GetMyRank() * stride);
                }
    }

    void add(mfem::BilinearFormIntegrator* integrator)
    {
        integrators_.emplace_back(integrator);
        assemble(*integrator);
    }

    void assemble(mfem::BilinearFormIntegrator& integrator) const { integrator.AssemblePAInteriorFaces(full_); }

    // Posts the exchange of the values the neighbours need from x.
    void beginExchange(mfem::Vector const& x) const
    {
        auto const* in = x.HostRead();
        auto* out = send_.HostWrite();
        auto* in_flight = receive_.HostWrite();
        for (auto const& neighbour : neighbours_)
        {
            double* packed = out + neighbour.sendOffset;
            for (std::size_t i = 0; i < neighbour.sendDofs.size(); ++i)
                for (int c = 0; c < 6; ++c) packed[6 * i + static_cast<std::size_t>(c)] = in[c * block_ + neighbour.sendDofs[i]];
            requests_.emplace_back();
            MPI_Irecv(in_flight + neighbour.receiveOffset, neighbour.receiveCount, MPI_DOUBLE, neighbour.rank, tag,
                      comm_, &requests_.back());
            requests_.emplace_back();
            MPI_Isend(packed, 6 * static_cast<int>(neighbour.sendDofs.size()), MPI_DOUBLE, neighbour.rank, tag, comm_,
                      &requests_.back());
        }
    }

    // Awaits the exchange and gathers both sides of every face from x and the received values.
    void gather(mfem::Vector const& x) const
    {
        finishExchange();
        int const n = gather_.Size();
        faces_x_.SetSize(n);
        auto const* index = gather_.HostRead();
        auto const* local = x.HostRead();
        auto const* remote = receive_.HostRead();
        auto* fx = faces_x_.HostWrite();
        for (int j = 0; j < n; ++j) fx[j] = index[j] >= 0 ? local[index[j]] : remote[-1 - index[j]];
    }

    // The neighbours posted their halves of this exchange too, so it completes; until it
    // has, MPI may still read the send buffer and write the receive buffer.
    void finishExchange() const
    {
        MPI_Waitall(static_cast<int>(requests_.size()), requests_.data(), MPI_STATUSES_IGNORE);
        requests_.clear();
    }

    // The local component dof of side s (0, 1) of face f at its first face dof, or -1 where
    // that side is a neighbour's.
    int sideDof(int f, int s) const
    {
        int const index = gather_[face_dofs_ * 6 * (s + 2 * f)];
        return index >= 0 ? index : -1;
    }

    // y += A x after gather(x) by a PML face integrator, on its active faces alone: the
    // others add nothing.
    void addMultActive(DGMaxwellPmlFaceIntegrator const& integrator, mfem::Vector& y) const
    {
        auto const& active = integrator.activeFaces();
        if (active.Size() == 0) return;
        int const segment = 12 * face_dofs_;
        faces_y_.SetSize(gather_.Size());
        auto* fy = faces_y_.HostReadWrite();
        for (int const f : active) std::fill_n(fy + segment * f, segment, 0.0);
        integrator.AddMultPA(faces_x_, faces_y_);
        fy = faces_y_.HostReadWrite();
        auto const* index = gather_.HostRead();
        auto* out = y.HostReadWrite();
        for (int const f : active)
            for (int j = segment * f; j < segment * (f + 1); ++j)
                if (index[j] >= 0) out[index[j]] += fy[j];
    }

    // y += A x after gather(x), by the integrators added, or by one other.
    void addMult(mfem::Vector& y) const { addMult(integrators_, y); }
    void addMult(mfem::BilinearFormIntegrator const& integrator, mfem::Vector& y) const
    {
        faces_y_.SetSize(gather_.Size());
        faces_y_ = 0.0;
        integrator.AddMultPA(faces_x_, faces_y_);
        scatter(y);
    }

  private:
    // Duplicated where every process constructs the operator; freed with it.
    class OwnCommunicator
    {
      public:
        explicit OwnCommunicator(MPI_Comm parent) { MPI_Comm_dup(parent, &comm_); }
        OwnCommunicator(OwnCommunicator const&) = delete;
        OwnCommunicator& operator=(OwnCommunicator const&) = delete;
        ~OwnCommunicator()
        {
            // An operator outliving the interpreter's finalize has nothing left to free.
            if (Parallel::isRunning()) MPI_Comm_free(&comm_);
        }
        operator MPI_Comm() const { return comm_; }

      private:
        MPI_Comm comm_ = MPI_COMM_NULL;
    };

    struct Neighbour
    {
        int rank = 0;
        int receiveOffset = 0, receiveCount = 0, sendOffset = 0;
        std::vector<int> sendDofs;
    };
    static constexpr int tag = 4817;

    void addMult(std::vector<std::unique_ptr<mfem::BilinearFormIntegrator>> const& integrators, mfem::Vector& y) const
    {
        faces_y_.SetSize(gather_.Size());
        faces_y_ = 0.0;
        for (auto const& integrator : integrators) integrator->AddMultPA(faces_x_, faces_y_);
        scatter(y);
    }

    // The neighbour's side of a cut face is the neighbour's to add.
    void scatter(mfem::Vector& y) const
    {
        int const n = gather_.Size();
        if (n == 0) return;
        auto const* index = gather_.HostRead();
        auto const* fy = faces_y_.HostRead();
        auto* out = y.HostReadWrite();
        for (int j = 0; j < n; ++j)
            if (index[j] >= 0) out[index[j]] += fy[j];
    }

    OwnCommunicator comm_;
    mfem::ParFiniteElementSpace& full_;
    int block_;
    int face_dofs_ = 0;
    mfem::Array<int> gather_;
    std::vector<Neighbour> neighbours_;
    std::vector<std::unique_ptr<mfem::BilinearFormIntegrator>> integrators_;
    mutable mfem::Vector send_, receive_, faces_x_, faces_y_;
    mutable std::vector<MPI_Request> requests_;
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
    // The fused path serves a run on one process; more take the block path, whose forms
    // communicate through the library. The fused forms carry no marker: they would act on
    // the whole space, so a model on part of the mesh is refused there. Their face gather
    // takes each face value from one dof, which a face between refinement levels does not:
    // a nonconforming mesh takes the block path on one process too, as it would on more.
    // So does an order the fused curl has no member for.
    auto const& parallel = *full.GetParMesh();
    bool const fused = parallel.GetNRanks() == 1 && !parallel.Nonconforming() &&
                       Core::WeakForms::DGMaxwellCurlIntegrator::fusedKernelFor(full);
    if (fused && !marker.coversFullMesh())
        throw ApplicationException("DGMaxwell fused path assumes a whole-mesh domain marker; got a partial marker (the "
                                   "fused forms carry no marker and would apply the operator over the whole space).");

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
        auto const* pml = dynamic_cast<TimeDomainMaxwellPmlMaterial const*>(material.get());
        if (!pml || !fused)
        {
            material->attachForms(*block_manager_, electricBlocks, magneticBlocks, model);
            if (pml) restrictLayer(*pml, model);
            continue;
        }
        pml->attachFusedResidual(*block_manager_, electricBlocks, magneticBlocks, model);
        auto const directions = pml->getFusedVolumeDirections();
        if (directions.empty()) continue;
        // Collective: one inverse of the unit mass serves every direction's auxiliary fields.
        auto const auxiliaryInverse = Numerics::makeInverseMassSolver(
            component, std::make_shared<CffConstantScalar::CffEngine>(1.0), model.getLumpedMass());
        for (auto const& direction : directions)
        {
            FusedPmlDirection fusedDirection;
            fusedDirection.volume = std::make_unique<DGMaxwellPmlVolumeIntegrator>(
                direction.normal, direction.decayRate, direction.driveVelocity);
            fusedDirection.faces = std::make_unique<DGMaxwellPmlFaceIntegrator>(direction.driveVelocity);
            fused_faces_->assemble(*fusedDirection.faces);
            fusedDirection.auxiliaryBlock = direction.auxiliaryBlock;
            fusedDirection.elements =
                actingElements(component, *direction.driveVelocity, *fusedDirection.faces,
                               [&faces = *fused_faces_](int f, int side) { return faces.sideDof(f, side); });
            fusedDirection.volume->assemblePA(component, fusedDirection.elements);
            mfem::Array<int> dofs;
            for (int const e : fusedDirection.elements)
            {
                component.GetElementDofs(e, dofs);
                fusedDirection.dofs.Append(dofs);
            }
            auto const inverse = Numerics::restrictInverseMass(auxiliaryInverse, component, fusedDirection.elements);
            for (int k = 0; k < 6; ++k) block_manager_->setInverseMass(direction.auxiliaryBlock + k, inverse);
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

    // An outer face that no condition closes ends in the medium's own impedance: the upwind
    // flux against a zero field beyond, which only absorbs.
    {
        auto open = open_outer_faces(model);
        AbsorbingBoundaryTrait::Coefficients const medium{std::make_shared<CffAdmittance::CffEngine>(model),
                                                          std::make_shared<CffImpedance::CffEngine>(model)};
        if (!fused)
            AbsorbingBoundaryTrait::attachAbsorbingFlux(*block_manager_, electricBlocks, magneticBlocks, std::move(open),
                                                        medium);
        else if (!open.empty())
            regions.push_back({medium.first, medium.second, shared(std::move(open))});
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

// A planar direction's auxiliary fields start at zero and only its drive feeds them, so on
// the block path too they live on the elements the drive reaches: their forms act there
// alone, and their inverse mass keeps them zero elsewhere.
void MaxwellTimeDependentOperator::restrictLayer(TimeDomainMaxwellPmlMaterial const& pml,
                                                 TimeDomainMaxwellModel const& model)
{
    auto const directions = pml.getFusedVolumeDirections();
    if (directions.empty()) return;
    auto& component = *model.getFESpaceComponent();
    // Collective: one inverse of the unit mass serves every direction's auxiliary fields.
    auto const auxiliaryInverse = Numerics::makeInverseMassSolver(
        component, std::make_shared<CffConstantScalar::CffEngine>(1.0), model.getLumpedMass());
    for (auto const& direction : directions)
    {
        auto const elements = drivenElements(component, *direction.driveVelocity);
        auto const inverse = Numerics::restrictInverseMass(auxiliaryInverse, component, elements);
        for (int k = 0; k < 6; ++k)
        {
            block_manager_->restrictBlock(direction.auxiliaryBlock + k, elements);
            block_manager_->setInverseMass(direction.auxiliaryBlock + k, inverse);
        }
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
    std::shared_ptr<mfem::Coefficient const> Y = std::make_shared<CffAdmittance::CffEngine>(model);
    std::shared_ptr<mfem::Coefficient const> Z = std::make_shared<CffImpedance::CffEngine>(model);
    auto add = [&](Override const& faces) {
        addJumpCurlCoupling(*block_manager_, h, e, -1.0, marker, one, faces);
        addJumpCurlCoupling(*block_manager_, e, h, +1.0, marker, one, faces);
        for (int i = 0; i < 3; ++i) block_manager_->addForm<ZeroNormal>(e[i], e[i], -1.0, marker, Y, faces);
        for (int i = 0; i < 3; ++i) block_manager_->addForm<ZeroNormal>(h[i], h[i], -1.0, marker, Z, faces);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) block_manager_->addForm<TwoNormal>(e[i], e[j], +1.0, marker, Y, i, j, faces);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) block_manager_->addForm<TwoNormal>(h[i], h[j], +1.0, marker, Z, i, j, faces);
    };
    if (marker.coversFullMesh())
    {
        add(nullptr);
        return;
    }
    // The face forms act on every interior face of the mesh, and a model on part of it owns
    // only the faces of its elements. Between two of its elements the flux couples both; on its edge each side keeps
    // its own terms only, the upwind flux against a field that is zero outside, which only
    // absorbs. The elements outside hold zero and receive nothing from inside.
    auto faces = domain_faces(*model.getFESpace()->GetParMesh(), marker);
    add(std::make_shared<FaceCouplingOverride const>(FaceCouplingOverride{1.0, -1.0, shared(std::move(faces.inside))}));
    add(std::make_shared<FaceCouplingOverride const>(FaceCouplingOverride{1.0, 0.0, shared(std::move(faces.edge))}));
}

void MaxwellTimeDependentOperator::applyFusedFieldOperator(mfem::Vector const& x) const
{
    if (!fused_form_) return;
    int const n = fused_form_->Height();
    mfem::Vector xf(const_cast<mfem::Vector&>(x), 0, n);
    mfem::Vector rf(residual_, 0, n);
    // The library's AddMult reads an assembled matrix, which partial assembly has not.
    fused_scratch_.SetSize(n);
    fused_faces_->beginExchange(xf);
    try
    {
        fused_form_->Mult(xf, fused_scratch_);
    }
    catch (...)
    {
        // No exchange may outlive the apply: the operator could be destroyed next.
        fused_faces_->finishExchange();
        throw;
    }
    rf += fused_scratch_;
    fused_faces_->gather(xf);
    fused_faces_->addMult(rf);
    if (fused_pml_.empty()) return;

    // Each direction works on the elements where it acts alone, in the element-major blocks
    // of six components its volume kernel reads: fields and auxiliary fields alike.
    int const block = model_.getFESpaceComponent()->GetVSize();
    for (auto const& direction : fused_pml_)
    {
        int const count = direction.elements.Size();
        mfem::Vector xa(const_cast<mfem::Vector&>(x), direction.auxiliaryBlock * block, n);
        mfem::Vector ra(residual_, direction.auxiliaryBlock * block, n);
        if (count > 0)
        {
            int const nd = direction.dofs.Size() / count;
            int const size = 6 * direction.dofs.Size();
            pml_fields_.SetSize(size);
            pml_auxiliary_.SetSize(size);
            pml_field_rate_.SetSize(size);
            pml_auxiliary_rate_.SetSize(size);
            auto const* dofs = direction.dofs.HostRead();
            auto const* fields = xf.HostRead();
            auto const* auxiliary = xa.HostRead();
            auto* u1 = pml_fields_.HostWrite();
            auto* u2 = pml_auxiliary_.HostWrite();
            for (int k = 0; k < count; ++k)
                for (int c = 0; c < 6; ++c)
                    for (int i = 0; i < nd; ++i)
                    {
                        int const dof = c * block + dofs[k * nd + i];
                        u1[(6 * k + c) * nd + i] = fields[dof];
                        u2[(6 * k + c) * nd + i] = auxiliary[dof];
                    }
            pml_field_rate_ = 0.0;
            pml_auxiliary_rate_ = 0.0;
            direction.volume->addMultTwoInput(pml_fields_, pml_auxiliary_, pml_field_rate_, pml_auxiliary_rate_);
            auto const* y1 = pml_field_rate_.HostRead();
            auto const* y2 = pml_auxiliary_rate_.HostRead();
            auto* fieldRate = rf.HostReadWrite();
            auto* auxiliaryRate = ra.HostReadWrite();
            for (int k = 0; k < count; ++k)
                for (int c = 0; c < 6; ++c)
                    for (int i = 0; i < nd; ++i)
                    {
                        int const dof = c * block + dofs[k * nd + i];
                        fieldRate[dof] += y1[(6 * k + c) * nd + i];
                        auxiliaryRate[dof] += y2[(6 * k + c) * nd + i];
                    }
        }
        fused_faces_->addMultActive(*direction.faces, ra);
    }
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
    if (model_.hasSources()) model_.addSourceRate(y);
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
