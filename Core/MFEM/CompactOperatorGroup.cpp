/*
 * Collects compact matrices and vectors in staging containers, flattens them once into compressed
 * row arrays, and then adds their combined action to y. The order is adds, finalize, apply:
 * finalize empties the staging containers, and later adds throw. An apply before finalize checks
 * the scales and returns with y untouched. Matrix rows are walked in one sweep, sources in one
 * sweep per group, each group with its own small table of scales.
 */
#include "Core/MFEM/CompactOperatorGroup.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vornel {

namespace {

// Sources share one table of this many scales per group, named by slot in their entries.
constexpr int groupSize = 64;

// The accumulations are fused multiply-adds; built portably, std::fma is a library call
// per entry, so the kernels are also compiled for processors with the instruction and
// the loader picks the variant that the processor runs.
#if defined(__x86_64__) && !defined(__FMA__)
#define VORNEL_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define VORNEL_FMA_CLONES
#endif

// Each row is summed in a local before y is touched, so y gets one addition per stored row. Row i
// of the compressed arrays belongs to entry rows[i] of y.
VORNEL_FMA_CLONES void applyRows(int count, int const* rows, int const* offsets, int const* columns,
                                 double const* values, double const* x, double* y)
{
    for (int i = 0; i < count; ++i)
    {
        double v = 0.0;
        for (int k = offsets[i]; k < offsets[i + 1]; ++k) v = std::fma(values[k], x[columns[k]], v);
        y[rows[i]] += v;
    }
}

// Handles the rows of one group, first up to but not including last. The offsets count from the
// start of the whole arrays, while the slots index only this group's table.
VORNEL_FMA_CLONES void applySourceRows(int first, int last, int const* rows, int const* offsets, int const* slots,
                                       double const* values, double const* table, double* y)
{
    for (int r = first; r < last; ++r)
    {
        double w = 0.0;
        for (int l = offsets[r]; l < offsets[r + 1]; ++l) w = std::fma(table[slots[l]], values[l], w);
        y[rows[r]] += w;
    }
}

void refuseAfterFinalize(bool finalized, char const* what)
{
    // The flattened arrays are appended to, not rebuilt: a second pass would double them.
    if (finalized)
    {
        throw std::logic_error(std::string("CompactOperatorGroup: ") + what + " after finalize is not supported.");
    }
}

} // namespace

void CompactOperatorGroup::addMatrix(CompactSparseMatrix const& m)
{
    refuseAfterFinalize(finalized_, "addMatrix");
    mfem::SparseMatrix const& a = m.getMatrix();
    mfem::Array<int> const& index = m.getIndices();
    int const* I = a.GetI();
    int const* J = a.GetJ();
    double const* V = a.GetData();
    for (int i = 0; i < a.Height(); ++i)
    {
        // Indexing the map creates the row, so empty rows are passed over before the lookup.
        if (I[i] == I[i + 1]) continue;
        auto& row = row_map_[index[i]];
        // Compact positions become full-size ones here: with indices 4 and 9, compact entry (1, 0)
        // is stored in row 9 with column 4.
        for (int k = I[i]; k < I[i + 1]; ++k) row.emplace_back(index[J[k]], V[k]);
    }
}

int CompactOperatorGroup::addSource(CompactVector const& v)
{
    refuseAfterFinalize(finalized_, "addSource");
    // The number is taken even if v has no entries, so positions in the scales follow the order of
    // the calls.
    int const s = number_sources_++;
    mfem::Array<int> const& index = v.getIndices();
    mfem::Vector const& values = v.getValues();
    for (int k = 0; k < index.Size(); ++k) source_entries_.push_back({index[k], s, values(k)});
    return s;
}

