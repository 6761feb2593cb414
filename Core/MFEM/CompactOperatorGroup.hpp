#pragma once
// Many small compact contributions to one large vector, applied in one pass:
//   y += Σ_m M_m x + Σ_s scale_s · v_s
// The matrices are merged into one sparse row structure and the sources into groups of
// 64, so an application walks the stored entries once however many were added.
#include "Core/MFEM/CompactSparseMatrix.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace vornel {

class CompactOperatorGroup
{
  public:
    // Entries of different matrices at the same position stay separate and are summed
    // when applied.
    void addMatrix(CompactSparseMatrix const& m);
    // Returns the position of the source's scale in the scales of apply: 0, 1, 2, ...
    int addSource(CompactVector const& v);
    // Flattens what was added; exactly once, after the last add.
    void finalize();
    // `scales` holds one value per added source. x and y have the length of the vectors
    // the compact objects were built from.
    void apply(mfem::Vector const& x, mfem::Vector& y, std::span<double const> scales) const;

    int numberOfSources() const { return number_sources_; }
    bool isFinalized() const { return finalized_; }

  private:
    struct SourceEntry
    {
        std::int32_t row;
        std::int32_t source;
        double value;
    };

    std::map<std::int32_t, std::vector<std::pair<std::int32_t, double>>> row_map_;
    std::vector<SourceEntry> source_entries_;
    std::int32_t number_sources_ = 0;
    bool finalized_ = false;

    mfem::Array<int> rows_;
    mfem::Array<int> row_offsets_;
    mfem::Array<int> columns_;
    mfem::Array<double> values_;
    mfem::Array<int> source_rows_;
    mfem::Array<int> source_row_offsets_;
    mfem::Array<int> source_slots_;
    mfem::Array<double> source_values_;
    std::vector<std::int32_t> group_offsets_;
};

} // namespace vornel
