/*
 * Groups touching things into connected pieces across all processes, in two ways. Marked elements
 * are first numbered by a local search; the pairs of numbers that meet at process borders are then
 * gathered everywhere and merged with a union-find, so each process works out the same final
 * labels. Boundary faces are grouped instead by spreading the lowest vertex number until nothing
 * changes on any process. Both mesh functions communicate collectively, so every process must call
 * them, even one with nothing to label.
 */
#include "Core/Mesh/ConnectedComponents.hpp"

#include "Core/Machine/Parallel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <limits>
#include <set>

namespace vornel {

UnionFind::UnionFind(int n) : parent_(n), rank_(n, 0)
{
    for (int i = 0; i < n; ++i) parent_[i] = i;
}

int UnionFind::find(int x)
{
    // Two passes: the first finds the root, the second hangs every node on the path directly below
    // it, so later lookups are short.
    int root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root)
    {
        int const next = parent_[x];
        parent_[x] = root;
        x = next;
    }
    return root;
}

// Hanging the root of lower rank below the other keeps the trees shallow; the rank grows only when
// two equal ones meet.
void UnionFind::unite(int a, int b)
{
    int ra = find(a), rb = find(b);
    if (ra == rb) return;
    if (rank_[ra] < rank_[rb])
    {
        parent_[ra] = rb;
    }
    else if (rank_[rb] < rank_[ra])
    {
        parent_[rb] = ra;
    }
    else
    {
        parent_[rb] = ra;
        ++rank_[ra];
    }
}

// Labels every integer from 0 to the largest in a valid pair, including those no pair names; pairs
// with a negative member are ignored. Labels are dense and follow the smallest member of each set:
// {0,2},{1,1} gives 0→0, 1→1, 2→0. Without pairs the result still holds 0→0.
std::unordered_map<int, int> calculate_disjoint_sets(std::vector<std::pair<int, int>> const& pairs)
{
    int n = 1;
    for (auto [a, b] : pairs)
        if (a >= 0 && b >= 0) n = std::max(n, std::max(a, b) + 1);
    UnionFind sets(n);
    for (auto [a, b] : pairs)
        if (a >= 0 && b >= 0) sets.unite(a, b);
    std::unordered_map<int, int> labelOfRoot, result;
    for (int i = 0; i < n; ++i)
    {
        int const root = sets.find(i);
        auto [it, fresh] = labelOfRoot.try_emplace(root, static_cast<int>(labelOfRoot.size()));
        result[i] = it->second;
    }
    return result;
}

