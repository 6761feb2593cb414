/*
 * Turns magnetic boundary conditions into either fixed dofs or boundary load terms, depending on
 * the model's formulation. In T-Omega, the normal-field and tangential-field conditions fix the
 * scalar potential through fixScalarPotential, which writes the boundary values into the grid
 * function and returns the dofs to hold. In the A formulation, the tangential field enters as a
 * linear form instead, and the tangential-flux condition fixes the tangential part of A to zero. A
 * condition that has nothing to fix in the current formulation returns nullopt. The dof lookup is
 * collective over MPI, so every process has to reach it together.
 */
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/OutwardVector.hpp"
#include "Core/MFEM/BoundaryProjection.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <optional>
#include <stdexcept>

namespace vornel::Electromagnetics::TimeDomainMagnetic {

namespace {

// The essential true dofs of the field's space on the marker's boundary attributes.
mfem::Array<int> boundaryDofs(GfVariable& field, Marker const& marker)
{
    // A copy, since the array is lengthened below and the condition's own marker must stay as it
    // is.
    mfem::Array<int> attributes(marker.getMarker());
    auto& space = field.getSpace();
    // Max needs a non-empty array, and a process may hold no boundary attributes, hence the
    // fallback to 0.
    int const count = space.GetParMesh()->bdr_attributes.Size() ? space.GetParMesh()->bdr_attributes.Max() : 0;
    // The membership array covers the attributes of the mesh; an attribute that only
    // another process carries still needs an entry here.
    int const global = std::max(count, attributes.Size());
    int largest = global;
    MPI_Allreduce(&global, &largest, 1, MPI_INT, MPI_MAX, space.GetComm());
    int const old = attributes.Size();
    attributes.SetSize(largest);
    // SetSize leaves the new entries unset, and a nonzero entry would select its attribute. With a
    // marker of length 2, a local maximum of 3 and 5 on another process, `largest` is 5 and
    // entries 2 to 4 become 0.
    for (int k = old; k < largest; ++k) attributes[k] = 0;
    mfem::Array<int> dofs;
    space.GetEssentialTrueDofs(attributes, dofs);
    return dofs;
}

// -H(x).x, the scalar potential whose negative gradient is a uniform H.
class PotentialOfUniformField : public ScalarEngine<PotentialOfUniformField>
{
  public:
    explicit PotentialOfUniformField(CffEnginePtr<CffEngineValueType::Vector> H) : H_(std::move(H))
    {
        CompositeOperands<int>::check(H_);
    }
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        FixedVector h;
        FixedVector x;
        // Eval is not const in MFEM, while the engine is held as const.
        const_cast<mfem::VectorCoefficient&>(*H_).Eval(h, T, ip);
        T.Transform(ip, x);
        // With H = (0, 0, 2) and x = (1, 1, 3) this gives -6. The value falls by 2 per unit of z,
        // so its negative gradient is H again. The level is tied to the coordinate origin, where
        // the potential is 0.
        return -(h(0) * x(0) + h(1) * x(1) + h(2) * x(2));
    }

  private:
    CffEnginePtr<CffEngineValueType::Vector> H_;
};

std::optional<mfem::Array<int>> fixScalarPotential(GfVariable& field, Marker const& marker, mfem::Coefficient& value)
{
    // Comes before the branch on `count` because it communicates: a process without boundary
    // attributes must still take part, and it may own true dofs of a boundary that lies on its
    // neighbours.
    auto dofs = boundaryDofs(field, marker);
    mfem::Array<int> attributes(marker.getMarker());
    auto& gf = field.getGridFunction();
    int const count = gf.ParFESpace()->GetParMesh()->bdr_attributes.Size()
                          ? gf.ParFESpace()->GetParMesh()->bdr_attributes.Max()
                          : 0;
    if (count > 0)
    {
        // Only local elements are written here, so the local maximum is long enough and no
        // reduction is needed.
        int const old = attributes.Size();
        attributes.SetSize(std::max(count, old));
        for (int k = old; k < attributes.Size(); ++k) attributes[k] = 0;
        setFromFunction(gf, value, [&](mfem::Coefficient& held) { projectBdrCoefficient(gf, held, attributes); });
    }
    return dofs;
}

} // namespace

