/*
 * Turns a model's registration key into its place in the fixed order, which is its row number in a
 * constant table. The table is copied once into a hash map, and getPriority answers each query
 * from that map. Moving a row therefore changes the order of the models without any other edit
 * here.
 */
#include "Core/Models/ModelPriority.hpp"

#include "Core/Support/ApplicationException.hpp"

#include <array>
#include <string>
#include <unordered_map>

namespace vornel {

namespace {

// A row's position is its priority; the keys are the registration keys of the models'
// classes exactly as they appear in saved files.
constexpr std::array<std::string_view, 17> priorityTable{
    "vornel.Models.RigidBodyMotionModel",
    "vornel.Models.RefinementModel",
    "walldistance.WallDistanceModel",
    "thermal.SolidTemperatureModel",
    "flow.PassiveScalarModel",
    "electromagnetics.electrostatics.ElectrostaticsModel",
    "electromagnetic.ExcitationCoilModel",
    "electromagnetic.TimeHarmonicMagneticModel",
    "electromagnetic.TimeDomainMagneticModel",
    "electromagnetic.TimeDomainMaxwellModel",
    "electromagnetic.TimeHarmonicMaxwellModel",
    "electromagnetic.CoreLossModel",
    "flow.NavierStokesModel",
    "Models.PassiveScalar.PassiveScalarModel",
    "Structural.StructuralModel",
    "AddOns.ParticleInCellModel",
    "vornel.Models.PartitionModel",
};

std::unordered_map<std::string_view, int> const& priorityMap()
{
    // Built on the first call and kept for the life of the process. The string_view keys point at
    // string literals, so they never dangle.
    static std::unordered_map<std::string_view, int> const map = [] {
        std::unordered_map<std::string_view, int> m;
        for (int i = 0; i < static_cast<int>(priorityTable.size()); ++i) m.emplace(priorityTable[i], i);
        return m;
    }();
    return map;
}

} // namespace

int ModelPriority::getPriority(std::string_view key)
{
    // For example, "thermal.SolidTemperatureModel" sits in the fourth row and gives 3.
    auto const& map = priorityMap();
    auto it = map.find(key);
    if (it == map.end()) throw ApplicationException("Model not found in priority table: \"{}\"", key);
    return it->second;
}

} // namespace vornel
