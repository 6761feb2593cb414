#pragma once
// What the step-reuse tests of every unsteady model change between two steps, how they change
// the mesh, and how they compare a kept run with a fresh one: one table, so each model is tried
// against the same changes.
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace vornel::test {

enum class StepChange
{
    Nothing,
    StepSize,
    ConstantValue,
    Refinement,
    Motion,
    Reset,
};

inline std::string nameOf(StepChange change)
{
    switch (change)
    {
    case StepChange::Nothing: return "Nothing";
    case StepChange::StepSize: return "StepSize";
    case StepChange::ConstantValue: return "ConstantValue";
    case StepChange::Refinement: return "Refinement";
    case StepChange::Motion: return "Motion";
    case StepChange::Reset: return "Reset";
    }
    return "?";
}

// The motion: every node moved away from x = 0 by half its distance.
inline void stretch(mfem::Vector const& x, mfem::Vector& y)
{
    y = x;
    y(0) *= 1.5;
}

// The two changes of the mesh, told to the models as a run tells them.
inline void changeMesh(StepChange change, Simulation& simulation)
{
    auto mesh = simulation.getMesh();
    if (change == StepChange::Refinement)
    {
        mesh->getParMesh()->UniformRefinement();
        signalMeshChange(MeshChangeEvent::Refinement, *simulation.getModelManager(), MeshChangeContext(mesh.get()));
    }
    else if (change == StepChange::Motion)
    {
        mesh->getParMesh()->Transform(stretch);
        mesh->markModified();
    }
}

// The largest difference of two runs' values, over every process.
inline double largestDifference(std::vector<double> const& a, std::vector<double> const& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    Parallel::GlobalMax(worst);
    return worst;
}

// The largest magnitude of a run's values, over every process.
inline double largestMagnitude(std::vector<double> const& values)
{
    double largest = 0.0;
    for (double v : values) largest = std::max(largest, std::abs(v));
    Parallel::GlobalMax(largest);
    return largest;
}

} // namespace vornel::test
