/*
 * Gives the vertices, edges and faces of a parallel mesh their global numbers. A conforming mesh
 * is passed to the library; otherwise trueDofNumbers builds a lowest-order space and reads each
 * number from a row of its prolongation, leaving the hanging entities to be keyed. agreeOnKeys
 * then numbers those keys identically on all processes. Edges and faces are keyed by global vertex
 * numbers, so the vertices are numbered first. These steps communicate, so all processes must make
 * the same calls in the same order.
 */
#include "Core/Mesh/GlobalEntityNumbers.hpp"

#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vornel::GlobalEntityNumbers {

namespace {

enum class Entity
{
    Vertex,
    Edge,
    Face
};

// Each choice places a single dof on every entity of its kind, so that a dof can stand for its
// entity.
std::unique_ptr<mfem::FiniteElementCollection> lowestOrder(Entity kind, int dim)
{
    switch (kind)
    {
        case Entity::Vertex: return std::make_unique<mfem::H1_FECollection>(1, dim);
        case Entity::Edge: return std::make_unique<mfem::ND_FECollection>(1, dim);
        case Entity::Face: return std::make_unique<mfem::RT_FECollection>(0, dim);
    }
    return nullptr;
}

int entityCount(mfem::ParMesh const& mesh, Entity kind)
{
    switch (kind)
    {
        case Entity::Vertex: return mesh.GetNV();
        case Entity::Edge: return mesh.GetNEdges();
        case Entity::Face: return mesh.GetNFaces();
    }
    return 0;
}

int entityDof(mfem::ParFiniteElementSpace const& space, Entity kind, int entity)
{
    mfem::Array<int> dofs;
    switch (kind)
    {
        case Entity::Vertex: space.GetVertexDofs(entity, dofs); break;
        case Entity::Edge: space.GetEdgeDofs(entity, dofs); break;
        case Entity::Face: space.GetFaceDofs(entity, dofs); break;
    }
    // A dof of reversed orientation comes back as -1 - dof, so -4 means dof 3. The sign has no
    // part in the numbering and is removed before the value is used as a row index.
    return mfem::FiniteElementSpace::DecodeDof(dofs[0]);
}

// Every process's keys, each numbered by its place among all distinct keys after `first`.
// A key is a list of numbers, the same on every process that holds its entity. Collective.
std::vector<HYPRE_BigInt> agreeOnKeys(std::vector<std::vector<double>> const& keys, HYPRE_BigInt first)
{
    std::vector<double> all;
    for (auto const& key : keys)
    {
        // The length goes ahead of the values so that the gathered list can be split again: the
        // key {4, 0.5} travels as 2, 4, 0.5.
        all.push_back(static_cast<double>(key.size()));
        all.insert(all.end(), key.begin(), key.end());
    }
    Parallel::AllGather(all);
    // Duplicates collapse here, so an entity reported by several processes gets one number. The
    // map's sorted order is the same everywhere, which settles the numbers without another
    // message: with `first` 20, the keys {3, 7} and {3, 9} get 20 and 21. Values are compared
    // exactly, so processes must build a shared key from identical numbers.
    std::map<std::vector<double>, HYPRE_BigInt> place;
    for (std::size_t i = 0; i < all.size();)
    {
        auto const n = static_cast<std::size_t>(all[i]);
        place.emplace(std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                          all.begin() + static_cast<std::ptrdiff_t>(i + 1 + n)),
                      0);
        i += 1 + n;
    }
    HYPRE_BigInt next = first;
    for (auto& [key, number] : place) number = next++;
    std::vector<HYPRE_BigInt> numbers;
    numbers.reserve(keys.size());
    for (auto const& key : keys) numbers.push_back(place.at(key));
    return numbers;
}

