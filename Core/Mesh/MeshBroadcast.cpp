#include "Core/Mesh/MeshBroadcast.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <format>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornel {

namespace {

int worldRank()
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

// Every process passes the same root, so all of them refuse a wrong one together instead
// of handing it to MPI, whose error handler would end the whole job.
void checkRoot(int root)
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (root < 0 || root >= size)
        throw std::invalid_argument(
            std::format("MeshBroadcast::broadcast: root {} is not a process of the {} processes.", root, size));
}

} // namespace

// Lengths travel as 64-bit numbers and the data in pieces that fit MPI's int counts, so
// a mesh text beyond 2 GiB is neither truncated nor misread.
std::vector<int> MeshBroadcast::detail::pieces(std::int64_t count)
{
    constexpr std::int64_t largest = INT_MAX / 8;
    std::vector<int> counts;
    for (std::int64_t offset = 0; offset < count; offset += largest)
        counts.push_back(static_cast<int>(std::min(largest, count - offset)));
    return counts;
}

std::int64_t MeshBroadcast::detail::broadcastLength(std::int64_t length, int root)
{
    MPI_Bcast(&length, 1, MPI_INT64_T, root, MPI_COMM_WORLD);
    return length;
}

namespace {

template <typename T>
void broadcastInPieces(T* data, std::int64_t count, MPI_Datatype type, int root)
{
    for (int n : MeshBroadcast::detail::pieces(count))
    {
        MPI_Bcast(data, n, type, root, MPI_COMM_WORLD);
        data += n;
    }
}

} // namespace

void MeshBroadcast::broadcast(std::unique_ptr<mfem::Mesh>& mesh, int root)
{
    checkRoot(root);
    bool const isRoot = worldRank() == root;

    // The root says first whether it has a mesh at all, so that a root without one makes
    // every process fail here instead of leaving the others waiting for the text.
    int status = isRoot && mesh ? 1 : 0;
    MPI_Bcast(&status, 1, MPI_INT, root, MPI_COMM_WORLD);
    if (status == 0) throw std::runtime_error("MeshBroadcast::broadcast: sender has no mesh");

    std::string text;
    if (isRoot)
    {
        std::ostringstream os;
        // Enough digits that every coordinate reads back to the same double.
        os.precision(17);
        mesh->Print(os, "");
        text = std::move(os).str();
    }
    std::int64_t const length = detail::broadcastLength(static_cast<std::int64_t>(text.size()), root);
    if (!isRoot) text.assign(static_cast<std::size_t>(length), '\0');
    broadcastInPieces(text.data(), length, MPI_CHAR, root);

    std::istringstream is(text);
    auto received = std::make_unique<mfem::Mesh>(is, 0, 1, true);
    mesh = std::move(received);
}

void MeshBroadcast::broadcast(std::unordered_map<int, int>& map, int root)
{
    checkRoot(root);
    bool const isRoot = worldRank() == root;
    std::vector<int> flat;
    if (isRoot)
    {
        flat.reserve(2 * map.size());
        for (auto const& [key, value] : map)
        {
            flat.push_back(key);
            flat.push_back(value);
        }
    }
    std::int64_t const length = detail::broadcastLength(static_cast<std::int64_t>(flat.size()), root);
    if (!isRoot) flat.assign(static_cast<std::size_t>(length), 0);
    if (length > 0) broadcastInPieces(flat.data(), length, MPI_INT, root);
    if (isRoot) return;

    map.clear();
    map.reserve(static_cast<std::size_t>(length / 2));
    for (std::int64_t i = 0; i + 1 < length; i += 2) map.emplace(flat[i], flat[i + 1]);
}

} // namespace vornel
