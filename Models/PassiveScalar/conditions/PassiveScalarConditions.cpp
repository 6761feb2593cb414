/*
 * Turns a velocity, a volume source and a prescribed boundary value into terms of the right-hand
 * side of M dc/dt = K c + b, which fixes their signs. Each condition holds one coefficient
 * function, given at construction or read from properties, and registerWeakForms hands its engine
 * to the form manager. Advection contributes to K alone and the source to b alone, while a
 * prescribed value contributes to both and needs the model's material for its diffusivity. The
 * Constant factories check plain numbers first, then wrap them in a constant function and go
 * through the ordinary constructor.
 */
#include "Models/PassiveScalar/conditions/PassiveScalarConditions.hpp"

#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Models/Validation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/PassiveScalar/PassiveScalarMaterial.hpp"
#include "Models/PassiveScalar/PassiveScalarModel.hpp"

#include <mfem.hpp>

namespace vornel::Models::PassiveScalar {

using Core::WeakForms::GeneralBilinearForm;
using Core::WeakForms::GeneralLinearForm;

namespace {

// Gives −D at a point. Diffusion stands on the right-hand side, so the matrix part of a prescribed
// value takes the diffusivity with its sign turned, while the load part takes +D.
class NegatedDiffusivity : public ScalarEngine<NegatedDiffusivity>
{
  public:
    explicit NegatedDiffusivity(PassiveScalarModel const& model) : diffusivity_(model) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // The library's Eval is not const but evaluate is, hence the cast.
        return -const_cast<CffDiffusivity::CffEngine&>(diffusivity_).Eval(T, ip);
    }

  private:
    CffDiffusivity::CffEngine diffusivity_;
};

} // namespace

PassiveScalarAdvectionCondition::PassiveScalarAdvectionCondition(std::string name, Marker const& marker,
                                                                 std::shared_ptr<CffVectorVariableTrait> velocity)
    : PassiveScalarFunctionCondition("CffVector", std::move(name), marker, std::move(velocity))
{
    // The message uses name_ and the check function_, because the parameters were moved from in
    // the initializer above.
    Admission admission(Admits, std::format("PassiveScalarAdvectionCondition '{}'", name_));
    admitConstant(admission, "advection_vector", function_);
}

PassiveScalarAdvectionCondition::PassiveScalarAdvectionCondition(Properties const& properties)
    : PassiveScalarFunctionCondition("CffVector", properties)
{
}

PassiveScalarAdvectionCondition PassiveScalarAdvectionCondition::Constant(std::string name, Marker const& marker,
                                                                          double x, double y, double z)
{
    // Checks each component under its own name, so a refusal can point at x, y or z. This has to
    // precede the return, which moves name away.
    Admission(Admits, std::format("PassiveScalarAdvectionCondition '{}'", name))
        .number("advection_vector_x", x)
        .number("advection_vector_y", y)
        .number("advection_vector_z", z);
    return PassiveScalarAdvectionCondition(std::move(name), marker, std::make_shared<CffConstantVector>(x, y, z));
}

std::optional<std::vector<double>> PassiveScalarAdvectionCondition::operatorNumbers() const
{
    auto const* constant = dynamic_cast<ConstantNumbersTrait const*>(function_.get());
    // A velocity that is not constant has no numbers to stand for it. An empty function_ ends here
    // too, since a dynamic_cast of null yields null.
    if (constant == nullptr) return std::nullopt;
    return constant->heldNumbers();
}

// Both forms carry the factor −1 and belong together: integrated by parts they amount to −∇·(u c).
// Changing the sign of one alone would no longer balance the cell's interior against its faces.
void PassiveScalarAdvectionCondition::registerWeakForms(WeakFormManager& manager, PassiveScalarModel const&) const
{
    using Flags = WeakFormManager::Flags;
    // Upwind: +∫ c (u · ∇w) over the elements and −∫ (u·n) ĉ [w] over the interior faces; no
    // advective flux crosses the boundary.
    manager.addForm<GeneralBilinearForm<mfem::ConservativeConvectionIntegrator, 1, false>>(
        "PassiveScalarAdvectionCondition::Advection", marker_, Flags{},
        std::shared_ptr<mfem::VectorCoefficient const>(engine()), -1.0);
    // Given one factor a, the integrator weights the face mean by a and the jump by a/2, which
    // makes the flux upwind. With u·n = 2 and values 3 upstream and 5 downstream, the flux is 2·4
    // + ½·2·(3 − 5) = 6, that is 2·3, the upstream value carried across.
    manager.addForm<GeneralBilinearForm<mfem::DGTraceIntegrator, 1, true>>(
        "PassiveScalarAdvectionCondition::AdvectionDG", marker_, Flags{},
        std::shared_ptr<mfem::VectorCoefficient const>(engine()), -1.0);
}