// The entities that are a true dof somewhere take its global number; the others (hanging)
// are listed in `hanging` for the caller to key.
void trueDofNumbers(mfem::ParMesh const& mesh, Entity kind, mfem::Array<HYPRE_BigInt>& numbers, std::vector<int>& hanging,
                    std::vector<std::vector<double>>& rows, HYPRE_BigInt& total)
{
    auto const collection = lowestOrder(kind, mesh.Dimension());
    // The space reads the mesh only, as the library's own numbering does.
    mfem::ParFiniteElementSpace space(const_cast<mfem::ParMesh*>(&mesh), collection.get());
    auto* P = space.Dof_TrueDof_Matrix();
    mfem::SparseMatrix diag, offd;
    HYPRE_BigInt* columns = nullptr;
    P->GetDiag(diag);
    P->GetOffd(offd, columns);
    HYPRE_BigInt const first = space.GetMyTDofOffset();
    // True dofs occupy 0 to total - 1, so the hanging entities can be numbered from `total` on
    // without a clash.
    total = space.GlobalTrueVSize();
    int const count = entityCount(mesh, kind);
    numbers.SetSize(count);
    hanging.clear();
    rows.clear();
    for (int entity = 0; entity < count; ++entity)
    {
        int const dof = entityDof(space, kind, entity);
        // The row of the prolongation as (global true dof, weight), sorted.
        std::vector<std::pair<HYPRE_BigInt, double>> row;
        // Columns of the diagonal block count from this process's first true dof, while those of
        // the off-diagonal block are compressed and need `columns` to become global.
        for (int k = diag.GetI()[dof]; k < diag.GetI()[dof + 1]; ++k)
            if (diag.GetData()[k] != 0.0) row.emplace_back(first + diag.GetJ()[k], diag.GetData()[k]);
        for (int k = offd.GetI()[dof]; k < offd.GetI()[dof + 1]; ++k)
            if (offd.GetData()[k] != 0.0) row.emplace_back(columns[offd.GetJ()[k]], offd.GetData()[k]);
        // One entry of weight 1 or -1 means that the entity is itself a true dof, up to
        // orientation. A vertex at the middle of an edge has two entries of 0.5, and half an edge
        // can have a single entry of 0.5, so both tests are needed.
        if (row.size() == 1 && std::abs(row.front().second) == 1.0)
        {
            numbers[entity] = row.front().first;
            continue;
        }
        // A placeholder that the caller overwrites once the processes have agreed.
        numbers[entity] = -1;
        hanging.push_back(entity);
        // The same true dof is in the diagonal block on its owner and in the off-diagonal block
        // elsewhere; sorting by global column makes the key independent of that split.
        std::ranges::sort(row);
        std::vector<double> key;
        for (auto const& [column, weight] : row)
        {
            key.push_back(static_cast<double>(column));
            key.push_back(weight);
        }
        rows.push_back(std::move(key));
    }
}

} // namespace

void vertices(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt>& numbers)
{
    if (mesh.Conforming())
    {
        mesh.GetGlobalVertexIndices(numbers);
        return;
    }
    std::vector<int> hanging;
    std::vector<std::vector<double>> rows;
    HYPRE_BigInt total = 0;
    trueDofNumbers(mesh, Entity::Vertex, numbers, hanging, rows, total);
    // A hanging vertex is the point its weights pick on what it hangs from: distinct
    // vertices have distinct rows.
    auto const agreed = agreeOnKeys(rows, total);
    for (std::size_t i = 0; i < hanging.size(); ++i) numbers[hanging[i]] = agreed[i];
}

namespace {

void edgesOrFaces(mfem::ParMesh const& mesh, Entity kind, mfem::Array<HYPRE_BigInt>& numbers)
{
    mfem::Array<HYPRE_BigInt> vertexNumbers;
    // Done on every process before the keys are built, since local vertex indices would mean
    // nothing to the others.
    vertices(mesh, vertexNumbers);
    std::vector<int> hanging;
    std::vector<std::vector<double>> rows;
    HYPRE_BigInt total = 0;
    trueDofNumbers(mesh, kind, numbers, hanging, rows, total);
    // The halves of a hanging edge share their row, not their vertices.
    std::vector<std::vector<double>> keys;
    mfem::Array<int> v;
    for (int entity : hanging)
    {
        if (kind == Entity::Edge)
            mesh.GetEdgeVertices(entity, v);
        else
            mesh.GetFaceVertices(entity, v);
        std::vector<double> key;
        for (int vertex : v) key.push_back(static_cast<double>(vertexNumbers[vertex]));
        // Processes may list the vertices of a shared entity in different orders; vertices 12 and
        // 5 become the key {5, 12} on each.
        std::ranges::sort(key);
        keys.push_back(std::move(key));
    }
    // Called even if nothing hangs on this process, because the gather inside needs all of them.
    auto const agreed = agreeOnKeys(keys, total);
    for (std::size_t i = 0; i < hanging.size(); ++i) numbers[hanging[i]] = agreed[i];
}

} // namespace

void edges(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt>& numbers)
{
    if (mesh.Conforming())
    {
        mesh.GetGlobalEdgeIndices(numbers);
        return;
    }
    edgesOrFaces(mesh, Entity::Edge, numbers);
}

void faces(mfem::ParMesh const& mesh, mfem::Array<HYPRE_BigInt>& numbers)
{
    if (mesh.Conforming())
    {
        mesh.GetGlobalFaceIndices(numbers);
        return;
    }
    edgesOrFaces(mesh, Entity::Face, numbers);
}

} // namespace vornel::GlobalEntityNumbers
