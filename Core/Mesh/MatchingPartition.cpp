// Keeping matched interface faces together: the element partition that puts both sides
// of every matched face pair on one process, and the vertex reordering that makes vertex
// k of a side-1 face the image partner of vertex k of its side-0 face.
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FaceKey.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <format>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace vornel {

namespace {

Types::RigidTransform const identityTransform{};

// Attribute numbers of the named boundary attribute sets that the mesh has. A name the mesh
// lacks adds nothing; the partition step says so, the reordering does not.
std::set<int> sideAttributes(mfem::Mesh const& mesh, std::vector<std::string> const& names, bool warn)
{
    auto& sets = const_cast<mfem::AttributeSets&>(mesh.bdr_attribute_sets);
    std::set<int> attributes;
    for (auto const& name : names)
    {
        if (!sets.AttributeSetExists(name))
        {
            if (warn)
                Logger::log(Verbosity::WARNING,
                            "MatchingInterfaceCondition: boundary attribute set '{}' not found in mesh", name);
            continue;
        }
        for (int a : sets.GetAttributeSet(name)) attributes.insert(a);
    }
    return attributes;
}

std::vector<int> faceVertices(mfem::Mesh const& mesh, int face)
{
    if (mesh.Dimension() == 1) return {face};
    mfem::Array<int> vertices;
    mesh.GetFaceVertices(face, vertices);
    return std::vector<int>(vertices.begin(), vertices.end());
}

// The library keeps these internals protected; they are reached through member pointers
// named in a derived class, which the language allows for any object of the base.
struct MeshInternals : mfem::Mesh
{
    static int& elem1Info(mfem::Mesh& mesh, int face) { return (mesh.*(&MeshInternals::faces_info))[face].Elem1Inf; }

    static mfem::Element* face(mfem::Mesh& mesh, int f) { return (mesh.*(&MeshInternals::faces))[f]; }

    static int quadOrientation(int const* base, int const* test) { return GetQuadOrientation(base, test); }
    static int triOrientation(int const* base, int const* test) { return GetTriOrientation(base, test); }

    static void rebuildBoundaryEdgeTable(mfem::Mesh& mesh)
    {
        auto*& table = mesh.*(&MeshInternals::bel_to_edge);
        if (!table) return;
        mfem::DSTable v2v(mesh.GetNV());
        mesh.GetVertexToVertexTable(v2v);
        auto* fresh = new mfem::Table;
        GetElementArrayEdgeTable(mesh.*(&MeshInternals::boundary), v2v, *fresh);
        delete table;
        table = fresh;
    }
};

// Where vertex k of face f0 finds its partner among the vertices of face f1 moved by the
// transform: the permutation that aligns f1 with f0.
std::vector<int> compute_face_pi_perm(mfem::Mesh const& mesh, int f0, int f1, Types::RigidTransform const& transform)
{
    auto const v0 = faceVertices(mesh, f0);
    auto const v1 = faceVertices(mesh, f1);
    std::size_t const n = v0.size();
    std::vector<std::array<double, 3>> p0(n), p1(n);
    // The plane mesh's vertices hold no third coordinate to read.
    for (std::size_t k = 0; k < n; ++k)
    {
        p0[k] = movedVertex(mesh, v0[k], identityTransform);
        p1[k] = movedVertex(mesh, v1[k], transform);
    }
    auto d2 = [](std::array<double, 3> const& a, std::array<double, 3> const& b) {
        return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
    };
    double d2max = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) d2max = std::max(d2max, d2(p0[i], p0[j]));
    double const tol2 = std::max(1e-10 * d2max, 1e-20);

    std::vector<int> perm(n, -1);
    std::vector<bool> used(n, false);
    for (std::size_t k = 0; k < n; ++k)
    {
        int best = -1;
        double bestD2 = 0.0;
        for (std::size_t j = 0; j < n; ++j)
        {
            if (used[j]) continue;
            double const d = d2(p0[k], p1[j]);
            if (best < 0 || d < bestD2)
            {
                best = static_cast<int>(j);
                bestD2 = d;
            }
        }
        if (best < 0 || bestD2 > tol2)
            throw std::runtime_error("compute_face_pi_perm: could not match face vertex within tolerance");
        perm[k] = best;
        used[best] = true;
    }
    return perm;
}

} // namespace

std::vector<int> Mesh::computeMatchingPartition(mfem::Mesh& serial,
                                                SharedList<MatchingInterfaceCondition> const& matching, int nranks)
{
    if (nranks < 2 || matching.empty()) return {};

    std::vector<std::pair<int, int>> pairs;
    for (auto const& condition : matching)
    {
        auto const s0 = sideAttributes(serial, condition->getMarker0Names(), true);
        auto const s1 = sideAttributes(serial, condition->getMarker1Names(), true);
        auto const& transform = condition->getTransform();

        std::unordered_map<FaceKey, int, FaceKeyHash> index;
        for (int b = 0; b < serial.GetNBE(); ++b)
            if (s1.contains(serial.GetBdrAttribute(b)))
                index.try_emplace(face_key_for_bdr(serial, b, faceKeyTolerance, transform), b);

        auto elementOf = [&](int be) {
            int e1 = -1, e2 = -1;
            serial.GetFaceElements(serial.GetBdrElementFaceIndex(be), &e1, &e2);
            return e1 >= 0 ? e1 : e2;
        };
        for (int a = 0; a < serial.GetNBE(); ++a)
        {
            if (!s0.contains(serial.GetBdrAttribute(a))) continue;
            auto const it = findFaceKey(index, serial, a, identityTransform, [](int) { return true; });
            if (it == index.end()) continue;
            int const e0 = elementOf(a);
            int const e1 = elementOf(it->second);
            if (e0 >= 0 && e1 >= 0) pairs.emplace_back(e0, e1);
        }
    }

    if (pairs.empty())
    {
        Logger::log(Verbosity::WARNING,
                    "computeMatchingPartition: no matched cell pairs found; falling back to default METIS");
        return {};
    }

    int* generated = serial.GeneratePartitioning(nranks, 1);
    std::vector<int> part(generated, generated + serial.GetNE());
    delete[] generated;
    for (auto const& [e0, e1] : pairs)
    {
        part[e0] = 0;
        part[e1] = 0;
    }
    return part;
}

