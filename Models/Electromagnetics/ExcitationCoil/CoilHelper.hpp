#pragma once
// The weak forms of one coil's potential problem, and the dofs held fixed while it is
// solved: every dof outside the coil, and one pin per coil or per coil piece. The potential's
// current density is J = -sigma grad(phi).
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {
class Marker;
class Mesh;
class WeakFormManager;
} // namespace vornel

namespace vornel::Electromagnetics::ExcitationCoil {

class CoilSpecification;
class CoilTopologyClosed;
class CoilTopologyOpen;
class ExcitationCoilModel;
class VarCoilGroup;

// The load of one unit of current through a terminal: +1/area on the faces of an In
// terminal, -1/area on those of an Out terminal.
class UnitCurrentBoundaryForm : public LinearFormTrait
{
  public:
    // With `faces` (by local boundary element), the load lies on the marked ones alone.
    UnitCurrentBoundaryForm(Marker const& marker, double area, bool inflow,
                            std::optional<std::vector<char>> faces = std::nullopt);
    ~UnitCurrentBoundaryForm() override;
    std::string_view getName() const override { return "UnitCurrentBoundaryForm"; }
    // Hands the integrator over; a later call returns null.
    mfem::LinearFormIntegrator* getIntegrator() override;

  private:
    // Declared first, so that an integrator never handed over goes before what it reads.
    std::shared_ptr<mfem::Coefficient> coefficient_;
    std::unique_ptr<mfem::LinearFormIntegrator> integrator_;
};

namespace CoilHelper {

// sigma_c grad u . grad v over the coil, the load -sigma_c grad(phi) . grad v of the potential
// present at assembly, and per coil piece +1/A_in on its In faces and -1/A_out on its Out faces.
void attachFormsOpenCoil(ExcitationCoilModel const& model, WeakFormManager& manager, CoilSpecification const& coil,
                         CoilTopologyOpen const& topology);
// sigma grad u . grad v over the coil with the first time-domain magnetic model's material
// conductivity, and the load of the unit potential's current density; nothing without a
// time-domain model.
void attachFormsOpenSolidCoil(ExcitationCoilModel const& model, WeakFormManager& manager, CoilSpecification const& coil);
// Cuts the loop at the coil's seed, sets the hat function there and adds sigma_c grad u . grad v
// with the load of the one-sided hat gradient.
void attachFormsClosedCoil(ExcitationCoilModel const& model, WeakFormManager& manager, CoilSpecification const& coil,
                           CoilTopologyClosed const& topology);
// The closed coil's centre and direction where its conductor stands now: a rigid-body motion
// that carries every cell of the coil has turned and shifted them with the mesh.
CoilTopologyClosed placedTopology(CoilSpecification const& coil, CoilTopologyClosed const& topology);
// The boundary attributes of `terminal` by the coil piece their faces touch; an attribute
// whose faces end several pieces is listed for each of them. Collective.
std::unordered_map<int, std::vector<int>> getBoundaryAttributesByGroup(Mesh const& mesh, Marker const& terminal,
                                                                       VarCoilGroup const& groups);
// The coil cell beside a local boundary element, or -1.
int coilCellOfBoundaryElement(mfem::ParMesh const& mesh, int boundaryElement, Marker const& coilMarker);
// Local true dofs to hold fixed. Collective.
mfem::Array<int> getNonCoilDofs(ExcitationCoilModel const& model, CoilSpecification const& coil, bool pinSingle,
                                bool pinPerGroup);

} // namespace CoilHelper

} // namespace vornel::Electromagnetics::ExcitationCoil
