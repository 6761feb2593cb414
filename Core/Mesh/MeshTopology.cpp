/*
 * Builds tables of which volume and boundary attributes meet, and answers queries about attributes
 * and markers from them. The constructor does all the mesh walking and communication: each process
 * collects integer pairs from its own elements and faces, gathers everyone's pairs, and folds them
 * into sets and sums. Since every process folds the same gathered list, the tables agree
 * everywhere and the queries need no communication. The walk depends on the face-neighbour
 * exchange having run first, because cells across a process border are read from its result.
 * Attributes missing from a table yield an empty set or a zero count.
 */
#include "Core/Mesh/MeshTopology.hpp"

#include "Core/Mesh/Marker.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace vornel {

namespace {

using Pairs = std::vector<std::pair<int, int>>;

std::set<int> const& emptySet()
{
    // Static, because touchingVolumes returns a reference that must outlive the call when the
    // attribute has no entry.
    static std::set<int> const empty;
    return empty;
}

// Every process's pairs, in process order.
Pairs gatherPairs(Pairs const& local)
{
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    // A process with no pairs still takes part with a count of 0; skipping the gather would leave
    // the others waiting.
    int const count = static_cast<int>(local.size());
    std::vector<int> counts(static_cast<std::size_t>(size));
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);

    std::vector<int> flat;
    flat.reserve(2 * local.size());
    for (auto const& [a, b] : local)
    {
        flat.push_back(a);
        flat.push_back(b);
    }
    std::vector<int> lengths(counts.size());
    std::vector<int> displacements(counts.size());
    int total = 0;
    for (std::size_t r = 0; r < counts.size(); ++r)
    {
        // Lengths and displacements are in ints, not pairs: counts 2, 0, 1 give lengths 4, 0, 2,
        // displacements 0, 4, 4 and a total of 6.
        lengths[r] = 2 * counts[r];
        displacements[r] = total;
        total += lengths[r];
    }
    std::vector<int> all(static_cast<std::size_t>(total));
    MPI_Allgatherv(flat.data(), 2 * count, MPI_INT, all.data(), lengths.data(), displacements.data(), MPI_INT,
                   MPI_COMM_WORLD);

    Pairs result;
    result.reserve(static_cast<std::size_t>(total / 2));
    for (int k = 0; k + 1 < total; k += 2) result.emplace_back(all[k], all[k + 1]);
    return result;
}

// An attribute spread over several processes arrives once from each and is added up: {1: 3} on one
// and {1: 5, 2: 4} on another give {1: 8, 2: 4} on both.
std::map<int, int> sumCounts(std::map<int, int> const& local)
{
    std::map<int, int> total;
    for (auto const& [attribute, count] : gatherPairs(Pairs(local.begin(), local.end()))) total[attribute] += count;
    return total;
}

int lookup(std::map<int, int> const& counts, int attribute)
{
    auto it = counts.find(attribute);
    return it == counts.end() ? 0 : it->second;
}

} // namespace

