#pragma once
// The coupled heat of models that solve after the thermal model in an iteration (the
// magnetic models' losses). The first solve of a time step comes before they have solved in
// it: their fields still hold the step before, and what they read as a rate there is zero
// (an eddy current from a potential and its previous step that are one). That solve heats
// with the load they gave when the last step closed; the later inner iterations read them as
// they stand. So with one inner iteration the heat of a step is the previous step's source,
// with two or more it is this step's. A mesh change between the steps carries the held heat
// over as a field, so that a moved or remeshed part heats as it did: the density of degree p
// on each cell whose moments against the cell's shape functions are the held load's, which
// the cells a change keeps give back exactly.
#include "Core/Mesh/Marker.hpp"
#include "Core/Weakforms/GfVariable.hpp"

#include "Core/MFEM/Forward.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace vornel {
class WeakFormManager;
} // namespace vornel

namespace vornel::Models::Thermal {

class LaggedHeatSources
{
  public:
    explicit LaggedHeatSources(mfem::ParFiniteElementSpace& space);
    ~LaggedHeatSources();
    LaggedHeatSources(LaggedHeatSources const&) = delete;
    LaggedHeatSources& operator=(LaggedHeatSources const&) = delete;

    // The source as the thermal model registers it: switched off while a held load stands in.
    std::shared_ptr<mfem::Coefficient const> add(Marker const& marker, std::shared_ptr<mfem::Coefficient const> source);
    bool empty() const { return count_ == 0; }

    // Takes the sources' load as it stands now, for the next step's first solve. Collective.
    void hold();
    // The run starts again.
    void forget() { held_valid_ = false; }
    // The field the mesh change moves with the temperature (on a discontinuous space of its
    // own): the density of the held load, or null when nothing is held.
    MeshManagedField* heldDensity();
    // After the space followed the mesh, the held load is made again from the moved density.
    void spaceChanged();

    // Runs `assemble` (an assembly of the thermal model's system, which returns its
    // right-hand side) with the sources off and adds the held load to that right-hand side;
    // without a held load, runs it as it is.
    void assembleHeld(std::function<mfem::Vector&()> const& assemble);

  private:
    mfem::ParFiniteElementSpace& space_;
    std::unique_ptr<WeakFormManager> forms_;
    std::shared_ptr<bool> live_;
    std::unique_ptr<mfem::Vector> held_;
    bool held_valid_ = false;
    int count_ = 0;
    Marker marker_; // the cells of the sources, those of the thermal model
    std::vector<std::shared_ptr<mfem::Coefficient const>> sources_;
    // Declared before the density, which lives on it and goes first.
    std::unique_ptr<mfem::ParFiniteElementSpace> density_space_;
    std::unique_ptr<GfVariable> density_;
};

} // namespace vornel::Models::Thermal
