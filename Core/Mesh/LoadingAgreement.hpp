#pragma once
// Loading a mesh file is collective, and its options choose the collective steps.
#include "Core/Mesh/Mesh.hpp"

#include <string_view>

namespace vornel {

// Collective, before the collective steps of loading the mesh file at `path` by `call`: every
// process must give the same options, and a file that holds what the main process's holds
// (the path itself may differ, since the main process reads the file for all), or every
// process is refused alike, naming the option or "mesh_path".
void requireSameLoading(std::string_view call, std::string const& path,
                        SharedList<MatchingInterfaceCondition> const& matching,
                        SharedList<MergedInterfaceCondition> const& merged, Mesh::NonConformingOption nonconforming,
                        MeshOrdering ordering, Partitioning partitioning);

} // namespace vornel