void CompactOperatorGroup::finalize()
{
    refuseAfterFinalize(finalized_, "finalize");
    row_offsets_.Append(0);
    // The map iterates in ascending row order, so rows_ comes out sorted and without duplicates.
    for (auto const& [row, entries] : row_map_)
    {
        rows_.Append(row);
        for (auto const& [column, value] : entries)
        {
            columns_.Append(column);
            values_.Append(value);
        }
        row_offsets_.Append(columns_.Size());
    }

    // The grouping below needs entries of one group adjacent and, within it, entries of one row
    // adjacent. Sources 3 and 70 fall in groups 0 and 1, at slots 3 and 6.
    std::sort(source_entries_.begin(), source_entries_.end(), [](SourceEntry const& a, SourceEntry const& b) {
        return std::pair(a.source / groupSize, a.row) < std::pair(b.source / groupSize, b.row);
    });
    source_row_offsets_.Append(0);
    // Rounds up: 64 sources make one group, 65 make two, none make zero.
    int const groups = (number_sources_ + groupSize - 1) / groupSize;
    std::size_t next = 0;
    for (int g = 0; g < groups; ++g)
    {
        // A group whose sources are all empty still records its start, which then equals the next
        // one, so that group numbers stay aligned with the scales.
        group_offsets_.push_back(source_rows_.Size());
        while (next < source_entries_.size() && source_entries_[next].source / groupSize == g)
        {
            int const row = source_entries_[next].row;
            source_rows_.Append(row);
            // Gathers all entries of this row and group into one stored row; the same row may
            // appear again in another group.
            while (next < source_entries_.size() && source_entries_[next].source / groupSize == g &&
                   source_entries_[next].row == row)
            {
                source_slots_.Append(source_entries_[next].source % groupSize);
                source_values_.Append(source_entries_[next].value);
                ++next;
            }
            source_row_offsets_.Append(source_slots_.Size());
        }
    }
    // The closing bound gives one more offset than there are groups. Without sources it is the
    // only one, which is why apply asks for at least two.
    group_offsets_.push_back(source_rows_.Size());

    row_map_.clear();
    source_entries_.clear();
    source_entries_.shrink_to_fit();
    for (auto* a : {&rows_, &row_offsets_, &columns_, &source_rows_, &source_row_offsets_, &source_slots_})
        a->GetMemory().UseDevice(true);
    values_.GetMemory().UseDevice(true);
    source_values_.GetMemory().UseDevice(true);
    finalized_ = true;
}

void CompactOperatorGroup::apply(mfem::Vector const& x, mfem::Vector& y, std::span<double const> scales) const
{
    MFEM_VERIFY(number_sources_ >= 0, "CompactOperatorGroup: one scale per source.");
    MFEM_VERIFY(std::cmp_equal(scales.size(), number_sources_), "CompactOperatorGroup: one scale per source.");
    if (!finalized_) return;

    // y is written while x is still being read, so the two must not share storage: later rows
    // would see values already changed.
    if (rows_.Size() > 0)
    {
        double const* xs = x.HostRead();
        double* ys = y.HostReadWrite();
        int const* rows = rows_.HostRead();
        int const* offsets = row_offsets_.HostRead();
        int const* columns = columns_.HostRead();
        double const* values = values_.HostRead();
        applyRows(rows_.Size(), rows, offsets, columns, values, xs, ys);
    }

    if (group_offsets_.size() >= 2)
    {
        double* ys = y.HostReadWrite();
        int const* rows = source_rows_.HostRead();
        int const* offsets = source_row_offsets_.HostRead();
        int const* slots = source_slots_.HostRead();
        double const* values = source_values_.HostRead();
        double table[groupSize];
        for (std::size_t g = 0; g + 1 < group_offsets_.size(); ++g)
        {
            if (group_offsets_[g] == group_offsets_[g + 1]) continue;
            // Clearing the table matters for a last group that is only partly filled. With 70
            // sources, group 1 takes scales 64 to 69 in slots 0 to 5 and the rest stay zero.
            std::fill(std::begin(table), std::end(table), 0.0);
            for (int d = 0; d < groupSize; ++d)
            {
                std::size_t const s = g * groupSize + static_cast<std::size_t>(d);
                if (s < scales.size()) table[d] = scales[s];
            }
            applySourceRows(group_offsets_[g], group_offsets_[g + 1], rows, offsets, slots, values, table, ys);
        }
    }
}

} // namespace vornel
