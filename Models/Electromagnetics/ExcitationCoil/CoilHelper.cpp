/*
 * Builds the weak forms for a coil's potential solves and the list of dofs held fixed in them. An
 * open coil gets a diffusion form over its cells and a unit current through the terminal faces of
 * each disjoint piece; a closed coil gets the same diffusion form, driven by a hat function across
 * a cut layer instead. The open-coil terminals and the pins per piece rest on the piece numbers in
 * VarCoilGroup and on the coil's group ids, so both must be set first. Several steps reduce over
 * all processes, which must therefore make these calls in the same order.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilHelper.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ClosedCoilCalculations.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

// The load on the boundary elements that bound the coil piece, nothing on the other faces of
// the terminal's attributes (the outer face of a neighbouring block).
class PieceFaceLoad : public mfem::Coefficient
{
  public:
    PieceFaceLoad(double value, std::vector<char> faces) : value_(value), faces_(std::move(faces)) {}
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) override
    {
        // The type is tested because cells and boundary elements are numbered separately: cell 7
        // must not pick up the flag of boundary element 7.
        bool const onPiece = T.ElementType == mfem::ElementTransformation::BDR_ELEMENT && T.ElementNo >= 0 &&
                             static_cast<std::size_t>(T.ElementNo) < faces_.size() && faces_[T.ElementNo] != 0;
        return onPiece ? value_ : 0.0;
    }

  private:
    double value_;
    std::vector<char> faces_; // by local boundary element
};

std::shared_ptr<mfem::Coefficient> unitLoad(double value, std::optional<std::vector<char>> faces)
{
    if (!faces) return std::make_shared<CffConstantScalar::CffEngine>(value);
    return std::make_shared<PieceFaceLoad>(value, std::move(*faces));
}

} // namespace

// The load is a density whose integral over the faces is one unit of current: an area of 2e-4
// gives 5000 for inflow and -5000 for outflow, and 5000 times 2e-4 is 1. The area must therefore
// be that of the flagged faces alone, summed over all processes, and not zero.
UnitCurrentBoundaryForm::UnitCurrentBoundaryForm(Marker const& marker, double area, bool inflow,
                                                 std::optional<std::vector<char>> faces)
    : LinearFormTrait(marker), coefficient_(unitLoad((inflow ? 1.0 : -1.0) / area, std::move(faces))),
      integrator_(std::make_unique<mfem::BoundaryLFIntegrator>(*coefficient_, 1, 1))
{
}

UnitCurrentBoundaryForm::~UnitCurrentBoundaryForm() = default;

// Hands ownership to the caller, so a second call returns null. The integrator still refers to the
// coefficient that this form holds, so the form must outlive the integrator's use.
mfem::LinearFormIntegrator* UnitCurrentBoundaryForm::getIntegrator() { return integrator_.release(); }

} // namespace vornel::Electromagnetics::ExcitationCoil

namespace vornel::Electromagnetics::ExcitationCoil::CoilHelper {

namespace {

using Diffusion = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::DiffusionIntegratorFA, 2, false>;
using GradientLoad = Core::WeakForms::GeneralLinearForm<Core::WeakForms::detail::DomainLFGradIntegratorFA, 2, false>;

// A coil solved several times is reported once per name and centre.
void reportNudge(CoilSpecification const& coil, FixedVector const& center, FixedVector const& seed)
{
    static std::mutex lock;
    static std::set<std::string> reported;
    std::string const key = std::format("{}|{:.12e}|{:.12e}|{:.12e}", coil.getName(), center(0), center(1), center(2));
    std::scoped_lock guard(lock);
    if (!reported.insert(key).second) return;
    // The 1e-6 printed here is a literal of its own; change it together with the step in
    // attachFormsClosedCoil.
    Logger::log(Verbosity::DEFAULT,
                std::format("ClosedCoilCalculations: nudging closed-coil seed for '{}' by {:.0e} m: ({:.6e}, {:.6e}, "
                            "{:.6e}) -> ({:.6e}, {:.6e}, {:.6e}).",
                            coil.getName(), 1e-6, center(0), center(1), center(2), seed(0), seed(1), seed(2)));
}

} // namespace

// Tries both sides of the face and returns the first local cell in the coil, or -1 if there is
// none. On an outer face the second side is negative, which the range test drops.
int coilCellOfBoundaryElement(mfem::ParMesh const& mesh, int boundaryElement, Marker const& coilMarker)
{
    int const face = mesh.GetBdrElementFaceIndex(boundaryElement);
    int first = -1, second = -1;
    mesh.GetFaceElements(face, &first, &second);
    for (int cell : {first, second})
        if (cell >= 0 && cell < mesh.GetNE() && coilMarker.contains(mesh.GetAttribute(cell))) return cell;
    return -1;
}

// Maps each piece number to the terminal attributes that touch it. The flags are reduced before
// use, so the result agrees on all processes: attribute 5 on pieces 0 and 2 of three gives the
// flags 1, 0, 1 and puts 5 in the lists of 0 and 2.
std::unordered_map<int, std::vector<int>> getBoundaryAttributesByGroup(Mesh const& mesh, Marker const& terminal,
                                                                       VarCoilGroup const& groups)
{
    auto const& pmesh = *mesh.getParMesh();
    int largest = -1;
    for (int e = 0; e < pmesh.GetNE(); ++e) largest = std::max(largest, static_cast<int>((*groups.gf)(e)));
    // The flag array is sized from this number, and the reductions below need the same length
    // everywhere, also on a process without coil cells.
    Parallel::GlobalMax(largest);
    std::unordered_map<int, std::vector<int>> result;
    if (largest < 0) return result;
    // An attribute belongs to every piece whose cells it bounds: one terminal attribute may
    // cover the ends of several pieces, and each piece takes its own faces of it. A face
    // beside no coil piece (the outer face of a neighbouring block) says nothing.
    std::vector<int> bounds(static_cast<std::size_t>(largest) + 1);
    for (int attribute : terminal.getAssociatedAttributes())
    {
        std::ranges::fill(bounds, 0);
        for (int b = 0; b < pmesh.GetNBE(); ++b)
        {
            if (pmesh.GetBdrAttribute(b) != attribute) continue;
            int first = -1, second = -1;
            pmesh.GetFaceElements(pmesh.GetBdrElementFaceIndex(b), &first, &second);
            for (int cell : {first, second})
                if (cell >= 0 && cell < pmesh.GetNE() && (*groups.gf)(cell) >= 0.0)
                    bounds[static_cast<std::size_t>((*groups.gf)(cell))] = 1;
        }
        Parallel::AllReduce(bounds.data(), static_cast<int>(bounds.size()), Parallel::Reduction::Max);
        for (std::size_t group = 0; group < bounds.size(); ++group)
            if (bounds[group]) result[static_cast<int>(group)].push_back(attribute);
    }
    return result;
}

namespace {

// The local boundary elements of `terminal` that bound cells of the coil piece `group`, and
// their area summed over all processes. The unit current enters through these faces alone:
// the terminal's attributes may also hold outer faces of other volumes. Collective.
std::pair<std::vector<char>, double> pieceFaces(Mesh const& mesh, Marker const& terminal, Marker const& coilMarker,
                                                VarCoilGroup const& groups, int group)
{
    auto const& pmesh = *mesh.getParMesh();
    std::vector<char> faces(static_cast<std::size_t>(pmesh.GetNBE()), 0);
    double area = 0.0;
    for (int b = 0; b < pmesh.GetNBE(); ++b)
    {
        if (!terminal.contains(pmesh.GetBdrAttribute(b))) continue;
        int const cell = coilCellOfBoundaryElement(pmesh, b, coilMarker);
        if (cell < 0 || static_cast<int>((*groups.gf)(cell)) != group) continue;
        faces[static_cast<std::size_t>(b)] = 1;
        area += MeshProperties::boundaryElementArea(const_cast<mfem::ParMesh&>(pmesh), b);
    }
    // The flags stay local, as boundary elements are numbered per process, while the area is
    // global, so that each process applies the same load density.
    return {std::move(faces), Parallel::GetSum(area)};
}

} // namespace

void attachFormsOpenCoil(ExcitationCoilModel const& model, WeakFormManager& manager, CoilSpecification const& coil,
                         CoilTopologyOpen const& topology)
{
    manager.addForm<Diffusion>("CoilHelper::OpenCoilGradGammaGrad", coil.getMarker(),
                               std::shared_ptr<mfem::Coefficient const>(
                                   std::make_shared<CffCoilConductivity::CffEngine>(model)));
    manager.addForm<GradientLoad>("CoilHelper::OpenCoilPotentialFlux", coil.getMarker(),
                                  std::shared_ptr<mfem::VectorCoefficient const>(
                                      std::make_shared<CffCoilPotentialFlux::CffEngine>(model, &coil)));
    Mesh const& mesh = model.getMesh();
    auto groups = MeshFieldManager::get<VarCoilGroup>(mesh.getParMesh());
    auto const in = getBoundaryAttributesByGroup(mesh, topology.getInMarker(), groups);
    auto const out = getBoundaryAttributesByGroup(mesh, topology.getOutMarker(), groups);
    // pieceFaces reduces inside this loop, so the group ids must be the same and in the same order
    // on all processes.
    for (int group : coil.getGroupIds())
    {
        auto const inFaces = in.find(group);
        auto const outFaces = out.find(group);
        // The maps hold the same entries everywhere, so all processes throw together and none is
        // left waiting in a reduction.
        if (inFaces == in.end() || outFaces == out.end())
            throw std::runtime_error("Coil group missing in/out boundary attributes; check that every disjoint coil "
                                     "piece has both an In and an Out face in the supplied markers.");
        // Each piece gets one unit in and one unit out, so its loads sum to zero; a pure flux
        // problem on a piece has no solution otherwise.
        for (auto const& [attributes, inflow] : {std::pair{&inFaces->second, true}, std::pair{&outFaces->second, false}})
        {
            Marker const terminal(Where::Boundary, *attributes);
            auto const [faces, area] = pieceFaces(mesh, terminal, coil.getMarker(), groups, group);
            manager.field(0).addForm<UnitCurrentBoundaryForm>(terminal, area, inflow, faces);
        }
    }
}

void attachFormsOpenSolidCoil(ExcitationCoilModel const& model, WeakFormManager& manager, CoilSpecification const& coil)
{
    auto const& models = *Simulation::getInstance().getModelManager();
    auto timeDomain = models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(false);
    if (!timeDomain) return;
    manager.addForm<Diffusion>("CoilHelper::OpenSolidCoilGradGammaGrad", coil.getMarker(),
                               std::shared_ptr<mfem::MatrixCoefficient const>(
                                   std::make_shared<CoilMaterialConductivity>(*timeDomain)));
    manager.addForm<GradientLoad>("CoilHelper::OpenSolidCoilUnitCurrent", coil.getMarker(),
                                  std::shared_ptr<mfem::VectorCoefficient const>(
                                      CffCoilUnitPotentialElectricCurrent(model).makeEngine(&coil)));
}

void attachFormsClosedCoil(ExcitationCoilModel const& model, WeakFormManager& manager, CoilSpecification const& coil,
                           CoilTopologyClosed const& topology)
{
    FixedVector const& direction = topology.getDirection();
    // A copy is scaled so that the step below is 1e-6 long for any length of the direction: (0, 0,
    // 2) becomes (0, 0, 1) and raises the seed's z by 1e-6. A zero direction skips the division
    // and leaves the seed at the centre.
    FixedVector unit = direction;
    double const squared = direction * direction;
    if (squared > 0.0) unit /= std::sqrt(squared);
    FixedVector seed = topology.getCenter();
    seed.Add(1e-6, unit);
    reportNudge(coil, topology.getCenter(), seed);
    Mesh const& mesh = model.getMesh();
    auto const anchor = ClosedCoilCalculations::findPointIndex(mesh, seed, coil.getMarker());
    ClosedCoilCalculations::markCutPlane(mesh, seed, direction, coil.getMarker());
    // A plane through a ring usually cuts it in two places. Only the piece at the anchor may
    // remain before the hat function is set up, or the hat would also rise across the far cut.
    ClosedCoilCalculations::isolateAnchorPointCellSet(mesh, coil.getMarker(), anchor);
    ClosedCoilCalculations::setupHatFunction(mesh, coil.getMarker(), seed, direction, *model.getFieldsOf(coil).hat);
    manager.addForm<Diffusion>("CoilHelper::ClosedCoilGradGammaGrad", coil.getMarker(),
                               std::shared_ptr<mfem::Coefficient const>(
                                   std::make_shared<CffCoilConductivity::CffEngine>(model)));
    manager.addForm<GradientLoad>("CoilHelper::ClosedCoilHatFunction", coil.getMarker(),
                                  std::shared_ptr<mfem::VectorCoefficient const>(
                                      std::make_shared<CffCoilHatOneSidedFunction::CffEngine>(model, &coil)));
}

// Carries the seed point and direction along with a moving part, so that the cut follows the coil.
// The given topology is left unchanged, and a coil that no part moves gets an equal copy.
CoilTopologyClosed placedTopology(CoilSpecification const& coil, CoilTopologyClosed const& topology)
{
    using Models::RigidBodyMotion::RigidBodyMotionModel;
    FixedVector centre = topology.getCenter();
    FixedVector direction = topology.getDirection();
    auto const motion = Simulation::getInstance().getModelManager()->has<RigidBodyMotionModel>(false);
    auto const attributes = coil.getMarker().getAssociatedAttributes();
    if (motion && motion->getMovedTo() != 0.0)
        for (auto const& part : motion->getMotions())
        {
            // A part that holds only some of the coil's attributes is passed over, and the first
            // full match ends the search.
            if (!std::ranges::all_of(attributes, [&](int a) { return part->getMarker().contains(a); })) continue;
            auto const pose = part->travel(motion->getMovedTo());
            // Rotate first, then shift; the direction only turns. A quarter turn about z with a
            // shift of (0, 0, 1) takes the centre (1, 0, 0) to (0, 1, 1) and the direction (1, 0,
            // 0) to (0, 1, 0).
            centre = dot(pose.rotation, centre);
            centre += pose.translation;
            direction = dot(pose.rotation, direction);
            break;
        }
    return CoilTopologyClosed(centre(0), centre(1), centre(2), direction(0), direction(1), direction(2));
}

// The diffusion forms see only the gradient of the potential, which leaves it free by a constant
// on each connected piece; one pinned dof per piece removes that freedom. pinPerGroup takes
// precedence, and pinSingle applies when it is unset or the coil has no group ids.
mfem::Array<int> getNonCoilDofs(ExcitationCoilModel const& model, CoilSpecification const& coil, bool pinSingle,
                                bool pinPerGroup)
{
    auto& space = model.getFeSpace();
    auto fixed = DofExtraction::getVolumeDofsComplement(space, coil.getMarker());
    auto& pmesh = *space.GetParMesh();
    if (pinPerGroup && !coil.getGroupIds().empty())
    {
        auto groups = MeshFieldManager::get<VarCoilGroup>(&pmesh);
        mfem::Array<int> dofs;
        for (int group : coil.getGroupIds())
        {
            RankIndex pin = RankIndex::Empty();
            for (int cell : MeshIteratorCell(pmesh, coil.getMarker()))
            {
                if (static_cast<int>((*groups.gf)(cell)) != group) continue;
                space.GetElementDofs(cell, dofs);
                int found = -1;
                // DecodeDof undoes the sign that marks an orientation, and GetLocalTDofNumber is
                // negative for a dof that is no true dof of this process, so the search goes on
                // until it meets one that can be pinned here.
                for (int d : dofs)
                    if (int const t = space.GetLocalTDofNumber(mfem::FiniteElementSpace::DecodeDof(d)); t >= 0)
                    {
                        found = t;
                        break;
                    }
                if (found >= 0)
                {
                    pin.setIndex(found);
                    break;
                }
            }
            // Settles on one process among those that found a candidate, and a process without one
            // must still take part. Pinning every candidate would force the same value on several
            // points of one piece.
            pin.reduce();
            if (!pin.hasOwner()) throw std::runtime_error("No dof found inside coil group!");
            if (pin.isOwner()) fixed.insert(pin.getIndex());
        }
    }
    else if (pinSingle)
    {
        if (int const pin = DofExtraction::fixSingleDof(space, coil.getMarker()); pin != -1) fixed.insert(pin);
    }
    mfem::Array<int> result;
    result.Reserve(static_cast<int>(fixed.size()));
    for (int dof : fixed) result.Append(dof);
    return result;
}

} // namespace vornel::Electromagnetics::ExcitationCoil::CoilHelper
