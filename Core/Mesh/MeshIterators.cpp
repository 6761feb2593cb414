/*
 * Walks the local elements a volume marker selects and the local faces lying between two local
 * cells, and pairs the boundary elements of two matching surfaces. The two walks are lazy: their
 * iterators hold only an index and a pointer to the owner, and skip unwanted entries as they
 * advance. The pairing is done once, in the constructor, by hashing side 1 under its moved face
 * keys and looking up each side-0 face there.
 */
#include "Core/Mesh/MeshIterators.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Core/Support/ApplicationException.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>
#include <unordered_map>

namespace vornel {

MeshIteratorCell::MeshIteratorCell(mfem::ParMesh& mesh, Marker const& marker) : mesh_(mesh), marker_(marker)
{
    if (marker.getWhere() != Where::Volume)
        throw ApplicationException("MeshIteratorCell: Marker must be defined on volume elements.");
}

// Returns the element count when nothing further matches, which is exactly the position of end(),
// so a marker that selects no local element gives an empty range.
int MeshIteratorCell::firstFrom(int element) const
{
    int const ne = mesh_.GetNE();
    while (element < ne && !marker_.contains(mesh_.GetAttribute(element), mesh_)) ++element;
    return element;
}

MeshIteratorCell::Iterator& MeshIteratorCell::Iterator::operator++()
{
    element_ = owner_->firstFrom(element_ + 1);
    return *this;
}

MeshIteratorCell::Iterator MeshIteratorCell::begin() const
{
    return {this, firstFrom(0)};
}

MeshIteratorCell::Iterator MeshIteratorCell::end() const
{
    return {this, mesh_.GetNE()};
}

MeshIteratorIFaceCell::Iterator::Iterator(MeshIteratorIFaceCell const* owner, int face) : owner_(owner), face_(face)
{
    // Face 0 may be a boundary face, so begin() must settle before its first dereference; for
    // end() the loop is not entered.
    settle();
}

// Moves on to the first face from here with two local cells. A face shared with another
// process has its second cell on the neighbour, numbered negative, like a boundary face.
void MeshIteratorIFaceCell::Iterator::settle()
{
    auto& mesh = owner_->mesh_;
    int const faces = mesh.GetNumFaces();
    for (; face_ < faces; ++face_)
    {
        mesh.GetFaceElements(face_, &cells_.first, &cells_.second);
        if (cells_.first >= 0 && cells_.second >= 0) return;
    }
    cells_ = {-1, -1};
}

MeshIteratorIFaceCell::Iterator& MeshIteratorIFaceCell::Iterator::operator++()
{
    ++face_;
    settle();
    return *this;
}

MeshIteratorIFaceCell::Iterator MeshIteratorIFaceCell::end() const
{
    return {this, mesh_.GetNumFaces()};
}

namespace {

// Area of a boundary element (length in 2D) by quadrature, used only to rank coincident
// candidates.
double measure(mfem::Mesh const& mesh, int be)
{
    auto& m = const_cast<mfem::Mesh&>(mesh);
    auto* T = m.GetBdrElementTransformation(be);
    auto const& rule = mfem::IntRules.Get(m.GetBdrElementGeometry(be), 3);
    double sum = 0.0;
    for (int q = 0; q < rule.GetNPoints(); ++q)
    {
        T->SetIntPoint(&rule.IntPoint(q));
        sum += rule.IntPoint(q).weight * T->Weight();
    }
    return sum;
}

} // namespace

FaceKey make_face_key(mfem::Mesh const& mesh, int boundaryElement, double tolerance,
                      MeshIteratorMatchingInterface::Transform const& transform)
{
    // One rounding for both: the mesh's canonical faces and these pairs must agree on
    // which faces meet.
    return face_key_for_bdr(mesh, boundaryElement, tolerance, transform);
}

MeshIteratorMatchingInterface::MeshIteratorMatchingInterface(mfem::Mesh const& mesh, Marker const& marker0,
                                                             Marker const& marker1, Transform const& transform)
{
    std::unordered_map<FaceKey, std::vector<int>, FaceKeyHash> side1;
    side1.reserve(static_cast<std::size_t>(mesh.GetNBE()));
    for (int j = 0; j < mesh.GetNBE(); ++j)
        if (marker1.contains(mesh.GetBdrAttribute(j), mesh))
            side1[make_face_key(mesh, j, faceKeyTolerance, transform)].push_back(j);

    // Side 0 stays where it is, since the transform already brought side 1 onto it.
    Transform const identity;
    for (int i = 0; i < mesh.GetNBE(); ++i)
    {
        if (!marker0.contains(mesh.GetBdrAttribute(i), mesh)) continue;
        auto it = findFaceKey(side1, mesh, i, identity, [](std::vector<int> const& list) { return !list.empty(); });
        if (it == side1.end()) continue;
        auto& candidates = it->second;
        int partner = candidates.front();
        if (candidates.size() > 1)
        {
            // Coincident faces on side 1: the one of closest size.
            double const own = measure(mesh, i);
            // With own size 2.0 and candidates of 1.5 and 2.1, the differences 0.5 and 0.1 select
            // the second. The strict comparison keeps the lowest index on a tie, because the lists
            // were filled in ascending order.
            double best = std::numeric_limits<double>::infinity();
            for (int c : candidates)
            {
                double const difference = std::abs(measure(mesh, c) - own);
                if (difference < best)
                {
                    best = difference;
                    partner = c;
                }
            }
        }
        pairs_.emplace_back(i, partner);
        // A side-1 face is used at most once: removing it leaves the remaining coincident faces to
        // later side-0 faces, and the lookup's predicate turns down a list that has run empty.
        std::erase(candidates, partner);
    }
}

} // namespace vornel
