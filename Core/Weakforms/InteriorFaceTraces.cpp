#include "Core/Weakforms/InteriorFaceTraces.hpp"

#include "Core/Machine/Parallel.hpp"

#include <fem/prestriction.hpp>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace vornel::Core::WeakForms {

InteriorFaceTraces::OwnCommunicator::OwnCommunicator(MPI_Comm parent)
{
    MPI_Comm_dup(parent, &comm_);
}

InteriorFaceTraces::OwnCommunicator::~OwnCommunicator()
{
    // Traces outliving the interpreter's finalize have nothing left to free.
    if (Parallel::isRunning()) MPI_Comm_free(&comm_);
}

InteriorFaceTraces::InteriorFaceTraces(mfem::ParFiniteElementSpace& space) : comm_(space.GetParMesh()->GetComm())
{
    auto& mesh = *space.GetParMesh();
    // The restriction reads the neighbours' elements; collective, and once per space.
    space.ExchangeFaceNbrData();
    int const size = space.GetVSize();
    double const stride = 4294967296.0;
    auto const* restriction = space.GetFaceRestriction(mfem::ElementDofOrdering::LEXICOGRAPHIC,
                                                       mfem::FaceType::Interior, mfem::L2FaceValues::DoubleValued);
    mfem::Vector numbers(size), traced(restriction->Height());
    for (int i = 0; i < size; ++i) numbers(i) = mesh.GetMyRank() * stride + i;
    // Collective: the neighbours' numbers arrive through the library's exchange. Between
    // refinement levels the restriction interpolates the coarse side after its plain gather,
    // so the trace takes the gather alone and every apply interpolates as the library does.
    auto const* gathering = dynamic_cast<mfem::ParL2FaceRestriction const*>(restriction);
    nonconforming_ = gathering ? dynamic_cast<mfem::NCL2FaceRestriction const*>(restriction) : nullptr;
    if (nonconforming_)
        gathering->DoubleValuedConformingMult(numbers, traced);
    else
        restriction->Mult(numbers, traced);

    // The dofs each neighbour is asked for, in the order its values will arrive.
    std::map<int, std::vector<int>> requests;
    std::vector<std::pair<int, int>> remote(static_cast<std::size_t>(traced.Size()), {-1, -1});
    int nf = 0;
    // Local work before the neighbours are paired: a failure here must reach them all.
    Parallel::agreeOnFailure("InteriorFaceTraces: the interior faces failed on another process.", [&] {
        if (mesh.Nonconforming() && !nonconforming_)
            throw std::runtime_error("InteriorFaceTraces: a nonconforming mesh interpolates its coarse face sides.");
        // The restriction's faces: a coarse face split by finer ones is not among them.
        std::vector<bool> shared;
        for (int j = 0; j < mesh.GetNumFacesWithGhost(); ++j)
        {
            auto const info = mesh.GetFaceInformation(j);
            if (!info.IsNonconformingCoarse() && info.IsOfFaceType(mfem::FaceType::Interior))
                shared.push_back(info.IsShared());
        }
        nf = static_cast<int>(shared.size());
        if (nf > 0 && traced.Size() % (2 * nf) != 0)
            throw std::runtime_error("InteriorFaceTraces: the face restriction holds " + std::to_string(traced.Size()) +
                                     " values for " + std::to_string(nf) + " interior faces.");
        face_dofs_ = nf > 0 ? traced.Size() / (2 * nf) : 0;
        for (int j = 0; j < traced.Size(); ++j)
        {
            double const value = traced(j);
            int const rank = static_cast<int>(std::floor(value / stride));
            int const dof = static_cast<int>(value - rank * stride);
            bool const local = rank == mesh.GetMyRank();
            if (rank < 0 || rank >= mesh.GetNRanks() || (local && (dof < 0 || dof >= size)) ||
                (local && j / face_dofs_ % 2 == 1 && shared[static_cast<std::size_t>(j / (2 * face_dofs_))]))
                throw std::runtime_error("InteriorFaceTraces: face value " + std::to_string(j) +
                                         " names no dof of a neighbouring process.");
            if (local) continue;
            auto& asked = requests[rank];
            remote[static_cast<std::size_t>(j)] = {rank, static_cast<int>(asked.size())};
            asked.push_back(dof);
        }
    });

    // Faces cut by the partition pair the processes: whoever asks is asked in turn.
    std::map<int, int> receivedAt;
    for (auto const& [rank, asked] : requests)
    {
        Neighbour neighbour;
        neighbour.rank = rank;
        neighbour.receiveOffset = received_;
        neighbour.receiveCount = static_cast<int>(asked.size());
        receivedAt[rank] = received_;
        received_ += neighbour.receiveCount;
        neighbours_.push_back(std::move(neighbour));
    }
    std::vector<MPI_Request> pending;
    std::vector<int> counts(neighbours_.size()), asked(neighbours_.size());
    for (std::size_t n = 0; n < neighbours_.size(); ++n)
    {
        asked[n] = neighbours_[n].receiveCount;
        pending.emplace_back();
        MPI_Irecv(&counts[n], 1, MPI_INT, neighbours_[n].rank, tag, comm_, &pending.back());
        pending.emplace_back();
        MPI_Isend(&asked[n], 1, MPI_INT, neighbours_[n].rank, tag, comm_, &pending.back());
    }
    MPI_Waitall(static_cast<int>(pending.size()), pending.data(), MPI_STATUSES_IGNORE);
    pending.clear();
    for (std::size_t n = 0; n < neighbours_.size(); ++n)
    {
        auto& neighbour = neighbours_[n];
        neighbour.sendDofs.resize(static_cast<std::size_t>(counts[n]));
        neighbour.sendOffset = sent_;
        sent_ += counts[n];
        pending.emplace_back();
        MPI_Irecv(neighbour.sendDofs.data(), counts[n], MPI_INT, neighbour.rank, tag, comm_, &pending.back());
        auto const& dofs = requests[neighbour.rank];
        pending.emplace_back();
        MPI_Isend(dofs.data(), static_cast<int>(dofs.size()), MPI_INT, neighbour.rank, tag, comm_, &pending.back());
    }
    MPI_Waitall(static_cast<int>(pending.size()), pending.data(), MPI_STATUSES_IGNORE);

    gather_.SetSize(traced.Size());
    for (int j = 0; j < traced.Size(); ++j)
    {
        auto const [rank, position] = remote[static_cast<std::size_t>(j)];
        gather_[j] = rank >= 0 ? -1 - (receivedAt[rank] + position)
                               : static_cast<int>(traced(j) - mesh.GetMyRank() * stride);
    }
}

