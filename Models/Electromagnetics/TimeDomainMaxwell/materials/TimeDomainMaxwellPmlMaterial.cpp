/*
 * Builds the weak forms of a vacuum layer that absorbs waves through extra damping terms.
 * initialize checks the layer's outer faces and builds the stretch profile; the number of
 * auxiliary blocks, their binding and the forms all depend on it, so it comes first, then
 * bindAuxiliaryState, then an attach call. Both attach calls run attachFormsImpl over the
 * profile's directions: a curved one damps e and h directly, a planar one couples them to six
 * auxiliary blocks counted from the bound first block. getFusedVolumeDirections walks the planar
 * directions in the same order, so block numbers agree on both paths.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellPmlMaterial.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Numerics/Solvers/DGInverseMassSolvers.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

using PmlMass = Core::WeakForms::GeneralBilinearForm<Core::WeakForms::detail::MassIntegratorFA, 0, false>;
using PmlConvection = Core::WeakForms::GeneralBilinearForm<mfem::ConvectionIntegrator, 1, false>;
using PmlTrace = Core::WeakForms::GeneralBilinearForm<mfem::NonconservativeDGTraceIntegrator, 1, true>;

// Cyclic successor of a component index, so next(2) is 0. With previous it spells a cross product:
// (n x q)_k = n_next q_previous - n_previous q_next.
int next(int k)
{
    return (k + 1) % 3;
}
// Adds 2 instead of subtracting 1, because -1 % 3 is -1 in C++; previous(0) is 2.
int previous(int k)
{
    return (k + 2) % 3;
}

} // namespace

TimeDomainMaxwellPmlMaterial::TimeDomainMaxwellPmlMaterial(std::string const& name, Marker const& marker)
    : name_(name), marker_(marker)
{
}

TimeDomainMaxwellPmlMaterial::TimeDomainMaxwellPmlMaterial(Properties const& properties) : SerializableObject(properties)
{
    properties.load(name_, "Name");
    properties.load(marker_, "Marker");
}

void TimeDomainMaxwellPmlMaterial::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", nlohmann::json(name_));
    properties.save("Marker", marker_);
}

TimeDomainMaxwellPmlMaterial::~TimeDomainMaxwellPmlMaterial() = default;

std::shared_ptr<mfem::Coefficient const> TimeDomainMaxwellPmlMaterial::getElectricPermittivity() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(vacuumPermittivity);
}

std::shared_ptr<mfem::Coefficient const> TimeDomainMaxwellPmlMaterial::getMagneticPermeability() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(vacuumPermeability);
}

// Zero although the layer absorbs: the damping enters through the forms added in attachFormsImpl,
// not as an ohmic loss.
std::shared_ptr<mfem::Coefficient const> TimeDomainMaxwellPmlMaterial::getElectricConductivity() const
{
    return std::make_shared<CffConstantScalar::CffEngine>(0.0);
}

// The form builders reach the profile through here, so a missing initialize gives an error with
// the material's name instead of a null dereference. getProfile and getAuxiliaryStateSize accept
// the uninitialised state instead.
PmlStretchProfile const& TimeDomainMaxwellPmlMaterial::profile() const
{
    if (!profile_)
        throw std::logic_error("TimeDomainMaxwellPmlMaterial '" + name_ + "': initialize() has not been called yet.");
    return *profile_;
}

void TimeDomainMaxwellPmlMaterial::initialize(TimeDomainMaxwellModel const& model)
{
    auto& mesh = *model.getFESpace()->GetParMesh();
    auto const outer =
        compute_outer_faces(mesh, [this, &mesh](int attribute) { return marker_.contains(attribute, mesh); });
    // Boundary attributes that carry a PEC or PMC condition; an attribute named by several
    // conditions is held once.
    std::set<int> backed;
    for (auto const& condition : model.getConditions())
        if (dynamic_cast<PerfectElectricConductorCondition const*>(condition.get()) ||
            dynamic_cast<PerfectMagneticConductorCondition const*>(condition.get()))
            for (int a : condition->getMarker().getAssociatedAttributes(mesh)) backed.insert(a);
    int faces = static_cast<int>(outer.size());
    int unbacked = does_every_face_have_attribute(mesh, outer, backed) ? 0 : 1;
    // Both reductions run before either throw. They are collective, so every process has to reach
    // them, and the shared totals make all processes throw or none. A process without a local
    // outer face is no error as long as another has one.
    Parallel::AllReduce(&faces, 1);
    Parallel::AllReduce(&unbacked, 1);
    if (faces == 0)
        throw ApplicationException("PML material '{}' must be an outer layer, but none of its faces reach the "
                                   "computational domain boundary.",
                                   name_);
    if (unbacked > 0)
        throw ApplicationException("PML material '{}': its outer boundary must be fully backed by a perfect conductor "
                                   "(apply a PEC or PMC condition to every PML outer face).",
                                   name_);
    // The profile gets an order of at least 3: elements of order 1 pass 3, elements of order 5
    // pass 5.
    int const order = model.getFESpaceComponent()->GetMaxElementOrder();
    // Assigned only once built, so that a failing construction leaves the old profile.
    auto built = std::make_unique<PmlStretchProfile>(name_, marker_, mesh, std::max(order, 3));
    profile_ = std::move(built);
    // Has to follow the assignment, since it reads the number of stretched axes from the new
    // profile.
    deriveLayerStrength();
}

// The second rate is half the strength once two or more axes are stretched, about 0.0183 for
// 0.0367, and zero for a single axis. Both values go into the decay rates, so forms attached
// earlier do not follow a later change here.
void TimeDomainMaxwellPmlMaterial::deriveLayerStrength()
{
    layer_strength_ = strength;
    second_rate_ = profile().getNumberStretchedAxes() >= 2 ? 0.5 * strength : 0.0;
}

// Counts blocks, not degrees of freedom: three for q_E and three for q_H per planar direction. Two
// planar directions and a curved one give 12. Before initialize the answer is 0, not an error.
int TimeDomainMaxwellPmlMaterial::getAuxiliaryStateSize() const
{
    if (!profile_) return 0;
    int planar = 0;
    for (int i = 0; i < profile_->getNumberDirections(); ++i)
        if (!profile_->isCurved(i)) ++planar;
    return 6 * planar;
}

// Makes the auxiliary fields views into the blocks of x, not copies, so x has to outlive them and
// keep its storage. With firstBlock 6 and one planar direction they cover blocks 6 to 11. The
// first block is kept because attachFormsImpl and getFusedVolumeDirections number their rows from
// it.
void TimeDomainMaxwellPmlMaterial::bindAuxiliaryState(TimeDomainMaxwellModel const& model, mfem::BlockVector& x,
                                                      int firstBlock)
{
    auxiliary_first_block_ = firstBlock;
    auto const size = static_cast<std::size_t>(getAuxiliaryStateSize());
    auxiliary_fields_.resize(size);
    auto* space = model.getFESpaceComponent().get();
    for (std::size_t n = 0; n < size; ++n)
        auxiliary_fields_[n].MakeRef(space, x.GetBlock(firstBlock + static_cast<int>(n)), 0);
}

void TimeDomainMaxwellPmlMaterial::attachForms(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                               TimeDomainMaxwellModel const& model) const
{
    attachFormsImpl(manager, e, h, model, false);
}

void TimeDomainMaxwellPmlMaterial::attachFusedResidual(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                       TimeDomainMaxwellModel const& model) const
{
    attachFormsImpl(manager, e, h, model, true);
}

void TimeDomainMaxwellPmlMaterial::attachFormsImpl(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                   TimeDomainMaxwellModel const& model, bool fused) const
{
    auto const& p = profile();
    int b = auxiliary_first_block_;
    // Built at the first planar direction that needs it and then shared by the auxiliary rows of
    // all of them; a layer with only curved directions, or the fused path, never builds it.
    std::shared_ptr<mfem::Operator> inverseMass;
    for (int i = 0; i < p.getNumberDirections(); ++i)
    {
        // A curved direction takes no blocks, so b stays put. With first block 6 and directions
        // planar, curved, planar, the planar ones start at 6 and 12. The damping is attached on
        // the fused path too.
        if (p.isCurved(i))
        {
            attachConformalEquations(manager, e, h, i);
            continue;
        }
        int const aE = b, aH = b + 3;
        b += 6;
        // The fused operator applies the planar directions whole, their inverse masses included.
        if (fused) continue;
        // Row e receives +(n x q_H), row h receives -(n x q_E).
        for (int k = 0; k < 3; ++k)
        {
            // For k = 0 the components are n_y and n_z: row e_x gets n_y q_Hz - n_z q_Hy, and row
            // h_x gets the same pattern of q_E with both signs turned.
            std::shared_ptr<mfem::Coefficient const> const nNext = p.getNormalComponent(i, next(k));
            std::shared_ptr<mfem::Coefficient const> const nPrevious = p.getNormalComponent(i, previous(k));
            manager.addForm<PmlMass>(e[k], aH + previous(k), +1.0, marker_, nNext);
            manager.addForm<PmlMass>(e[k], aH + next(k), -1.0, marker_, nPrevious);
            manager.addForm<PmlMass>(h[k], aE + previous(k), -1.0, marker_, nNext);
            manager.addForm<PmlMass>(h[k], aE + next(k), +1.0, marker_, nPrevious);
        }
        // The coefficient is 1 because the auxiliary equations carry no material factor on dq/dt.
        if (!inverseMass)
            inverseMass = Numerics::makeInverseMassSolver(*model.getFESpaceComponent(),
                                                          std::make_shared<CffConstantScalar::CffEngine>(1.0),
                                                          model.getLumpedMass());
        attachAuxiliaryEquations(manager, e, h, i, aE, aH, inverseMass);
    }
}

// Adds the equations that drive the auxiliary fields; their effect back on e and h is added by
// attachFormsImpl. Each q component is driven by the same component of its own field, q_E by e and
// q_H by h, so components do not mix here.
void TimeDomainMaxwellPmlMaterial::attachAuxiliaryEquations(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                            int direction, int electricAuxiliaryBlock,
                                                            int magneticAuxiliaryBlock,
                                                            std::shared_ptr<mfem::Operator> const& inverseMass) const
{
    auto const& p = profile();
    std::shared_ptr<mfem::Coefficient const> const sigma = p.getDecayRate(direction, layer_strength_, second_rate_);
    std::shared_ptr<mfem::VectorCoefficient const> const v = p.getDriveVelocity(direction, layer_strength_);
    for (int k = 0; k < 3; ++k)
        for (auto const& [q, u] :
             {std::pair{electricAuxiliaryBlock + k, e[k]}, std::pair{magneticAuxiliaryBlock + k, h[k]}})
        {
            // dq/dt = -sigma q + (v.grad) u, the gradient in upwind DG form.
            manager.addForm<PmlMass>(q, q, -1.0, marker_, sigma);
            manager.addForm<PmlConvection>(q, u, +1.0, marker_, v);
            // The fields are discontinuous between elements and the volume term sees only the
            // gradient inside each one. This adds the jumps across faces; without it neighbouring
            // elements would not be coupled in the drive.
            manager.addForm<PmlTrace>(q, u, +1.0, marker_, v, 1.0, -0.5);
            manager.setInverseMass(q, inverseMass);
        }
}

// Damps e and h by the same tensor D, scaled by the vacuum permittivity in the e rows and the
// permeability in the h rows. D can have off-diagonal entries, hence nine forms per field and 18
// per curved direction.
void TimeDomainMaxwellPmlMaterial::attachConformalEquations(BlockWeakFormManager& manager, FieldBlock e, FieldBlock h,
                                                            int direction) const
{
    auto const& p = profile();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            std::shared_ptr<mfem::Coefficient const> const D =
                p.getConformalMetricDamping(direction, r, c, layer_strength_);
            manager.addForm<PmlMass>(e[r], e[c], -vacuumPermittivity, marker_, D);
            manager.addForm<PmlMass>(h[r], h[c], -vacuumPermeability, marker_, D);
        }
}

// Describes the planar directions for the fused integrators. Curved ones are left out, so a
// position in the result is not a direction index of the profile. Call it after
// bindAuxiliaryState, or the block numbers count from an outdated first block.
std::vector<TimeDomainMaxwellPmlMaterial::FusedVolumeDirection>
TimeDomainMaxwellPmlMaterial::getFusedVolumeDirections() const
{
    auto const& p = profile();
    std::vector<FusedVolumeDirection> result;
    int planar = 0;
    for (int i = 0; i < p.getNumberDirections(); ++i)
    {
        if (p.isCurved(i)) continue;
        FusedVolumeDirection direction;
        // The stored wall normal: the same on every process, with or without local elements.
        FixedVector const& n = p.getPlaneNormal(i);
        direction.normal = {n(0), n(1), n(2)};
        direction.decayRate = p.getDecayRate(i, layer_strength_, second_rate_);
        direction.driveVelocity = p.getDriveVelocity(i, layer_strength_);
        // Counts planar directions only, in step with b in attachFormsImpl: the first takes the
        // bound block itself, the second the block six further on.
        direction.auxiliaryBlock = auxiliary_first_block_ + 6 * planar++;
        result.push_back(std::move(direction));
    }
    return result;
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::TimeDomainMaxwellPmlMaterial)
