/*
 * Turns the vertex positions of a boundary element into integer keys that can be compared and
 * hashed. Both key builders start from scaledVertices, which moves each vertex through movedVertex
 * and divides by the tolerance, so that one key unit is one tolerance. One builder rounds to the
 * nearest grid line, while the other also lists the combinations of second-nearest lines.
 */
#include "Core/Mesh/FaceKey.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>

namespace vornel {

// The result depends on the order of the triples, so keys of the same face hash alike only because
// the builders sort them first.
std::size_t FaceKeyHash::operator()(FaceKey const& key) const noexcept
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (auto const& triple : key)
        for (std::int64_t v : triple)
            h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

std::array<double, 3> movedVertex(mfem::Mesh const& mesh, int vertex, Types::RigidTransform const& t)
{
    double x[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < mesh.SpaceDimension(); ++i) x[i] = mesh.GetVertex(vertex)[i];
    std::array<double, 3> y{};
    for (int i = 0; i < 3; ++i)
        y[i] = t.rotation(i, 0) * x[0] + t.rotation(i, 1) * x[1] + t.rotation(i, 2) * x[2] + t.translation(i);
    return y;
}

namespace {

// Vertex positions of the boundary element after the transform, in grid units.
std::vector<std::array<double, 3>> scaledVertices(mfem::Mesh const& mesh, int be, double tolerance,
                                                  Types::RigidTransform const& t)
{
    // An index outside the mesh counts as no element: reading it would be undefined.
    auto const* element = (be >= 0 && be < mesh.GetNBE()) ? mesh.GetBdrElement(be) : nullptr;
    MFEM_VERIFY(element, "computeMatchingPartition: null boundary element");
    mfem::Array<int> vertices;
    element->GetVertices(vertices);
    std::vector<std::array<double, 3>> result;
    result.reserve(static_cast<std::size_t>(vertices.Size()));
    for (int v : vertices)
    {
        auto y = movedVertex(mesh, v, t);
        for (double& coordinate : y) coordinate /= tolerance;
        result.push_back(y);
    }
    return result;
}

FaceKey sorted(FaceKey key)
{
    std::sort(key.begin(), key.end());
    return key;
}

} // namespace

FaceKey face_key_for_bdr(mfem::Mesh const& mesh, int boundaryElement, double tolerance,
                      Types::RigidTransform const& transform)
{
    FaceKey key;
    for (auto const& y : scaledVertices(mesh, boundaryElement, tolerance, transform))
        key.push_back({std::llround(y[0]), std::llround(y[1]), std::llround(y[2])});
    return sorted(std::move(key));
}

std::vector<FaceKey> face_key_candidates(mfem::Mesh const& mesh, int boundaryElement, double tolerance,
                                         Types::RigidTransform const& transform)
{
    // Per coordinate, its rounded value and, within a quarter step of a midpoint, the
    // grid line on the other side.
    auto const scaled = scaledVertices(mesh, boundaryElement, tolerance, transform);
    std::vector<std::array<std::int64_t, 2>> options;
    std::vector<int> sizes;
    for (auto const& y : scaled)
        for (double v : y)
        {
            // For example, 2.4 gives 2 with offset 0.4 and the options 2 and 3; 2.6 gives 3 with
            // offset -0.4 and the options 3 and 2; 2.2 keeps only 2.
            std::int64_t const nearest = std::llround(v);
            double const offset = v - static_cast<double>(nearest);
            if (std::abs(offset) > 0.25)
            {
                options.push_back({nearest, nearest + (offset > 0 ? 1 : -1)});
                sizes.push_back(2);
            }
            else
            {
                options.push_back({nearest, nearest});
                sizes.push_back(1);
            }
        }
    std::vector<FaceKey> result;
    std::vector<int> choice(options.size(), 0);
    // The first pass has every choice at 0, which yields the face's own key. Each two-way
    // coordinate doubles the number of keys.
    while (true)
    {
        FaceKey key;
        // The options lie flat, three per vertex: coordinate c of vertex v is at 3 * v + c.
        for (std::size_t v = 0; v < scaled.size(); ++v)
            key.push_back({options[3 * v][choice[3 * v]], options[3 * v + 1][choice[3 * v + 1]],
                           options[3 * v + 2][choice[3 * v + 2]]});
        // Sorted anew for each combination, since another rounding can change the order of the
        // triples.
        result.push_back(sorted(std::move(key)));
        // Counts like an odometer: a full digit returns to 0 and carries. Sizes 2, 1, 2 give 000,
        // 100, 001, 101, then the carry runs off the end.
        std::size_t k = 0;
        while (k < choice.size() && ++choice[k] == sizes[k]) choice[k++] = 0;
        if (k == choice.size()) break;
    }
    return result;
}

} // namespace vornel