std::vector<int> Mesh::keepMatchingTogether(mfem::ParMesh& mesh, SharedList<MatchingInterfaceCondition> const& matching)
{
    int const nranks = mesh.GetNRanks();
    if (nranks < 2 || matching.empty()) return {};
    std::set<int> sides;
    for (auto const& condition : matching)
        for (auto const* names : {&condition->getMarker0Names(), &condition->getMarker1Names()})
            sides.merge(sideAttributes(mesh, *names, false));
    // Equal shares of the cells in the order the processes hold them, as the library's own
    // rebalance splits them, so that a mesh without declared faces moves as it would there.
    long long const local = mesh.GetNE();
    auto const [first, total] = Parallel::countOffset(local, mesh.GetComm());
    std::vector<int> part(static_cast<std::size_t>(local));
    for (long long e = 0; e < local; ++e)
        part[static_cast<std::size_t>(e)] = static_cast<int>(std::min<long long>((first + e) * nranks / total, nranks - 1));
    // Every face of a side stays with its cell on the first process, where the loader put the
    // matched pairs: a face and its partner then meet on one process whichever cells they
    // were refined into.
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!sides.contains(mesh.GetBdrAttribute(b))) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFaceIndex(b), &e1, &e2);
        for (int e : {e1, e2})
            if (e >= 0 && e < local) part[static_cast<std::size_t>(e)] = 0;
    }
    return part;
}

void Mesh::canonicalizeMatchingFaces(mfem::Mesh& mesh, SharedList<MatchingInterfaceCondition> const& matching)
{
    int changed = 0;
    for (auto const& condition : matching)
    {
        auto const s0 = sideAttributes(mesh, condition->getMarker0Names(), false);
        auto const s1 = sideAttributes(mesh, condition->getMarker1Names(), false);
        if (s0.empty() || s1.empty()) continue;
        auto const& transform = condition->getTransform();

        std::unordered_map<FaceKey, std::vector<int>, FaceKeyHash> index;
        for (int b = 0; b < mesh.GetNBE(); ++b)
            if (s1.contains(mesh.GetBdrAttribute(b)))
                index[face_key_for_bdr(mesh, b, faceKeyTolerance, transform)].push_back(b);

        for (int a = 0; a < mesh.GetNBE(); ++a)
        {
            if (!s0.contains(mesh.GetBdrAttribute(a))) continue;
            auto const it = findFaceKey(index, mesh, a, identityTransform,
                                        [](std::vector<int> const& list) { return !list.empty(); });
            if (it == index.end()) continue;
            int const b = it->second.back();
            it->second.pop_back();
            int const f0 = mesh.GetBdrElementFaceIndex(a);
            int const f1 = mesh.GetBdrElementFaceIndex(b);
            if (f0 < 0 || f1 < 0) continue;

            auto const v0 = faceVertices(mesh, f0);
            auto const v1 = faceVertices(mesh, f1);
            if (v0.size() != v1.size()) throw std::runtime_error("compute_face_pi_perm: face vertex count mismatch");
            auto const perm = compute_face_pi_perm(mesh, f0, f1, transform);

            bool identity = true;
            for (std::size_t j = 0; j < perm.size(); ++j) identity = identity && perm[j] == static_cast<int>(j);
            if (identity) continue;

            std::vector<int> reordered(v1.size());
            for (std::size_t j = 0; j < perm.size(); ++j) reordered[j] = v1[perm[j]];
            if (mesh.Dimension() > 1)
            {
                MeshInternals::face(mesh, f1)->SetVertices(reordered.data());
                mesh.GetBdrElement(b)->SetVertices(reordered.data());
            }
            if (reordered.size() >= 2 && reordered.size() <= 4)
            {
                // The cell's view of the face is its original vertex list v1; the orientation
                // recorded for it must carry the new face order onto that list (face vertex j is
                // v1[orient[j]]). The reverse direction agrees only when the reordering is its
                // own inverse, which a turn of the face (met under mirroring transforms) is not.
                int& info = MeshInternals::elem1Info(mesh, f1);
                int orientation = 0;
                if (reordered.size() == 4)
                    orientation = MeshInternals::quadOrientation(reordered.data(), v1.data());
                else if (reordered.size() == 3)
                    orientation = MeshInternals::triOrientation(reordered.data(), v1.data());
                else
                    orientation = reordered[0] == v1[0] ? 0 : 1;
                info = 64 * (info / 64) + orientation;
                ++changed;
            }
        }
    }

    if (changed > 0)
    {
        MeshInternals::rebuildBoundaryEdgeTable(mesh);
        if (Logger::getLogLevel() == Verbosity::DEBUG)
            Logger::log(Verbosity::DEBUG, "Mesh: canonicalised {} matching mesh-face vertex orderings", changed);
    }
}

} // namespace vornel
