/*
 * Turns the loss densities supplied by a set of materials into one output and marks the cells they
 * occupy. Registration hands the manager a coefficient bound to this model, and that coefficient
 * builds a fresh engine from the materials on each request. Initialisation writes the marks into a
 * mesh field shared with the magnetic model, so that field has to exist first.
 */
#include "Models/Electromagnetics/CoreLoss/CoreLossModel.hpp"

#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Common/FieldModel.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::CoreLoss {

CoreLossModel::CoreLossModel(Properties const& properties) : FieldlessModel(properties)
{
    // A record without this key leaves the material list empty instead of failing.
    if (properties.hasKey("Materials")) Serialization::restore(properties, materials_, "Materials");
}

// Without its materials a loaded model would report NaN everywhere.
void CoreLossModel::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Materials", Models::saveEach(materials_, ClassKey, "material"));
}

void CoreLossModel::registerCoefficientFunctions(CoefficientFunctionManager& manager)
{
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffCoreLoss>(*this)));
}

Marker CoreLossModel::unitedMarker() const
{
    // The union starts as an unset volume marker, so a model without materials marks no cell.
    Marker marked(Where::Volume, false);
    for (auto const& material : materials_) marked |= material->getMarker();
    return marked;
}

bool CoreLossModel::initializeSolution()
{
    auto const& mesh = *Simulation::getInstance().getDomain()->getMesh();
    Marker const marked = unitedMarker();
    auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(mesh.getParMesh());
    // The value 2 declares the current density undefined in these cells, which differs from 1,
    // where eddy currents are merely suppressed.
    fill(mesh, field, marked, 2.0);
    return false;
}

Marker const& CoreLossModel::getMarker() const
{
    auto model = Simulation::getInstance().getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
    return model->getMarker();
}

CffEnginePtr<CffEngineValueType::Scalar> CffCoreLoss::getEngine() const
{
    // Cells of the magnetic region that no material owns read NaN; a cell outside it reads the
    // first material's loss.
    auto engine = std::make_shared<CffMaterialEngine<CffEngineValueType::Scalar>>();
    // The member pointer is to a virtual method, so each material contributes its own loss law.
    engine->initialize(model_, &CoreLossMaterialTrait::getCoreLossFunction, true);
    return engine;
}

} // namespace vornel::Electromagnetics::CoreLoss

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::CoreLoss::CoreLossModel)
