#pragma once
// Every libCEED call whose name or presence changed between releases goes through this
// file, so moving to another libCEED release touches only here. The backend is built and
// tested against 0.12.
#include <ceed.h>
#include <ceed/backend.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

static_assert(CEED_VERSION_MAJOR == 0 && CEED_VERSION_MINOR == 12, "vornel's fast integrators are pinned to libCEED 0.12");

namespace vornel::Core::WeakForms::FastIntegrators::ceed::compat {

inline int compositeCreate(Ceed ceed, CeedOperator* op) { return CeedCompositeOperatorCreate(ceed, op); }
inline int compositeAddSub(CeedOperator composite, CeedOperator sub) { return CeedCompositeOperatorAddSub(composite, sub); }
inline int compositeNumSub(CeedOperator composite, CeedInt* count) { return CeedCompositeOperatorGetNumSub(composite, count); }

// 0.12 has no public way to drop the assembly data an operator caches after a COO or
// diagonal assembly; it is released with the operator instead, so this is a no-op here.
inline int assemblyDataStrip(CeedOperator) { return CEED_ERROR_SUCCESS; }

// What an operator's cached assembly data holds for its first active input and output
// field: the one reading of it that the element-matrix and exact-diagonal paths share. The
// counts say how many active fields (evaluation-mode sets, restrictions) each side has;
// the other members are those of the first one, or null when there is none.
struct ActiveAssemblyData
{
    CeedInt inputs = 0, outputs = 0;                   // active evaluation-mode sets
    CeedInt restrictionsIn = 0, restrictionsOut = 0;   // active restrictions
    CeedInt modesIn = 0, modesOut = 0;                 // evaluation modes of the first field
    CeedSize const* offsetsIn = nullptr;               // per-mode offsets into the point data
    CeedSize const* offsetsOut = nullptr;
    CeedSize outputComponents = 0;                     // point-data stride between input offsets
    CeedElemRestriction restrictionIn = nullptr, restrictionOut = nullptr;
    CeedBasis basisIn = nullptr, basisOut = nullptr;
    CeedScalar const* matrixIn = nullptr;              // assembled basis: rows (point, mode), columns dofs
    CeedScalar const* matrixOut = nullptr;
};

// The assembly-data accessors are backend API, which 0.12 names as below.
inline int activeAssemblyData(CeedOperator op, ActiveAssemblyData& out)
{
    CeedOperatorAssemblyData data = nullptr;
    if (int const status = CeedOperatorGetOperatorAssemblyData(op, &data)) return status;
    CeedInt *modesIn = nullptr, *modesOut = nullptr;
    CeedEvalMode const **evalIn = nullptr, **evalOut = nullptr;
    CeedSize **offsetsIn = nullptr, **offsetsOut = nullptr;
    if (int const status = CeedOperatorAssemblyDataGetEvalModes(data, &out.inputs, &modesIn, &evalIn, &offsetsIn,
                                                                &out.outputs, &modesOut, &evalOut, &offsetsOut,
                                                                &out.outputComponents))
        return status;
    CeedElemRestriction *restrictionsIn = nullptr, *restrictionsOut = nullptr;
    if (int const status = CeedOperatorAssemblyDataGetElemRestrictions(data, &out.restrictionsIn, &restrictionsIn,
                                                                       &out.restrictionsOut, &restrictionsOut))
        return status;
    CeedBasis *basesIn = nullptr, *basesOut = nullptr;
    CeedScalar const **matricesIn = nullptr, **matricesOut = nullptr;
    if (int const status =
            CeedOperatorAssemblyDataGetBases(data, nullptr, &basesIn, &matricesIn, nullptr, &basesOut, &matricesOut))
        return status;
    if (out.inputs > 0) {
        out.modesIn = modesIn[0];
        out.offsetsIn = offsetsIn[0];
        out.basisIn = basesIn[0];
        out.matrixIn = matricesIn[0];
    }
    if (out.outputs > 0) {
        out.modesOut = modesOut[0];
        out.offsetsOut = offsetsOut[0];
        out.basisOut = basesOut[0];
        out.matrixOut = matricesOut[0];
    }
    if (out.restrictionsIn > 0) out.restrictionIn = restrictionsIn[0];
    if (out.restrictionsOut > 0) out.restrictionOut = restrictionsOut[0];
    return CEED_ERROR_SUCCESS;
}

// The prefixes of the backends this libCEED was compiled with, from its own registry.
// 0.12's CeedRegistryGetList writes the prefix and priority of backend i through
// resources[i] and priorities[i] rather than into the arrays it allocates (only entry 0
// lands there), so each of those is handed a slot of its own; it registers fewer than 64.
inline std::vector<std::string> compiledBackends()
{
    constexpr std::size_t slots = 64;
    std::array<char*, slots> names{};
    std::array<char**, slots> nameSlots{};
    std::array<CeedInt, slots> priorities{};
    std::array<CeedInt*, slots> prioritySlots{};
    for (std::size_t i = 0; i < slots; ++i)
    {
        nameSlots[i] = &names[i];
        prioritySlots[i] = &priorities[i];
    }
    std::vector<std::string> found;
    if (CeedRegisterAll() != CEED_ERROR_SUCCESS) return found;
    std::size_t count = 0;
    if (CeedRegistryGetList(&count, nameSlots.data(), prioritySlots.data()) != CEED_ERROR_SUCCESS) return found;
    // Slot 0 now holds the arrays the call allocated; their first entries are backend 0's
    // when it is compiled, which the count of the other slots tells.
    char** const allocated = nameSlots[0];
    std::size_t others = 0;
    for (std::size_t i = 1; i < slots; ++i)
        if (names[i] != nullptr) ++others;
    if (allocated != nullptr && others + 1 == count) found.emplace_back(allocated[0]);
    for (std::size_t i = 1; i < slots; ++i)
        if (names[i] != nullptr) found.emplace_back(names[i]);
    std::free(allocated);
    std::free(prioritySlots[0]);
    return found;
}

// Whether CeedInit can resolve the resource instead of aborting the process. 0.12 takes the
// registered prefix sharing the most leading characters with the resource's stem (the text
// before any ':', after a leading "help" and its delimiter) and aborts, whatever error
// handler is set, unless that prefix holds the whole stem and the stem is longer than one
// character. A prefix registered but not compiled returns its error through the store
// handler instead; only compiled ones are listed, and a stem they do not hold is refused
// here with the same words CeedInit's error would give.
inline bool resourceResolves(std::string_view resource)
{
    std::size_t skip = 0;
    if (resource.starts_with("help"))
    {
        // CeedInit reads past the delimiter that must follow.
        if (resource.size() < 5) return false;
        skip = 5;
    }
    auto const rest = resource.substr(skip);
    auto const stem = rest.substr(0, rest.find(':'));
    if (stem.size() <= 1) return false;
    for (auto const& prefix : compiledBackends())
        if (std::string_view(prefix).starts_with(stem)) return true;
    return false;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed::compat