// A constant Omega on the surface has no tangential gradient, which leaves only the normal
// component of the field there. Zero is the constant chosen.
std::optional<mfem::Array<int>> NormalMagneticFieldBoundaryCondition::setConstraint(GfVariable& field,
                                                                                    TimeDomainMagneticModel const& model) const
{
    if (model.getFormulation() != Formulation::TOmega) return std::nullopt;
    mfem::ConstantCoefficient zero(0.0);
    return fixScalarPotential(field, marker_, zero);
}

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(
    std::string name, Marker const& marker, std::shared_ptr<CffVectorVariableInputTrait> tangentialField)
    : NamedBoundaryCondition(std::move(name), marker), field_(std::move(tangentialField))
{
    Admission admission(Admits, std::format("TangentialMagneticFieldBoundaryCondition '{}'", getName()));
    admitConstant(admission, "tangential_magnetic_field", field_);
}

TangentialMagneticFieldBoundaryCondition::TangentialMagneticFieldBoundaryCondition(Properties const& properties)
    : NamedBoundaryCondition(properties)
{
    Serialization::restore(properties, field_, "CffVector");
}

std::shared_ptr<TangentialMagneticFieldBoundaryCondition>
TangentialMagneticFieldBoundaryCondition::Constant(std::string name, Marker const& marker, double hx, double hy,
                                                   double hz)
{
    return std::make_shared<TangentialMagneticFieldBoundaryCondition>(std::move(name), marker,
                                                                      std::make_shared<CffConstantVector>(hx, hy, hz));
}

// The field can be empty, as save writes a null for that case. It is reported here as an error,
// before engine() would throw on it.
Validation TangentialMagneticFieldBoundaryCondition::validate(ValidationContext const& context) const
{
    Validation result = NamedBoundaryCondition::validate(context);
    if (!field_)
        result.addError(std::format("TangentialMagneticFieldBoundaryCondition '{}': no tangential magnetic field is "
                                    "set.",
                                    name_));
    return result;
}

CffEnginePtr<CffEngineValueType::Vector> TangentialMagneticFieldBoundaryCondition::engine() const
{
    if (!field_)
        throw std::runtime_error(std::format(
            "TangentialMagneticFieldBoundaryCondition '{}': no tangential magnetic field is set.", name_));
    return field_->getEngine();
}

// The counterpart of setConstraint: in A the tangential field is a natural condition and adds to
// the right-hand side, in T-Omega it is an essential one. The formulation test comes first, so
// engine() is not asked for a field that is not used.
void TangentialMagneticFieldBoundaryCondition::registerWeakForms(WeakFormManager& manager,
                                                                 TimeDomainMagneticModel const& model) const
{
    if (model.getFormulation() != Formulation::A) return;
    using Negated = CffCompositeVector::CffEngine<vornel::Common::Functors::Negate, CffEnginePtr<CffEngineValueType::Vector>>;
    // The integrator tests n x f against the shape functions, so f = -H yields H x n. For n = (0,
    // 0, 1) and H = (1, 0, 0) that is (0, -1, 0). The sign depends on n pointing out of the
    // model's region, which is why the model's marker is passed along.
    auto minusH = std::make_shared<Negated>(vornel::Common::Functors::Negate{}, engine());
    manager.addForm<Core::WeakForms::GeneralLinearForm<mfem::VectorFEBoundaryTangentLFIntegrator, 0>>(
        std::format("TangentialMagneticFieldBoundaryCondition({})", name_), marker_,
        outwardOf(std::move(minusH), model.getMarker()));
}

std::optional<mfem::Array<int>> TangentialMagneticFieldBoundaryCondition::setConstraint(
    GfVariable& field, TimeDomainMagneticModel const& model) const
{
    if (model.getFormulation() != Formulation::TOmega) return std::nullopt;
    PotentialOfUniformField potential(engine());
    return fixScalarPotential(field, marker_, potential);
}