MeshTopology::MeshTopology(mfem::ParMesh const& constMesh)
{
    // The face-neighbour exchange only fills caches of the mesh; its geometry and
    // numbering do not change.
    auto& mesh = const_cast<mfem::ParMesh&>(constMesh);
    // Must precede the loops below, which read the cells across process borders from
    // face_nbr_elements.
    mesh.ExchangeFaceNbrData();

    std::map<int, int> localElements;
    for (int e = 0; e < mesh.GetNE(); ++e) ++localElements[mesh.GetAttribute(e)];

    // Inverse of the boundary element to face map, -1 where a face carries none. It covers local
    // faces only, so later lookups with a shared face's number need a range check.
    std::vector<int> boundaryOfFace(static_cast<std::size_t>(mesh.GetNumFaces()), -1);
    std::map<int, int> localBoundaryElements;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        int const face = mesh.GetBdrElementFaceIndex(be);
        if (face >= 0 && face < static_cast<int>(boundaryOfFace.size())) boundaryOfFace[face] = be;
        ++localBoundaryElements[mesh.GetBdrAttribute(be)];
    }

    Pairs volumePairs;
    Pairs volumeBoundaryPairs;
    // (boundary attribute, side) and (side, side) of each boundary element, one after the other.
    Pairs facePairs;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        // Boundary elements lie on conforming or fine faces; the other side of a fine face is
        // the coarse cell it hangs from, here or across a process border.
        auto const info = mesh.GetFaceInformation(mesh.GetBdrElementFaceIndex(be));
        // The index means different things by location: a local cell number, or a position in
        // face_nbr_elements.
        auto side = [&](int k) {
            auto const& element = info.element[k];
            if (element.location == mfem::Mesh::ElementLocation::Local) return mesh.GetAttribute(element.index);
            if (element.location == mfem::Mesh::ElementLocation::FaceNbr)
                return mesh.face_nbr_elements[element.index]->GetAttribute();
            return -1;
        };
        int const a = side(0), b = side(1);
        // Each boundary element adds two consecutive entries, the first padded with 0. The reader
        // below relies on this pairing, which survives the gather because each process's entries
        // stay contiguous and in order.
        facePairs.emplace_back(mesh.GetBdrAttribute(be), 0);
        facePairs.emplace_back(std::min(a, b), std::max(a, b));
    }
    Pairs exteriorPairs;
    Pairs interiorPairs;
    for (int f = 0; f < mesh.GetNumFaces(); ++f)
    {
        int e1 = -1;
        int e2 = -1;
        // On a process border the second element comes back negative, as on the outer surface, so
        // this loop records the local side only; the shared-face loop adds the cell across.
        mesh.GetFaceElements(f, &e1, &e2);
        int const a1 = e1 >= 0 ? mesh.GetAttribute(e1) : -1;
        int const a2 = e2 >= 0 ? mesh.GetAttribute(e2) : -1;
        // Faces within one volume are skipped, so an attribute is not listed as its own neighbour.
        // Both directions are stored to make the lookup work from either volume.
        if (a1 >= 0 && a2 >= 0 && a1 != a2)
        {
            volumePairs.emplace_back(a1, a2);
            volumePairs.emplace_back(a2, a1);
        }
        int const be = boundaryOfFace[static_cast<std::size_t>(f)];
        if (be < 0) continue;
        int const b = mesh.GetBdrAttribute(be);
        if (a1 >= 0) volumeBoundaryPairs.emplace_back(a1, b);
        if (a2 >= 0) volumeBoundaryPairs.emplace_back(a2, b);
        // A face on a process border is shared, not on the boundary: cells lie on both sides.
        (mesh.GetFaceInformation(f).IsBoundary() ? exteriorPairs : interiorPairs).emplace_back(b, 0);
    }

    for (int sf = 0; sf < mesh.GetNSharedFaces(); ++sf)
    {
        auto const info = mesh.GetFaceInformation(mesh.GetSharedFace(sf));
        if (!info.IsShared()) continue;
        int const face = mesh.GetSharedFace(sf);
        int const local = mesh.GetAttribute(info.element[0].index);
        int const across = mesh.face_nbr_elements[info.element[1].index]->GetAttribute();
        if (local != across)
        {
            volumePairs.emplace_back(local, across);
            volumePairs.emplace_back(across, local);
        }
        // An internal boundary element on a process border belongs to one process only;
        // the volume across it touches that boundary too. On a non-conforming border the
        // coarse side also lists the fine faces of the elements across (ghost faces,
        // numbered past the local faces); boundary elements lie on local faces only.
        if (face < 0 || face >= static_cast<int>(boundaryOfFace.size())) continue;
        // Only the volume across is added, since the loop over local faces has already recorded
        // the local one.
        if (int const be = boundaryOfFace[static_cast<std::size_t>(face)]; be >= 0)
            volumeBoundaryPairs.emplace_back(across, mesh.GetBdrAttribute(be));
    }

    // The gathers are collective, so every process must reach them in this same order, even with
    // nothing to send. The sets absorb repeats, such as a shared face reported from both sides.
    for (auto const& [v, w] : gatherPairs(volumePairs)) neighbours_of_volume_[v].insert(w);
    for (auto const& [v, b] : gatherPairs(volumeBoundaryPairs))
    {
        boundaries_of_volume_[v].insert(b);
        volumes_of_boundary_[b].insert(v);
    }
    auto const faces = gatherPairs(facePairs);
    // Steps over the two-entry records: an exterior face of boundary 7 on volume 2 arrives as (7,
    // 0), (-1, 2) and adds (-1, 2) to the sides of 7.
    for (std::size_t k = 0; k + 1 < faces.size(); k += 2) sides_of_boundary_[faces[k].first].insert(faces[k + 1]);
    // One face is enough to enter an attribute, so an attribute with faces of both kinds is in
    // both sets.
    for (auto const& [b, unused] : gatherPairs(exteriorPairs)) exterior_.insert(b);
    for (auto const& [b, unused] : gatherPairs(interiorPairs)) interior_.insert(b);
    // Plain sums are correct because each cell and each boundary element belongs to one process.
    element_count_ = sumCounts(localElements);
    boundary_element_count_ = sumCounts(localBoundaryElements);
    // Every process holds the tables whole, as read with the mesh.
    for (auto const& name : mesh.attribute_sets.GetAttributeSetNames()) volume_sets_.push_back(name);
    for (auto const& name : mesh.bdr_attribute_sets.GetAttributeSetNames()) boundary_sets_.push_back(name);
}