// Expects one value per element, indexed by element number. A positive value marks an element; on
// return it holds its component's label, counted from 0, and the others hold -1.
void assign_connected_components(mfem::ParGridFunction& field)
{
    auto* mesh = field.ParFESpace()->GetParMesh();
    MPI_Comm const comm = mesh->GetComm();
    int const ne = mesh->GetNE();
    double* values = field.HostReadWrite();
    auto const& neighbours = mesh->ElementToElementTable();

    // Local labelling by depth-first search over face neighbours.
    std::vector<char> visited(ne, 0);
    std::vector<int> stack;
    int components = 0;
    for (int e = 0; e < ne; ++e)
    {
        if (visited[e]) continue;
        // Written as a negation so that NaN also counts as unmarked.
        if (!(values[e] > 0))
        {
            values[e] = -1.0;
            continue;
        }
        stack.assign(1, e);
        while (!stack.empty())
        {
            int const x = stack.back();
            stack.pop_back();
            // An element can be pushed by several neighbours before it is first popped.
            if (visited[x]) continue;
            visited[x] = 1;
            values[x] = components;
            for (int k = neighbours.GetI()[x]; k < neighbours.GetI()[x + 1]; ++k)
            {
                int const y = neighbours.GetJ()[k];
                if (y >= 0 && y < ne && y != x && !visited[y] && values[y] > 0) stack.push_back(y);
            }
        }
        ++components;
    }

    int const offset = static_cast<int>(Parallel::countOffset(components, comm).first);
    for (int e = 0; e < ne; ++e)
        if (values[e] >= 0) values[e] += offset;

    // Every own number takes part in the merge, touching or not.
    std::set<std::pair<int, int>> touching;
    for (int c = 0; c < components; ++c) touching.insert({offset + c, offset + c});
    // The exchange must follow the offset shift, so that the neighbours' values arrive as global
    // numbers comparable with the own ones.
    mesh->ExchangeFaceNbrData();
    field.ExchangeFaceNbrData();
    auto const& remote = field.FaceNbrData();
    for (int s = 0; s < mesh->GetNSharedFaces(); ++s)
    {
        auto* T = mesh->GetSharedFaceTransformations(s);
        // Elements of neighbouring processes are numbered from ne upwards, hence the subtraction
        // when reading the received values.
        if (!T || T->Elem2No < ne) continue;
        int const a = static_cast<int>(values[T->Elem1No]);
        int const b = static_cast<int>(remote[T->Elem2No - ne]);
        if (a >= 0 && b >= 0) touching.insert({a, b});
    }

    std::vector<int> local;
    local.reserve(2 * touching.size());
    for (auto [a, b] : touching)
    {
        local.push_back(a);
        local.push_back(b);
    }
    int nprocs = 1;
    MPI_Comm_size(comm, &nprocs);
    // Counts integers, not pairs, as do the displacements: 3 pairs give 6.
    int const count = static_cast<int>(local.size());
    std::vector<int> counts(nprocs), displacements(nprocs, 0);
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, comm);
    for (int p = 1; p < nprocs; ++p) displacements[p] = displacements[p - 1] + counts[p - 1];
    std::vector<int> all(displacements.back() + counts.back());
    MPI_Allgatherv(local.data(), count, MPI_INT, all.data(), counts.data(), displacements.data(), MPI_INT, comm);

    std::vector<std::pair<int, int>> pairs;
    pairs.reserve(all.size() / 2);
    for (std::size_t k = 0; k + 1 < all.size(); k += 2) pairs.emplace_back(all[k], all[k + 1]);
    auto const labels = calculate_disjoint_sets(pairs);
    // The lookup cannot miss, because each own number was put in as a pair with itself.
    for (int e = 0; e < ne; ++e)
        if (values[e] >= 0) values[e] = labels.at(static_cast<int>(values[e]));
}

// Returns a label per local vertex: the lowest starting number in its piece, or infinity where no
// listed face reaches it. The space must number its degrees of freedom like the mesh's vertices,
// since its communicator is applied directly to the label array.
mfem::Array<double> connected_boundary_pieces(mfem::ParMesh& mesh, mfem::ParFiniteElementSpace& vertexSpace,
                                              std::vector<int> const& faces)
{
    long long first = 0, mine = mesh.GetNV();
    MPI_Exscan(&mine, &first, 1, MPI_LONG_LONG, MPI_SUM, mesh.GetComm());
    int rank = 0;
    MPI_Comm_rank(mesh.GetComm(), &rank);
    // MPI_Exscan leaves the receive buffer of rank 0 undefined.
    if (rank == 0) first = 0;
    mfem::Array<double> label(mesh.GetNV());
    label = std::numeric_limits<double>::infinity();
    mfem::Array<int> vertices;
    for (int b : faces)
    {
        mesh.GetBdrElementVertices(b, vertices);
        for (int v : vertices) label[v] = static_cast<double>(first + v);
    }
    auto& group = vertexSpace.GroupComm();
    for (;;)
    {
        int changed = 0;
        for (bool sweep = true; sweep;)
        {
            sweep = false;
            for (int b : faces)
            {
                mesh.GetBdrElementVertices(b, vertices);
                double lowest = std::numeric_limits<double>::infinity();
                for (int v : vertices) lowest = std::min(lowest, label[v]);
                for (int v : vertices)
                    if (label[v] > lowest)
                    {
                        label[v] = lowest;
                        sweep = true;
                        changed = 1;
                    }
            }
        }
        mfem::Array<double> before(label);
        // A shared vertex starts with a different number on each process; the minimum is formed on
        // the group's master and then sent back to all its copies.
        group.Reduce<double>(label.GetData(), mfem::GroupCommunicator::Min<double>);
        group.Bcast(label);
        for (int v = 0; v < label.Size(); ++v)
            if (label[v] != before[v]) changed = 1;
        // All processes must leave the loop in the same round, or the remaining ones would wait in
        // the exchange. Labels only ever fall, so the loop ends.
        MPI_Allreduce(MPI_IN_PLACE, &changed, 1, MPI_INT, MPI_MAX, mesh.GetComm());
        if (changed == 0) return label;
    }
}


} // namespace vornel