// Compares samples of the field on the marked boundary elements held by this process. With no
// field or no such element there is nothing to differ, and the answer is true.
bool TangentialMagneticFieldBoundaryCondition::isUniformOn(mfem::ParMesh& mesh) const
{
    if (!field_) return true;
    std::optional<FixedVector> first;
    double spread = 0.0, size = 0.0;
    try
    {
        auto const engine = field_->getEngine();
        auto& H = const_cast<mfem::VectorCoefficient&>(*engine);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            if (!marker_.contains(mesh.GetBdrAttribute(b), mesh)) continue;
            auto& T = *mesh.GetBdrElementTransformation(b);
            auto const geometry = mesh.GetBdrElementGeometry(b);
            auto const& corners = *mfem::Geometries.GetVertices(geometry);
            // One pass more than there are corners: the last takes the element's centre, which
            // catches a variation that vanishes at the corners.
            for (int p = 0; p <= corners.GetNPoints(); ++p)
            {
                auto const& ip = p < corners.GetNPoints() ? corners.IntPoint(p) : mfem::Geometries.GetCenter(geometry);
                T.SetIntPoint(&ip);
                FixedVector h;
                H.Eval(h, T, ip);
                if (!first) first = h;
                for (int i = 0; i < 3; ++i)
                {
                    // Deviation is measured per component from the first sample taken, not between
                    // neighbouring points.
                    spread = std::max(spread, std::abs(h(i) - (*first)(i)));
                    size = std::max(size, std::abs(h(i)));
                }
            }
        }
    }
    catch (std::exception const&)
    {
        // A field that reads what the run has yet to compute is checked by nothing here.
        return true;
    }
    // The tolerance is relative: if the largest component is 100, deviations up to 1e-7 pass.
    // Using <= rather than < lets a field that is zero everywhere count as uniform, as both sides
    // are then 0.
    return spread <= 1e-9 * size;
}

void TangentialMagneticFieldBoundaryCondition::save(Properties& properties) const
{
    NamedBoundaryCondition::save(properties);
    if (field_)
        properties.save("CffVector", *field_);
    else
        properties.save("CffVector", nlohmann::json(nullptr));
}

// With the tangential part of A zero on the surface, the normal component of curl A vanishes
// there, so no flux crosses it.
std::optional<mfem::Array<int>> TangentialMagneticFluxBoundaryCondition::setConstraint(
    GfVariable& field, TimeDomainMagneticModel const& model) const
{
    if (model.getFormulation() == Formulation::TOmega) return std::nullopt;
    auto dofs = boundaryDofs(field, marker_);
    mfem::Array<int> attributes(marker_.getMarker());
    auto& gf = field.getGridFunction();
    auto const* mesh = gf.ParFESpace()->GetParMesh();
    if (mesh->bdr_attributes.Size() > 0)
    {
        int const old = attributes.Size();
        attributes.SetSize(std::max(mesh->bdr_attributes.Max(), old));
        for (int k = old; k < attributes.Size(); ++k) attributes[k] = 0;
        mfem::Vector zero(3);
        // mfem::Vector(3) only allocates, so the entries have to be set before use.
        zero = 0.0;
        mfem::VectorConstantCoefficient value(zero);
        // Only the tangential part is projected, which leaves the normal component of A free.
        projectBdrCoefficientTangent(gf, value, attributes);
    }
    return dofs;
}

// The prescribed value is fixed at zero in setConstraint, so there is no field to store, unlike in
// the tangential-field condition.
void TangentialMagneticFluxBoundaryCondition::save(Properties& properties) const
{
    NamedBoundaryCondition::save(properties);
    properties.save("ID", getUniqueId());
}

} // namespace vornel::Electromagnetics::TimeDomainMagnetic

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::NormalMagneticFieldBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::TangentialMagneticFieldBoundaryCondition)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMagnetic::TangentialMagneticFluxBoundaryCondition)
