#pragma once
// Small local utilities for attribute arrays and listings.
#include <general/array.hpp>

#include <initializer_list>
#include <set>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Tools
{
  public:
    Tools() = delete;

    // Sets array[i] = 1 for each index in order; an index outside the array raises
    // std::out_of_range("Index out of range") and keeps the entries set before it.
    static void setArrayEntriesTo1(mfem::Array<int>& array, std::initializer_list<int> indices);

    // The distinct attributes of the local elements, also written to standard output.
    static std::set<int> printUniqueAttributes(mfem::ParMesh const& mesh);
    static void printUniqueBoundaryAttributes(mfem::ParMesh const& mesh);
};

} // namespace vornel