PassiveScalarSourceCondition::PassiveScalarSourceCondition(std::string name, Marker const& marker,
                                                           std::shared_ptr<CffScalarVariableTrait> source)
    : PassiveScalarFunctionCondition("CffSource", std::move(name), marker, std::move(source))
{
    Admission admission(Admits, std::format("PassiveScalarSourceCondition '{}'", name_));
    admitConstant(admission, "source_value", function_);
}

PassiveScalarSourceCondition::PassiveScalarSourceCondition(Properties const& properties)
    : PassiveScalarFunctionCondition("CffSource", properties)
{
}

PassiveScalarSourceCondition PassiveScalarSourceCondition::Constant(std::string name, Marker const& marker,
                                                                    double value)
{
    admitted(Admits, std::format("PassiveScalarSourceCondition '{}'", name), "source_value", value);
    return PassiveScalarSourceCondition(std::move(name), marker, std::make_shared<CffConstantScalar>(value));
}

// Only the load changes with the source, so the operator does not depend on it. In a cell without
// flow or diffusion, a source of 2 raises the scalar by 1 over a time of 0.5.
void PassiveScalarSourceCondition::registerWeakForms(WeakFormManager& manager, PassiveScalarModel const&) const
{
    manager.addForm<GeneralLinearForm<mfem::DomainLFIntegrator, 0, false>>(
        "PassiveScalarSourceCondition::Source", marker_, std::shared_ptr<mfem::Coefficient const>(engine()));
}

PassiveScalarValueCondition::PassiveScalarValueCondition(std::string name, Marker const& marker,
                                                         std::shared_ptr<CffScalarVariableTrait> value)
    : PassiveScalarFunctionCondition("CffScalar", std::move(name), marker, std::move(value))
{
    Admission admission(Admits, std::format("PassiveScalarValueCondition '{}'", name_));
    admitConstant(admission, "boundary_value", function_);
}

PassiveScalarValueCondition::PassiveScalarValueCondition(Properties const& properties)
    : PassiveScalarFunctionCondition("CffScalar", properties)
{
}

PassiveScalarValueCondition PassiveScalarValueCondition::Constant(std::string name, Marker const& marker, double value)
{
    admitted(Admits, std::format("PassiveScalarValueCondition '{}'", name), "boundary_value", value);
    return PassiveScalarValueCondition(std::move(name), marker, std::make_shared<CffConstantScalar>(value));
}

void PassiveScalarValueCondition::registerWeakForms(WeakFormManager& manager, PassiveScalarModel const& model) const
{
    // Both face terms below scale with the diffusivity, so without a material nothing could hold
    // the boundary at its value.
    if (model.getMaterials().empty())
        throw std::runtime_error(std::format("Condition '{}' imposes its value through the diffusion, but the "
                                             "passive-scalar model has no material.",
                                             name_));
    addFaceDiffusionForm(manager, model, "PassiveScalarValueCondition::DGDirichlet", marker_,
                         std::make_shared<NegatedDiffusivity>(model));
    // The load counterpart of the face form above: σ ∫ g D ∇w·n + κ ∫ (D/h) g w for the prescribed
    // value g. It must use the same σ, κ and diffusivity as the matrix part, so that the two
    // cancel where the scalar already equals g; otherwise the boundary would settle at another
    // value.
    manager.addForm<GeneralLinearForm<mfem::DGDirichletLFIntegrator, 0, true>>(
        "PassiveScalarValueCondition::DGDirichlet", marker_, std::shared_ptr<mfem::Coefficient const>(engine()),
        std::shared_ptr<mfem::Coefficient const>(std::make_shared<CffDiffusivity::CffEngine>(model)), model.sigma,
        model.kappa());
}

} // namespace vornel::Models::PassiveScalar

VORNEL_REGISTER_CLASS(vornel::Models::PassiveScalar::PassiveScalarAdvectionCondition)
VORNEL_REGISTER_CLASS(vornel::Models::PassiveScalar::PassiveScalarSourceCondition)
VORNEL_REGISTER_CLASS(vornel::Models::PassiveScalar::PassiveScalarValueCondition)
