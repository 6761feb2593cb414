/*
 * Sets flags in attribute arrays with a bounds check, and lists the distinct attributes of one
 * process's mesh part.
 */
#include "Core/Mesh/Tools.hpp"

#include <mfem.hpp>

#include <iostream>
#include <stdexcept>

namespace vornel {

namespace {

void printSet(char const* heading, std::set<int> const& values)
{
    std::cout << heading << std::endl;
    for (int v : values) std::cout << v << " ";
    std::cout << std::endl;
}

} // namespace

void Tools::setArrayEntriesTo1(mfem::Array<int>& array, std::initializer_list<int> indices)
{
    for (int i : indices)
    {
        // Checked index by index: with size 3, {0, 5} sets entry 0 and then throws.
        if (i < 0 || i >= array.Size()) throw std::out_of_range("Index out of range");
        array[i] = 1;
    }
}

std::set<int> Tools::printUniqueAttributes(mfem::ParMesh const& mesh)
{
    std::set<int> values;
    for (int e = 0; e < mesh.GetNE(); ++e) values.insert(mesh.GetAttribute(e));
    printSet("Unique material attributes:", values);
    return values;
}

void Tools::printUniqueBoundaryAttributes(mfem::ParMesh const& mesh)
{
    // The set drops repeats and sorts: 3, 1, 3 prints as "1 3". A process without boundary
    // elements prints the heading and an empty line.
    std::set<int> values;
    for (int b = 0; b < mesh.GetNBE(); ++b) values.insert(mesh.GetBdrAttribute(b));
    printSet("Unique boundary attributes:", values);
}

} // namespace vornel
