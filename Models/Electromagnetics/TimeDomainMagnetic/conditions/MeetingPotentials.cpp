/*
 * Finds the scalar potential that connected normal-field faces must hold where they touch
 * tangential-field faces, and reports the conditions that disagree. Each process first evaluates
 * -H.x at its own boundary vertices, then the values are merged over shared vertices, then over
 * whole connected pieces. The merged tables are identical on every process, so the clash messages
 * come out the same and in the same order everywhere. MPI calls run through the whole sequence, so
 * an early return must rest on something the processes agree on, or the others wait forever.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MeetingPotentials.hpp"

#include "Core/Mesh/ConnectedComponents.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// Infinity stands for "no value here". It is also the neutral start for a minimum, and its
// negative for a maximum, so untouched vertices pass through the reductions unchanged and a test
// of low < none tells whether a value exists.
constexpr double none = std::numeric_limits<double>::infinity();

// The lowest and highest -H.x that one tangential-field condition gives each vertex of its
// faces, agreed between the processes sharing the vertex.
struct HeldRange
{
    std::string name;
    // Indexed by local vertex. A vertex off the condition's faces keeps low at infinity and high
    // at minus infinity.
    mfem::Array<double> low, high;
};

// Widens the range at each corner of each local face the condition covers. Both arrays must
// already have one entry per mesh vertex and hold infinity and minus infinity, because values are
// only folded in with min and max.
void evaluateRange(mfem::ParMesh& mesh, TangentialMagneticFieldBoundaryCondition const& condition, HeldRange& range)
{
    auto const engine = condition.engine();
    // MFEM's Eval is not a const method, hence the cast on the engine's coefficient.
    auto& H = const_cast<mfem::VectorCoefficient&>(*engine);
    mfem::Array<int> vertices;
    mfem::Vector h(3), x(3);
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        if (!condition.getMarker().contains(mesh.GetBdrAttribute(b), mesh)) continue;
        auto& T = *mesh.GetBdrElementTransformation(b);
        auto const& corners = *mfem::Geometries.GetVertices(mesh.GetBdrElementGeometry(b));
        mesh.GetBdrElementVertices(b, vertices);
        // Corner p of the reference geometry is taken as entry p of the face's vertex list, so the
        // value computed at a corner is stored under the matching mesh vertex.
        for (int p = 0; p < corners.GetNPoints() && p < vertices.Size(); ++p)
        {
            auto const& ip = corners.IntPoint(p);
            T.SetIntPoint(&ip);
            H.Eval(h, T, ip);
            x = 0.0;
            T.Transform(ip, x);
            double potential = 0.0;
            // Omega = -H.x, summed over the components both vectors have. For H = (2, 0, 0) at x =
            // (3, 1, 0) this gives -6.
            for (int i = 0; i < std::min(h.Size(), x.Size()); ++i) potential -= h(i) * x(i);
            int const v = vertices[p];
            // H is evaluated once per face, so faces sharing a vertex may give it different values
            // there. Keeping both extremes lets the later checks see that spread.
            range.low[v] = std::min(range.low[v], potential);
            range.high[v] = std::max(range.high[v], potential);
        }
    }
}

} // namespace

// Fills the normal potentials with 0 first, so the early returns below already hand back a usable
// default, and replaces them at the end once the pieces have been matched with the tangential
// fields.
MeetingPotentials meetingPotentials(mfem::ParMesh& mesh,
                                    std::vector<std::shared_ptr<TimeDomainMagneticConditionTrait>> const& conditions,
                                    std::string_view modelName)
{
    MeetingPotentials result;
    // NaN marks vertices that no normal-field face holds, which keeps them apart from vertices
    // held at 0.
    result.normal.assign(static_cast<std::size_t>(mesh.GetNV()), std::nan(""));
    std::vector<std::string> normalNames;
    std::vector<Marker const*> normalMarkers;
    std::vector<TangentialMagneticFieldBoundaryCondition const*> tangential;
    for (auto const& condition : conditions)
    {
        if (dynamic_cast<NormalMagneticFieldBoundaryCondition const*>(condition.get()))
        {
            // Names and markers are filled together: index j means the same condition in both, and
            // in the bit masks below.
            normalNames.emplace_back(condition->getName());
            normalMarkers.push_back(&condition->getMarker());
        }
        else if (auto const* t = dynamic_cast<TangentialMagneticFieldBoundaryCondition const*>(condition.get()))
            tangential.push_back(t);
    }
    std::vector<int> normalFaces;
    std::vector<int> normalMasks;
    mfem::Array<int> vertices;
    for (int b = 0; b < mesh.GetNBE(); ++b)
    {
        // Bit j is set when normal condition j covers the face, so a face under conditions 0 and 2
        // gets mask 5. Indices from 30 up share bit 30, which keeps the shift within a signed int.
        int mask = 0;
        for (std::size_t j = 0; j < normalMarkers.size(); ++j)
            if (normalMarkers[j]->contains(mesh.GetBdrAttribute(b), mesh)) mask |= 1 << std::min<int>(static_cast<int>(j), 30);
        if (mask == 0) continue;
        normalFaces.push_back(b);
        normalMasks.push_back(mask);
        mesh.GetBdrElementVertices(b, vertices);
        for (int v : vertices) result.normal[static_cast<std::size_t>(v)] = 0.0;
    }
    // Every process found the same lists: the conditions are the model's.
    if (tangential.empty() || (normalNames.empty() && tangential.size() < 2)) return result;

    // A first-order H1 space has one dof per vertex, so its group communicator can exchange arrays
    // indexed by vertex.
    mfem::H1_FECollection collection(1, mesh.Dimension());
    mfem::ParFiniteElementSpace vertexSpace(&mesh, &collection);
    auto& group = vertexSpace.GroupComm();

    std::vector<HeldRange> ranges(tangential.size());
    int failed = 0;
    for (std::size_t k = 0; k < tangential.size(); ++k)
    {
        ranges[k].name = std::string(tangential[k]->getName());
        ranges[k].low.SetSize(mesh.GetNV());
        ranges[k].high.SetSize(mesh.GetNV());
        ranges[k].low = none;
        ranges[k].high = -none;
        try
        {
            // After one failure the remaining fields are skipped, since the result is given up
            // anyway. The exception is turned into a flag so that this process still reaches the
            // reduction below.
            if (failed == 0) evaluateRange(mesh, *tangential[k], ranges[k]);
        }
        catch (std::exception const&)
        {
            failed = 1;
        }
    }
    // A field may fail on one process only. Taking the maximum makes all of them return together,
    // before the next collective calls.
    MPI_Allreduce(MPI_IN_PLACE, &failed, 1, MPI_INT, MPI_MAX, mesh.GetComm());
    // A field that reads what the run has yet to compute is checked by nothing here.
    if (failed != 0) return result;
    double scale = 0.0;
    for (auto& range : ranges)
    {
        // Reduce combines the values on the process that owns each shared vertex and Bcast sends
        // the result back. Without the second step the other sharers would keep their partial
        // ranges.
        group.Reduce<double>(range.low.GetData(), mfem::GroupCommunicator::Min<double>);
        group.Bcast(range.low);
        group.Reduce<double>(range.high.GetData(), mfem::GroupCommunicator::Max<double>);
        group.Bcast(range.high);
        for (int v = 0; v < mesh.GetNV(); ++v)
            if (range.low[v] < none) scale = std::max({scale, std::abs(range.low[v]), std::abs(range.high[v])});
    }
    MPI_Allreduce(MPI_IN_PLACE, &scale, 1, MPI_DOUBLE, MPI_MAX, mesh.GetComm());
    // Relative to the largest potential held on any process, so rounding is not taken for a clash:
    // a scale of 500 allows a spread of 5e-7.
    double const tolerance = 1e-9 * scale;
    int const K = static_cast<int>(tangential.size());
    int const N = static_cast<int>(normalNames.size());

    // Two tangential fields whose faces share a vertex must give it one potential.
    std::vector<int> tangentialClash(static_cast<std::size_t>(K * K), 0);
    // Compares the joint spread of the two ranges: [-6, -6] and [-6, -4] span 2 and clash. A field
    // whose own values differ at the vertex therefore also counts. Only entries with k < l are
    // used, so a pair is reported once.
    for (int v = 0; v < mesh.GetNV(); ++v)
        for (int k = 0; k < K; ++k)
            for (int l = k + 1; l < K; ++l)
                if (ranges[k].low[v] < none && ranges[l].low[v] < none &&
                    std::max(ranges[k].high[v], ranges[l].high[v]) - std::min(ranges[k].low[v], ranges[l].low[v]) >
                        tolerance)
                    tangentialClash[static_cast<std::size_t>(k * K + l)] = 1;
    // The clash may be visible on one process only; the maximum gives every process the same table
    // and so the same messages.
    MPI_Allreduce(MPI_IN_PLACE, tangentialClash.data(), K * K, MPI_INT, MPI_MAX, mesh.GetComm());
    for (int k = 0; k < K; ++k)
        for (int l = k + 1; l < K; ++l)
            if (tangentialClash[static_cast<std::size_t>(k * K + l)] != 0)
                result.clashes.push_back(std::format(
                    "TangentialMagneticFieldBoundaryCondition '{}' and TangentialMagneticFieldBoundaryCondition '{}' "
                    "hold the scalar potential of the T-Omega formulation of model '{}' at different values where "
                    "their faces meet, each at -H.x of its own field. Give fields whose potentials agree where the "
                    "faces meet, or use Formulation.A.",
                    ranges[k].name, ranges[l].name, modelName));
    if (N == 0) return result;

    // Each connected piece of the normal-field faces holds one potential: the one of the
    // tangential fields it touches, if any, else 0.
    mfem::Array<int> normalOf(mesh.GetNV());
    normalOf = 0;
    for (std::size_t i = 0; i < normalFaces.size(); ++i)
    {
        mesh.GetBdrElementVertices(normalFaces[i], vertices);
        for (int v : vertices) normalOf[v] |= normalMasks[i];
    }
    // A process can share a vertex of a normal-field face without having that face, so the masks
    // are joined over the sharers.
    group.Reduce<int>(normalOf.GetData(), mfem::GroupCommunicator::BitOR<int>);
    group.Bcast(normalOf);
    auto const label = connected_boundary_pieces(mesh, vertexSpace, normalFaces);

    // Per piece: the normal conditions on it and each tangential field's range of values.
    int const width = 2 + 2 * K;
    // Keyed by piece label. A record is flat so that it can be sent as doubles: label, mask, K
    // lows, K highs. With K = 2 it has 6 entries, and field 1 has its low at index 3 and its high
    // at index 5.
    std::map<double, std::vector<double>> pieces;
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        if (!(label[v] < none)) continue;
        auto [at, added] = pieces.try_emplace(label[v], static_cast<std::size_t>(width), 0.0);
        auto& piece = at->second;
        if (added)
        {
            piece[0] = label[v];
            for (int k = 0; k < K; ++k)
            {
                piece[static_cast<std::size_t>(2 + k)] = none;
                piece[static_cast<std::size_t>(2 + K + k)] = -none;
            }
        }
        // The mask travels as a double, which holds every 32-bit integer exactly, and is cast back
        // to int for the bit operation.
        piece[1] = static_cast<double>(static_cast<int>(piece[1]) | normalOf[v]);
        for (int k = 0; k < K; ++k)
            if (ranges[k].low[v] < none)
            {
                piece[static_cast<std::size_t>(2 + k)] = std::min(piece[static_cast<std::size_t>(2 + k)], ranges[k].low[v]);
                piece[static_cast<std::size_t>(2 + K + k)] =
                    std::max(piece[static_cast<std::size_t>(2 + K + k)], ranges[k].high[v]);
            }
    }
    std::vector<double> mine;
    for (auto const& [_, piece] : pieces) mine.insert(mine.end(), piece.begin(), piece.end());
    int size = 1;
    MPI_Comm_size(mesh.GetComm(), &size);
    int const count = static_cast<int>(mine.size());
    std::vector<int> counts(static_cast<std::size_t>(size)), offsets(static_cast<std::size_t>(size), 0);
    // Processes may hold different numbers of pieces, so the lengths go first. Counts of 6, 0 and
    // 12 give offsets 0, 6 and 6 and a total of 18.
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, mesh.GetComm());
    for (int r = 1; r < size; ++r)
        offsets[static_cast<std::size_t>(r)] = offsets[static_cast<std::size_t>(r - 1)] + counts[static_cast<std::size_t>(r - 1)];
    std::vector<double> all(static_cast<std::size_t>(offsets.back() + counts.back()));
    MPI_Allgatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE,
                   mesh.GetComm());
    // A piece that spans several processes arrives as several records with the same label, which
    // are joined here. Labels are matched by exact equality, so the processes must hold
    // bit-identical values for one piece.
    std::map<double, std::vector<double>> merged;
    for (std::size_t at = 0; at + static_cast<std::size_t>(width) <= all.size(); at += static_cast<std::size_t>(width))
    {
        std::vector<double> piece(all.begin() + static_cast<std::ptrdiff_t>(at),
                                  all.begin() + static_cast<std::ptrdiff_t>(at) + width);
        auto [it, added] = merged.try_emplace(piece[0], piece);
        if (added) continue;
        auto& kept = it->second;
        kept[1] = static_cast<double>(static_cast<int>(kept[1]) | static_cast<int>(piece[1]));
        for (int k = 0; k < K; ++k)
        {
            kept[static_cast<std::size_t>(2 + k)] = std::min(kept[static_cast<std::size_t>(2 + k)], piece[static_cast<std::size_t>(2 + k)]);
            kept[static_cast<std::size_t>(2 + K + k)] =
                std::max(kept[static_cast<std::size_t>(2 + K + k)], piece[static_cast<std::size_t>(2 + K + k)]);
        }
    }
    // The set drops repeats when the same two conditions clash on several pieces, and fixes the
    // order of the messages.
    std::map<double, double> held;
    std::set<std::pair<int, int>> named;
    for (auto const& [key, piece] : merged)
    {
        double low = none, high = -none;
        for (int k = 0; k < K; ++k)
        {
            low = std::min(low, piece[static_cast<std::size_t>(2 + k)]);
            high = std::max(high, piece[static_cast<std::size_t>(2 + K + k)]);
        }
        // The midpoint settles differences within the tolerance. A piece touching fields at -6 and
        // -4 gets -5 and is also reported below; a piece touching none gets 0.
        held[key] = low < none ? 0.5 * (low + high) : 0.0;
        if (!(low < none) || high - low <= tolerance) continue;
        // Names every normal condition on the piece with every tangential field that touches it.
        // Two fields that are each constant along the piece but differ from one another are both
        // named.
        for (int j = 0; j < N; ++j)
            if ((static_cast<int>(piece[1]) & (1 << std::min(j, 30))) != 0)
                for (int k = 0; k < K; ++k)
                    if (piece[static_cast<std::size_t>(2 + k)] < none) named.emplace(j, k);
    }
    for (auto const& [j, k] : named)
        result.clashes.push_back(std::format(
            "NormalMagneticFieldBoundaryCondition '{}' and TangentialMagneticFieldBoundaryCondition '{}' hold the "
            "scalar potential of the T-Omega formulation of model '{}' at different values where their faces meet: "
            "a piece of the normal field's faces holds one potential, and the tangential field's -H.x takes other "
            "values along the edges they share. Give a tangential field that does not run along those edges, or use "
            "Formulation.A.",
            normalNames[static_cast<std::size_t>(j)], ranges[static_cast<std::size_t>(k)].name, modelName));
    // Each finite local label was put into a record above, so the lookup finds an existing entry.
    for (int v = 0; v < mesh.GetNV(); ++v)
        if (label[v] < none) result.normal[static_cast<std::size_t>(v)] = held[label[v]];
    return result;
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