InteriorFaceTraces::~InteriorFaceTraces()
{
    if (Parallel::isRunning()) finish();
}

void InteriorFaceTraces::begin(std::vector<double const*> const& vectors) const
{
    finish();
    int const k = static_cast<int>(vectors.size());
    vectors_ = k;
    send_.resize(static_cast<std::size_t>(k * sent_));
    receive_.resize(static_cast<std::size_t>(k * received_));
    if (k == 0) return;
    for (auto const& neighbour : neighbours_)
    {
        double* packed = send_.data() + k * neighbour.sendOffset;
        for (std::size_t i = 0; i < neighbour.sendDofs.size(); ++i)
            for (int c = 0; c < k; ++c) packed[static_cast<std::size_t>(k) * i + c] = vectors[c][neighbour.sendDofs[i]];
        requests_.emplace_back();
        MPI_Irecv(receive_.data() + k * neighbour.receiveOffset, k * neighbour.receiveCount, MPI_DOUBLE,
                  neighbour.rank, tag, comm_, &requests_.back());
        requests_.emplace_back();
        MPI_Isend(packed, k * static_cast<int>(neighbour.sendDofs.size()), MPI_DOUBLE, neighbour.rank, tag, comm_,
                  &requests_.back());
    }
}

// The neighbours posted their halves of this exchange too, so it completes; until it has,
// MPI may still read the send buffer and write the receive buffer.
void InteriorFaceTraces::finish() const
{
    if (requests_.empty()) return;
    MPI_Waitall(static_cast<int>(requests_.size()), requests_.data(), MPI_STATUSES_IGNORE);
    requests_.clear();
}

void InteriorFaceTraces::progress() const
{
    if (requests_.empty()) return;
    int done = 0;
    MPI_Testall(static_cast<int>(requests_.size()), requests_.data(), &done, MPI_STATUSES_IGNORE);
    if (done) requests_.clear();
}

void InteriorFaceTraces::gather(int k, double const* x, double* faces) const
{
    int const n = gather_.Size();
    int const stride = vectors_;
    auto const* index = gather_.HostRead();
    double const* remote = receive_.data() + k;
    for (int j = 0; j < n; ++j) faces[j] = index[j] >= 0 ? x[index[j]] : remote[stride * (-1 - index[j])];
    if (!nonconforming_ || n == 0) return;
    mfem::Vector values(faces, n);
    nonconforming_->DoubleValuedNonconformingInterpolation(values);
}

void InteriorFaceTraces::addTranspose(double const* faces, double* y) const
{
    int const n = gather_.Size();
    auto const* index = gather_.HostRead();
    if (nonconforming_ && n > 0)
    {
        // Back from the fine faces to the coarse side's own dofs, on a copy: the caller's
        // values stay as they were.
        transposed_.SetSize(n);
        std::copy(faces, faces + n, transposed_.HostWrite());
        nonconforming_->DoubleValuedNonconformingTransposeInterpolationInPlace(transposed_);
        faces = transposed_.HostRead();
    }
    for (int j = 0; j < n; ++j)
        if (index[j] >= 0) y[index[j]] += faces[j];
}

} // namespace vornel::Core::WeakForms
