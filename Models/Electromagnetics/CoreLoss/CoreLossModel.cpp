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

namespace {

// The loss density of the material that owns the cell, and 0 in every other cell: there is
// no iron loss where no core-loss material is, so an integral over more than the materials
// sums theirs. On a boundary face, that of the adjacent volume.
class CoreLossEngine : public ScalarEngine<CoreLossEngine>, public CoefficientOrderTrait
{
  public:
    explicit CoreLossEngine(CoreLossModel const& model)
    {
        // Without materials there is no loss anywhere.
        if (model.getMaterials().empty()) return;
        materials_ = std::make_shared<CffMaterialEngine<CffEngineValueType::Scalar>>();
        materials_->initialize(model, &CoreLossMaterialTrait::getCoreLossFunction, false);
    }

    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        if (!materials_) return 0.0;
        auto const covered = [this](int attribute) { return materials_->covers(attribute); };
        double result = 0.0;
        if (onAdjacentVolume(T, covered, [&](mfem::ElementTransformation& volume, mfem::IntegrationPoint const& point) {
                if (covered(volume.Attribute)) result = materials_->Eval(volume, point);
            }))
            return result;
        return covered(T.Attribute) ? materials_->Eval(T, ip) : 0.0;
    }

    int coefficientOrder() const override { return materials_ ? materials_->coefficientOrder() : 0; }

  private:
    std::shared_ptr<CffMaterialEngine<CffEngineValueType::Scalar>> materials_;
};

} // namespace

CoreLossModel::CoreLossModel(Properties const& properties) : FieldlessModel(properties)
{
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

bool CoreLossModel::initializeSolution()
{
    auto const& mesh = *Simulation::getInstance().getDomain()->getMesh();
    Marker marked(Where::Volume, false);
    for (auto const& material : materials_) marked |= material->getMarker();
    auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(mesh.getParMesh());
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
    return std::make_shared<CoreLossEngine>(model_);
}

void CoreLossModel::listMarkers(MarkedParts& parts) const
{
    for (auto const& material : materials_)
        if (material)
            parts.push_back(Validators::markedPart(std::format("Material '{}'", material->getName()),
                                                   material->getMarker(), MarkerNeed{Where::Volume}));
}

Validation CoreLossModel::validate(ValidationContext const& context) const
{
    Validation result;
    // Its losses are of the time-harmonic magnetic model's field, on that model's region.
    if (!context.getModelManager().has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
        result.addError("CoreLossModel: the core losses are those of a time-harmonic magnetic field, and the simulation "
                        "has no TimeHarmonicMagneticModel; add one to the model manager.");
    for (auto const& material : materials_) result.append(material->validate(context));
    // The loss engine keeps one material per attribute: of two, one would be left out unsaid.
    Validators::refuseSharedAttributes(result, "core-loss model", materials_);
    return result;
}

} // namespace vornel::Electromagnetics::CoreLoss

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::CoreLoss::CoreLossModel)
