/*
 * Turns a lumped port into a sparse matrix for its resistive sheet and, if driven, a source vector
 * scaled by a waveform. Construction and restoring share one argument check, which also makes the
 * directions of a driven port unit vectors. Initialization must precede flux attachment, because
 * the source is assembled from the amplitude computed there. Flux attachment in turn must precede
 * the building of a port group, which collects the matrices and sources that exist at that moment.
 * From then on the group's apply only reads the current waveform values and adds the combined
 * result.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/LumpedPortCondition.hpp"

#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/SurfaceFieldInjectionCondition.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <utility>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

// Scales v to unit length in place; the negated comparison also rejects a NaN length.
void normalise(std::string const& name, FixedVector& v, char const* what)
{
    double const length = std::sqrt(v * v);
    // A zero or non-finite direction has no unit vector.
    if (!(length > 0.0) || !std::isfinite(length))
        throw ApplicationException("LumpedPortCondition '{}': {} must be a non-zero finite vector", name, what);
    v /= length;
}

// Adds the element-1 part of a face matrix or vector computed over both sides.
void addSide(mfem::SparseMatrix& matrix, mfem::Array<int> const& vdofs, mfem::DenseMatrix const& block, int size)
{
    // The block covers the unknowns of both elements, element 1 first, so its leading size x size
    // corner is how element 1 acts on itself. The rest couples to or belongs to the neighbour and
    // is not copied.
    mfem::DenseMatrix part(size);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) part(i, j) = block(i, j);
    matrix.AddSubMatrix(vdofs, vdofs, part, 0);
}

} // namespace

LumpedPortCondition::LumpedPortCondition(std::string const& name, Marker const& marker, double surfaceImpedance,
                                         std::optional<FixedVector> fieldDirection,
                                         std::optional<FixedVector> propagationDirection,
                                         std::optional<std::shared_ptr<CffScalarVariableTrait>> waveform)
    : marker_(marker), name_(name), surface_impedance_(surfaceImpedance), field_direction_(fieldDirection),
      propagation_direction_(propagationDirection), waveform_(std::move(waveform))
{
    checkArguments();
}

void LumpedPortCondition::checkArguments()
{
    // The impedance is saved with the port, and a record writes a number that is not finite as
    // null, which no load reads back.
    if (!std::isfinite(surface_impedance_))
        throw ApplicationException("LumpedPortCondition '{}': the surface impedance must be finite, got {}", name_,
                                   surface_impedance_);
    // A passive port returns here, so its directions are neither required nor normalised.
    if (!isDriven()) return;
    if (!field_direction_ || !propagation_direction_)
        throw ApplicationException(
            "LumpedPortCondition '{}': a driven port needs field_direction and propagation_direction", name_);
    normalise(name_, *field_direction_, "field_direction");
    normalise(name_, *propagation_direction_, "propagation_direction");
    // Both vectors have unit length by now, so the product is the cosine of their angle and the
    // tolerance does not depend on the lengths the caller gave.
    if (std::abs(*field_direction_ * *propagation_direction_) > 1e-9)
        throw ApplicationException(
            "LumpedPortCondition '{}': field_direction must be orthogonal to propagation_direction", name_);
}

LumpedPortCondition::LumpedPortCondition(Properties const& properties) : SerializableObject(properties)
{
    name_ = loadName(properties);
    properties.load(marker_, "Marker");
    properties.load(surface_impedance_, "SurfaceImpedance");
    // A missing key and a stored null both mean that no direction was given; save writes null for
    // an absent one.
    auto direction = [&](std::string_view key) -> std::optional<FixedVector> {
        if (!properties.hasKey(key) || properties.load(key).is_null()) return std::nullopt;
        FixedVector value;
        properties.load(value, key);
        return value;
    };
    field_direction_ = direction("FieldDirection");
    propagation_direction_ = direction("PropagationDirection");
    waveform_ = restored_waveform(properties);
    // Runs last because it needs the waveform to tell a driven port from a passive one.
    checkArguments();
}

// A driven port writes its directions as the unit vectors left by checkArguments, not as first
// passed in.
void LumpedPortCondition::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", Name(name_));
    properties.save("Marker", marker_);
    properties.save("SurfaceImpedance", nlohmann::json(surface_impedance_));
    for (auto const& [key, value] : {std::pair{"FieldDirection", &field_direction_},
                                     std::pair{"PropagationDirection", &propagation_direction_}})
        if (*value)
            properties.save(key, **value);
        else
            properties.save(key, nlohmann::json(nullptr));
    save_waveform(properties, waveform_ ? *waveform_ : nullptr, std::format("LumpedPortCondition '{}'", name_));
}

LumpedPortCondition::~LumpedPortCondition() = default;

// Finds the field strength at which the port carries unit power. The loop integrates 0.5 Y |E|^2
// over the marked boundary elements for a field of length 1, and since power grows with the square
// of the field, dividing the direction by the root of that sum gives power 1. With Y = 0.01 and an
// area of 2 the sum is 0.01, the amplitude is 10, and 0.5 * 0.01 * 100 * 2 = 1. A passive port
// leaves before the reduction, on each process alike.
void LumpedPortCondition::initialize(TimeDomainMaxwellModel const& model)
{
    if (!isDriven()) return;
    auto& mesh = *model.getFESpace()->GetParMesh();
    // On a boundary element the admittance is that of the adjacent volume's material.
    CffAdmittance::CffEngine admittance(model);
    double power = 0.0;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!marker_.contains(mesh.GetBdrAttribute(be))) continue;
        auto& T = *mesh.GetBdrElementTransformation(be);
        auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), model.getOrder() + 1);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            auto const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            power += 0.5 * admittance.evaluate(T, ip) * ip.weight * T.Weight();
        }
    }
    // A process that holds none of the port's boundary elements contributes 0 but must still take
    // part.
    Parallel::AllReduce(&power, 1);
    // Also reached when the marker matches no boundary element on any process, or when the sum is
    // NaN; either would spoil the division below.
    if (!(power > 0.0)) throw ApplicationException("LumpedPortCondition '{}': non-positive port power.", name_);
    amplitude_ = *field_direction_;
    amplitude_ /= std::sqrt(power);
}

// Leaves the form manager and field blocks untouched: the port's terms go into its own matrix and
// source, which are mutable so that this const method can rebuild them.
void LumpedPortCondition::attachFlux(BlockWeakFormManager&, FieldBlock, FieldBlock,
                                     TimeDomainMaxwellModel const& model) const
{
    auto& space = *model.getFESpace();
    auto& mesh = *space.GetParMesh();
    // Shared faces below need the neighbour's geometry and finite element. Both exchanges are
    // collective, so they run even on a process without a marked face.
    mesh.ExchangeFaceNbrData();
    space.ExchangeFaceNbrData();
    auto impedance = std::make_shared<CffImpedance::CffEngine>(model);
    Core::WeakForms::DGMaxwellResistiveSurfaceIntegrator sheet(impedance, surface_impedance_, 1.0);
    mfem::SparseMatrix matrix(space.GetVSize());
    mfem::DenseMatrix block;
    mfem::Array<int> vdofs, vdofs2;
    // Every element sees only its own trace of the sheet: each process assembles the sides
    // of its own elements, also of faces whose boundary element another process holds.
    for (int const face : marked_faces(mesh, marker_))
    {
        auto const info = mesh.GetFaceInformation(face);
        // An outer face has no second element, so there is no sheet on it; it can still carry the
        // source assembled below.
        if (info.IsBoundary()) continue;
        if (info.IsShared())
        {
            // Across the partition, element 2 is numbered after the local elements, so subtracting
            // the local element count gives its index among the face neighbours. Its unknowns live
            // on the other process, hence just the element 1 part is added.
            auto* T = mesh.GetSharedFaceTransformationsByLocalIndex(face, true);
            auto const* fe2 = space.GetFaceNbrFE(T->Elem2No - mesh.GetNE());
            sheet.AssembleFaceMatrix(*space.GetFE(T->Elem1No), *fe2, *T, block);
            space.GetElementVDofs(T->Elem1No, vdofs);
            addSide(matrix, vdofs, block, vdofs.Size());
            continue;
        }
        auto* T = mesh.GetFaceElementTransformations(face);
        sheet.AssembleFaceMatrix(*space.GetFE(T->Elem1No), *space.GetFE(T->Elem2No), *T, block);
        space.GetElementVDofs(T->Elem1No, vdofs);
        space.GetElementVDofs(T->Elem2No, vdofs2);
        // The block is ordered element 1 then element 2, and the index list must follow the same
        // order. Both elements are local here, so the whole block is added at once.
        vdofs.Append(vdofs2);
        matrix.AddSubMatrix(vdofs, vdofs, block, 0);
    }
    matrix.Finalize(1);
    matrix_ = std::make_unique<CompactSparseMatrix>(matrix);

    // Drops a source from an earlier call, so that a port that is no longer driven reports no
    // amplitude.
    source_.reset();
    if (!isDriven()) return;
    source_ = assemble_plane_wave_source(model, marker_, amplitude_, *propagation_direction_);
}

double LumpedPortCondition::injectionAmplitude() const
{
    // A driven port also returns 0 until attachFlux has assembled its source.
    if (!source_ || !isDriven()) return 0.0;
    return eval_constant(*waveform_);
}

// Keeps raw pointers to the driven ports, which therefore have to outlive the group. A passive
// port contributes at most its matrix.
LumpedPortGroup::LumpedPortGroup(std::vector<LumpedPortCondition const*> const& ports)
{
    for (auto const* port : ports)
    {
        if (auto const* matrix = port->getPortMatrix()) operators_.addMatrix(*matrix);
        if (auto const* source = port->getPortSource())
        {
            // The source and its port are appended together, so entry i of driven_ matches source
            // i and the amplitude passed for it.
            operators_.addSource(*source);
            driven_.push_back(port);
        }
    }
    operators_.finalize();
    amplitudes_.resize(driven_.size());
}

// The waveforms are read anew at each call, which is how the fixed source vectors follow time. The
// amplitude buffer is shared between calls to avoid allocating, so two threads must not apply the
// same group at once.
void LumpedPortGroup::apply(mfem::Vector& y, mfem::Vector const& x) const
{
    for (std::size_t i = 0; i < driven_.size(); ++i) amplitudes_[i] = driven_[i]->injectionAmplitude();
    operators_.apply(x, y, amplitudes_);
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::LumpedPortCondition)