namespace {

// The map's key order makes the result ascending.
std::vector<int> populated(std::map<int, int> const& counts)
{
    std::vector<int> result;
    for (auto const& [attribute, count] : counts)
        if (count > 0) result.push_back(attribute);
    return result;
}

} // namespace

std::vector<int> MeshTopology::presentVolumeAttributes() const
{
    return populated(element_count_);
}

std::vector<int> MeshTopology::presentBoundaryAttributes() const
{
    return populated(boundary_element_count_);
}

std::set<int> MeshTopology::boundaryAttributes(int volumeAttribute) const
{
    auto it = boundaries_of_volume_.find(volumeAttribute);
    return it == boundaries_of_volume_.end() ? std::set<int>{} : it->second;
}

std::set<int> MeshTopology::boundaryAttributes(Marker const& marker) const
{
    std::set<int> result;
    for (int a : marker.getAssociatedAttributes())
        if (auto it = boundaries_of_volume_.find(a); it != boundaries_of_volume_.end())
            result.insert(it->second.begin(), it->second.end());
    return result;
}

std::set<int> MeshTopology::neighbourVolumes(int volumeAttribute) const
{
    auto it = neighbours_of_volume_.find(volumeAttribute);
    return it == neighbours_of_volume_.end() ? std::set<int>{} : it->second;
}

std::set<int> MeshTopology::neighbourVolumes(Marker const& marker) const
{
    std::set<int> result;
    auto const& attributes = marker.getAssociatedAttributes();
    for (int a : attributes)
        if (auto it = neighbours_of_volume_.find(a); it != neighbours_of_volume_.end())
            result.insert(it->second.begin(), it->second.end());
    // Erased only after the union is complete, since the marker's volumes may neighbour each
    // other: for volumes 1 and 2 with neighbours {2, 3} and {1}, the union {1, 2, 3} shrinks to
    // {3}.
    for (int a : attributes) result.erase(a);
    return result;
}

// The reference points into this object's table and is valid only while the object lives.
std::set<int> const& MeshTopology::touchingVolumes(int boundaryAttribute) const
{
    auto it = volumes_of_boundary_.find(boundaryAttribute);
    return it == volumes_of_boundary_.end() ? emptySet() : it->second;
}

std::set<std::pair<int, int>> const& MeshTopology::faceSides(int boundaryAttribute) const
{
    // Separate from emptySet because the element type differs, but static for the same reason.
    static std::set<std::pair<int, int>> const none;
    auto it = sides_of_boundary_.find(boundaryAttribute);
    return it == sides_of_boundary_.end() ? none : it->second;
}

bool MeshTopology::boundsExterior(Marker const& marker) const
{
    for (int a : marker.getAssociatedAttributes())
        if (!exterior_.contains(a)) return false;
    return true;
}

int MeshTopology::volumeElementCount(int volumeAttribute) const
{
    return lookup(element_count_, volumeAttribute);
}

int MeshTopology::boundaryFaceCount(int boundaryAttribute) const
{
    return lookup(boundary_element_count_, boundaryAttribute);
}

int MeshTopology::getCount(Marker const& marker) const
{
    // Volume and boundary attributes are numbered independently, so the same number may be in both
    // tables, and the marker's location decides which one is meant.
    auto const& counts = marker.getWhere() == Where::Volume ? element_count_ : boundary_element_count_;
    int total = 0;
    for (int a : marker.getAssociatedAttributes()) total += lookup(counts, a);
    return total;
}

} // namespace vornel

