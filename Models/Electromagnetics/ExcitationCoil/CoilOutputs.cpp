/*
 * Turns the coil model's solved fields and per-cell mesh fields into coefficients that can be
 * evaluated at any point. A field reader picks the layer that holds a coil's solution and gives
 * values or gradients from it. One path adds the potential's flux to the one-sided hat term and
 * scales the sum by direction sign and turns, which yields the current density of a unit coil
 * current; direction, flux linkage and electromotive force are built on that. A second path
 * multiplies a potential's gradient by the material conductivity of the magnetic model in use. The
 * getEngine methods build a new engine at each call, and those that need a magnetic model look it
 * up then, so it must already be registered.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

#include <cmath>
#include <limits>

namespace vornel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;
using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

namespace {

// Marks cells that belong to no coil, where 0 would be mistaken for the first index or group.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

template <typename Field>
Field meshField(ExcitationCoilModel const& model)
{
    return MeshFieldManager::get<Field>(model.getMesh().getParMesh());
}

double cellValue(MeshField const& field, mfem::ElementTransformation const& T) { return valueOnCell(field, T); }

int largestOrder(mfem::ParFiniteElementSpace const& space) { return space.GetMaxElementOrder(); }

// M v, from the unchanged components of v.
void multiply(mfem::MatrixCoefficient& sigma, mfem::Vector& v, mfem::ElementTransformation& T,
              mfem::IntegrationPoint const& ip)
{
    FixedMatrix m;
    sigma.Eval(m, T, ip);
    FixedVector const copy(v(0), v(1), v(2));
    m.Mult(copy, v);
}

} // namespace

CoilMaterialConductivity::CoilMaterialConductivity(TimeDomainMagneticModel const& model)
{
    initialize_with_model(model, &TimeDomainMagnetic::TimeDomainMagneticMaterialTrait::getConductivity, false);
}

CoilMaterialConductivity::CoilMaterialConductivity(TimeHarmonicMagneticModel const& model)
{
    initialize(model, &TimeHarmonicMagnetic::TimeHarmonicMagneticMaterialTrait::getConductivity, false);
}

// The time-harmonic model is asked for first and wins if both exist; its absence is tested for.
// The time-domain result is dereferenced at once, so one of the two models has to be present.
std::shared_ptr<CoilMaterialConductivity> CoilMaterialConductivity::ofMagneticModel()
{
    auto const& models = *Simulation::getInstance().getModelManager();
    if (auto harmonic = models.has<TimeHarmonicMagneticModel>(false))
        return std::make_shared<CoilMaterialConductivity>(*harmonic);
    return std::make_shared<CoilMaterialConductivity>(*models.has<TimeDomainMagneticModel>(true));
}

template <typename Field>
CffPerCellEngine<Field>::CffPerCellEngine(ExcitationCoilModel const& model) : field_(meshField<Field>(model))
{
}

// The constructor's body is visible in this source file only, so a further field type needs its
// own instantiation here or its users fail to link.
template class CffPerCellEngine<VarCoilConductivity>;
template class CffPerCellEngine<VarCoilCrossSection>;

CffEnginePtr<CffEngineValueType::Scalar> CffCoilConductivity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoilCrossSection::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffCoilGroup::CffEngine::CffEngine(ExcitationCoilModel const& model) : field_(meshField<VarCoilGroup>(model)) {}

double CffCoilGroup::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
{
    double const group = cellValue(field_, T);
    // Negative values mean no group; 0 is a valid one.
    return group < 0.0 ? nan : group;
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoilGroup::getEngine() const { return std::make_shared<CffEngine>(model_); }

CffCoilIndex::CffEngine::CffEngine(ExcitationCoilModel const& model)
{
    int position = 0;
    for (auto const& coil : model.getCoilSpecifications())
    {
        // try_emplace keeps the first coil where two share an attribute, whereas the fill ratio
        // engine lets the later one win. With coil 0 on {1, 2} and coil 1 on {2, 3}, attribute 2
        // gives 0.
        for (int a : coil->getMarker().getAssociatedAttributes()) index_.try_emplace(a, position);
        // Counts coils without attributes too, so that the index stays the position in the model's
        // list.
        ++position;
    }
}

double CffCoilIndex::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
{
    auto const found = index_.find(T.Attribute);
    return found == index_.end() ? nan : static_cast<double>(found->second);
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoilIndex::getEngine() const { return std::make_shared<CffEngine>(model_); }

CoilFieldReader::CoilFieldReader(ExcitationCoilModel const& model, Field field, CoilSpecification const* coil)
    : model_(model), field_(field)
{
    if (!coil) return;
    auto const& coils = model.getCoilSpecifications();
    // The match is by address, so the caller must pass the specification object the model itself
    // holds, not an equal copy. With a null coil the reader stays unbound and the layer is chosen
    // anew at each point.
    for (std::size_t k = 0; k < coils.size(); ++k)
        if (coils[k].get() == coil) coil_ = static_cast<int>(k);
}

// Gives the layer to read at this element, or a negative number when none can be singled out and
// the callers must add up all layers. A bound coil decides by itself, wherever the point lies;
// with a single layer there is nothing to choose.
int CoilFieldReader::layerAt(mfem::ElementTransformation const& T) const
{
    if (coil_ >= 0) return model_.getFieldLayer(static_cast<std::size_t>(coil_));
    if (model_.getFieldLayerCount() == 1) return 0;
    // On a boundary element T.Attribute is a boundary attribute, and looking it up among the cell
    // attributes could return the layer of an unrelated coil.
    if (T.ElementType != mfem::ElementTransformation::ELEMENT) return -1;
    return model_.getFieldLayerOfAttribute(T.Attribute);
}

// Generalized leaves the switch and is served by the last line, so that the function ends in a
// return on every path.
mfem::ParGridFunction const& CoilFieldReader::values(int layer) const
{
    auto const& fields = model_.getFieldsOfLayer(layer);
    switch (field_)
    {
    case Field::Potential:
        return fields.potential->getGridFunction();
    case Field::Hat:
        return fields.hat->getGridFunction();
    case Field::UnitSource:
        return fields.unitSource->getGridFunction();
    case Field::CrossSection:
        return fields.crossSection->getGridFunction();
    case Field::Generalized:
        break;
    }
    return fields.generalized->getGridFunction();
}

double CoilFieldReader::value(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    // The coefficient is a temporary made for each evaluation, so the reader keeps no state
    // between calls and the layer may differ from point to point.
    auto at = [&](int layer) { return FastGridFunctionCoefficient(&values(layer)).Eval(T, ip); };
    if (int const layer = layerAt(T); layer >= 0) return at(layer);
    // The sum equals one coil's own value wherever the other layers are zero: 0.3 + 0 = 0.3.
    double sum = 0.0;
    for (int layer = 0; layer < model_.getFieldLayerCount(); ++layer) sum += at(layer);
    return sum;
}

void CoilFieldReader::gradient(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    if (int const layer = layerAt(T); layer >= 0)
    {
        FastGradientGridFunctionCoefficient(&values(layer)).Eval(V, T, ip);
        return;
    }
    // SetSize does not clear the caller's vector, so it has to be zeroed before the layers are
    // added.
    V = 0.0;
    FixedVector part;
    for (int layer = 0; layer < model_.getFieldLayerCount(); ++layer)
    {
        FastGradientGridFunctionCoefficient(&values(layer)).Eval(part, T, ip);
        V += part;
    }
}

CffCoilPotentialFlux::CffEngine::CffEngine(ExcitationCoilModel const& model, CoilSpecification const* coil)
    : VectorEngine(3), gradient_(model, coil), conductivity_(meshField<VarCoilConductivity>(model))
{
}

void CffCoilPotentialFlux::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                               mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    gradient_.evaluate(V, T, ip);
    // The conductivity is one number per cell, so the flux is antiparallel to the gradient: a
    // gradient of (0, 0, 2) with conductivity 5 gives (0, 0, -10).
    V *= -cellValue(conductivity_, T);
}

CffCoilHatOneSidedFunction::CffEngine::CffEngine(ExcitationCoilModel const& model, CoilSpecification const* coil)
    : VectorEngine(3), gradient_(model, coil), cut_(meshField<VarClosedCoilCutMarker>(model))
{
}

void CffCoilHatOneSidedFunction::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                     mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    double const cut = cellValue(cut_, T);
    // The marker both selects and weights. Where it is 0 the hat contributes nothing and its
    // gradient is not evaluated; elsewhere its value scales the gradient, sign included.
    if (cut == 0.0)
    {
        V = 0.0;
        return;
    }
    gradient_.evaluate(V, T, ip);
    V *= cut;
}

CffEnginePtr<CffEngineValueType::Vector> CffCoilHatOneSidedFunction::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

// A gradient is one polynomial degree below its potential, so the order kept here is the space's
// largest order minus one: 1 for quadratic elements.
CffCoilUnitCurrentDensity::CffEngine::CffEngine(ExcitationCoilModel const& model, CoilSpecification const* coil)
    : VectorEngine(3), flux_(model, coil), hat_(model, coil), turns_(meshField<VarCoilNumberOfTurns>(model)),
      sign_(meshField<VarCoilDirectionSign>(model)), order_(largestOrder(model.getFeSpace()) - 1)
{
}

// Both parts must be summed before the scaling, since sign and turns apply to the whole current. A
// component of 0.5 with sign -1 and 20 turns becomes -10.
void CffCoilUnitCurrentDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                    mfem::IntegrationPoint const& ip) const
{
    flux_.evaluate(V, T, ip);
    FixedVector hat;
    hat_.evaluate(hat, T, ip);
    V += hat;
    V *= cellValue(sign_, T) * cellValue(turns_, T);
}

CffEnginePtr<CffEngineValueType::Vector> CffCoilUnitCurrentDensity::getEngine() const
{
    return std::make_shared<CffEngine>(model_);
}

CffCoilDirection::CffEngine::CffEngine(ExcitationCoilModel const& model)
    : VectorEngine(3), unit_(model), group_(meshField<VarCoilGroup>(model))
{
}

void CffCoilDirection::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                           mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    // Tested before the current is evaluated, because outside the coils a zero vector would look
    // like a valid result.
    if (cellValue(group_, T) < 0.0)
    {
        V = nan;
        return;
    }
    FixedVector J;
    unit_.evaluate(J, T, ip);
    double const squared = J(0) * J(0) + J(1) * J(1) + J(2) * J(2);
    // Where no current flows the vector stays zero instead of being divided by zero. Otherwise it
    // gets unit length: (3, 0, 4) has squared = 25 and becomes (0.6, 0, 0.8).
    if (squared > 0.0) J /= std::sqrt(squared);
    V = J;
}

CffEnginePtr<CffEngineValueType::Vector> CffCoilDirection::getEngine() const { return std::make_shared<CffEngine>(model_); }

// This getter and the three after it share one engine type and differ only in the field they name.
CffEnginePtr<CffEngineValueType::Scalar> CffCoilPotential::getEngine() const
{
    return std::make_shared<CffCoilGridFunctionEngine>(model_, CoilFieldReader::Field::Potential);
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoilHatFunction::getEngine() const
{
    return std::make_shared<CffCoilGridFunctionEngine>(model_, CoilFieldReader::Field::Hat);
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoilUnitPotentialElectricPotential::getEngine() const
{
    return std::make_shared<CffCoilGridFunctionEngine>(model_, CoilFieldReader::Field::UnitSource);
}

CffEnginePtr<CffEngineValueType::Scalar> CffGeneralizedSourcePotential::getEngine() const
{
    return std::make_shared<CffCoilGridFunctionEngine>(model_, CoilFieldReader::Field::Generalized);
}

CffPotentialCurrentEngine::CffPotentialCurrentEngine(CoilFieldReader potential,
                                                     std::shared_ptr<CoilMaterialConductivity> sigma,
                                                     std::optional<VarCoilDirectionSign> sign)
    : VectorEngine(3), potential_(std::move(potential)), sigma_(std::move(sigma)), sign_(std::move(sign))
{
}

// Works in place: V comes in as the potential's gradient and leaves as the current. With a sign
// field the result is -sign * sigma * gradient; without one the gradient meets sigma unscaled. As
// sigma is a full tensor, the current need not be parallel to the gradient.
void CffPotentialCurrentEngine::currentOf(mfem::Vector& V, mfem::ElementTransformation& T,
                                          mfem::IntegrationPoint const& ip) const
{
    if (sign_) V *= -cellValue(*sign_, T);
    multiply(*sigma_, V, T, ip);
}

void CffPotentialCurrentEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                         mfem::IntegrationPoint const& ip) const
{
    potential_.gradient(V, T, ip);
    currentOf(V, T, ip);
}

// Returns the gradient along with the current, so that a caller needing both pays for one gradient
// evaluation. V gets a copy because currentOf overwrites its argument.
void CffPotentialCurrentEngine::evaluate(mfem::Vector& V, mfem::Vector& gradient, mfem::ElementTransformation& T,
                                         mfem::IntegrationPoint const& ip) const
{
    potential_.gradient(gradient, T, ip);
    V.SetSize(3);
    V = gradient;
    currentOf(V, T, ip);
}

// A given coil ties the engine to that coil's layer; null leaves the choice to each point. The
// direction sign is passed along, so the current follows the coil's orientation.
std::shared_ptr<CffPotentialCurrentEngine> CffCoilUnitPotentialElectricCurrent::makeEngine(
    CoilSpecification const* coil) const
{
    return std::make_shared<CffPotentialCurrentEngine>(CoilFieldReader(model_, CoilFieldReader::Field::UnitSource, coil),
                                                       CoilMaterialConductivity::ofMagneticModel(),
                                                       meshField<VarCoilDirectionSign>(model_));
}

CffEnginePtr<CffEngineValueType::Vector> CffGeneralizedSourcePotentialCurrent::getEngine() const
{
    return std::make_shared<CffPotentialCurrentEngine>(CoilFieldReader(model_, CoilFieldReader::Field::Generalized),
                                                       CoilMaterialConductivity::ofMagneticModel(), std::nullopt);
}

namespace {

// A negative order means unknown and has to stay so: adding 2 and -1 would report a plausible but
// wrong 1. Known orders add up as the degrees of a product do, 2 and 1 giving 3.
int combinedOrder(int a, int b) { return (a < 0 || b < 0) ? -1 : a + b; }

} // namespace

CffMagneticFluxLinkage::CffEngine::CffEngine(TimeDomainMagneticModel const& magnetic, ExcitationCoilModel const& model)
    : potential_(&magnetic.getMagneticVectorPotential().getGridFunction()),
      potential_order_(largestOrder(magnetic.getFeSpace())), unit_(model)
{
}

// The density of the flux linkage: integrated over a coil it gives the linkage, with the turns
// already contained in J. A = (0, 0, 2) and J = (0, 0, 3) give 6.
double CffMagneticFluxLinkage::CffEngine::evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    FixedVector A, J;
    potential_.Eval(A, T, ip);
    unit_.evaluate(J, T, ip);
    return A * J;
}

int CffMagneticFluxLinkage::CffEngine::coefficientOrder() const
{
    return combinedOrder(potential_order_, unit_.coefficientOrder());
}

CffEnginePtr<CffEngineValueType::Scalar> CffMagneticFluxLinkage::getEngine() const
{
    // The result is dereferenced unchecked, so this output needs a time-domain model.
    auto magnetic = Simulation::getInstance().getModelManager()->has<TimeDomainMagneticModel>(true);
    return std::make_shared<CffEngine>(*magnetic, model_);
}

CffCoilElectromotiveForce::CffEngine::CffEngine(TimeDomainMagneticModel const& magnetic, ExcitationCoilModel const& model)
    : unit_(model)
{
    auto rate = std::make_shared<TimeDomainMagnetic::CffMagneticVectorPotentialTimeDerivative::CffEngine>(magnetic);
    // Read before the move below, which leaves the local pointer empty.
    rate_order_ = rate->coefficientOrder();
    rate_ = std::move(rate);
}

// The flux linkage density with the time derivative of A in place of A. It is the rate of that
// linkage as long as the unit current density itself does not change in time.
double CffCoilElectromotiveForce::CffEngine::evaluate(mfem::ElementTransformation& T,
                                                      mfem::IntegrationPoint const& ip) const
{
    FixedVector rate, J;
    rate_->Eval(rate, T, ip);
    unit_.evaluate(J, T, ip);
    return rate * J;
}

int CffCoilElectromotiveForce::CffEngine::coefficientOrder() const
{
    return combinedOrder(rate_order_, unit_.coefficientOrder());
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoilElectromotiveForce::getEngine() const
{
    auto magnetic = Simulation::getInstance().getModelManager()->has<TimeDomainMagneticModel>(true);
    return std::make_shared<CffEngine>(*magnetic, model_);
}

} // namespace vornel::Electromagnetics::ExcitationCoil
