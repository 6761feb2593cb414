#pragma once
// Loading a mesh file is collective, and its options choose the collective steps.
#include "Core/Mesh/Mesh.hpp"

#include <string_view>

namespace vornel {

// Collective, before the collective steps of loading a mesh file by `call`: every process
// must give the same options (the path aside, since the main process reads the file for all),
// or every process is refused alike, naming the option.
void requireSameLoading(std::string_view call, SharedList<MatchingInterfaceCondition> const& matching,
                        SharedList<MergedInterfaceCondition> const& merged, Mesh::NonConformingOption nonconforming,
                        MeshOrdering ordering, Partitioning partitioning);

} // namespace vornel
