/*
 * Computes the current density that a coil impresses at an integration point, and joins the coils
 * into one field. On construction, Source::CffEngine picks one of four formulas for its coil, and
 * the combined engine builds one such engine per coil and routes a cell to it by attribute. On
 * evaluation, a formula zeroes cells outside its coil, then scales unit fields by the coil's
 * current or voltage. Those scalars are evaluated at each point, while the formula chosen, the
 * attribute map and the conductor regions stay as they were at construction. The engines hold
 * references to the coils' markers, so the coils must outlive them.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilSources.hpp"

#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

double scalarAt(std::shared_ptr<mfem::Coefficient const> const& c, mfem::ElementTransformation& T,
                mfem::IntegrationPoint const& ip)
{
    // Eval is a non-const member in MFEM, while the excitation hands out pointers to const, so the
    // const has to be cast away to evaluate at all.
    return const_cast<mfem::Coefficient&>(*c).Eval(T, ip);
}

void vectorAt(std::shared_ptr<mfem::VectorCoefficient const> const& c, mfem::Vector& V, mfem::ElementTransformation& T,
              mfem::IntegrationPoint const& ip)
{
    const_cast<mfem::VectorCoefficient&>(*c).Eval(V, T, ip);
}

// The two currents differ in sign convention and binding: the generalized one is sigma grad(phi_g)
// and is requested without the coil, the other is -s_e sigma grad(phi_u) read from this coil's own
// layer.
std::shared_ptr<mfem::VectorCoefficient const> unitVoltageCurrent(ExcitationCoilModel const& model,
                                                                  CoilSpecification const& coil, bool generalized)
{
    if (generalized) return CffGeneralizedSourcePotentialCurrent(model).getEngine();
    return CffCoilUnitPotentialElectricCurrent(model).makeEngine(&coil);
}

// The compensation voltage of a current-driven coil is its pieces' own: each piece cancels
// the net eddy current through itself, so that every piece carries the coil's current. The
// pieces of a voltage-driven solid coil share its voltage in series.
std::shared_ptr<mfem::Coefficient const> pieceVoltage(ExcitationCoilModel const& model, CoilSpecification const& coil,
                                                      bool imag)
{
    // A lambda, so that the group field is looked up only for the two excitations that split their
    // voltage by piece; the fallback below never touches it.
    auto groups = [&] { return MeshFieldManager::get<VarCoilGroup>(model.getMesh().getParMesh()).gf; };
    if (auto const* voltage = dynamic_cast<CoilExcitationVoltage const*>(&coil.getExcitation()))
        return voltage->getPieceVoltageCoefficient(imag, groups());
    auto const* current = dynamic_cast<CoilExcitationCurrent const*>(&coil.getExcitation());
    // An excitation of neither kind has no pieces to tell apart, and its one voltage applies to
    // the whole coil.
    if (!current) return coil.getExcitation().getExcitationVoltage(imag);
    return current->getPieceVoltageCoefficient(imag, groups());
}

// Sizes the density and zeroes it off the coil; true there, where nothing else is to be added.
bool zeroOffCoil(mfem::Vector& V, Marker const& marker, int attribute)
{
    V.SetSize(3);
    // On false, V has its size but unspecified contents, so the caller must overwrite it before
    // adding to it or scaling it.
    if (marker.contains(attribute)) return false;
    V = 0.0;
    return true;
}

} // namespace

// Starts from an empty volume marker and unites the regions of qualifying materials into it. The
// regions are collected once, so a material changed later is not noticed. The model pointers are
// not owned and must stay valid as long as this object.
EddyCurrentCells::EddyCurrentCells(ModelManager const& models) : conductors_(Where::Volume, std::vector<int>{})
{
    if (auto harmonic = models.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false))
    {
        harmonic_ = harmonic.get();
        for (auto const& material : harmonic->getMaterials())
            if (material->hasEddyCurrents()) conductors_ |= material->getMarker();
        // Leaves time_domain_ null, so that with both models present the magnetostatic start of
        // the time-domain one cannot influence the answers.
        return;
    }
    auto timeDomain = models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(false);
    // Both pointers stay null here and the marker empty, which makes inRun and computedIn false
    // for every attribute.
    if (!timeDomain || ExcitationCoilModel::isSteady()) return;
    time_domain_ = timeDomain.get();
    for (auto const& material : timeDomain->getMaterials())
        if (material->isConductive()) conductors_ |= material->getMarker();
}

bool EddyCurrentCells::inRun(int attribute) const
{
    if (harmonic_) return harmonic_->getFrequency() > 0.0 && conductors_.contains(attribute);
    return time_domain_ && conductors_.contains(attribute);
}

bool EddyCurrentCells::computedIn(int attribute) const
{
    // The magnetostatic test applies to the time-domain model alone; for a harmonic run this
    // equals inRun.
    return inRun(attribute) && !(time_domain_ && time_domain_->registersMagnetostaticForms());
}

using Source = CffCoilElectricCurrentDensity;

// The unit density is bound to the coil, so that in a cell shared by several coils it reads this
// coil's layer and not the first one's.
Source::CffEngineCurrent::CffEngineCurrent(ExcitationCoilModel const& model, CoilSpecification const& coil, bool imag)
    : VectorEngine(3), unit_(model, &coil), current_(coil.getExcitation().getExcitationCurrent(imag)), marker_(coil.getMarker())
{
}

void Source::CffEngineCurrent::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                        mfem::IntegrationPoint const& ip) const
{
    if (zeroOffCoil(V, marker_, T.Attribute)) return;
    unit_.evaluate(V, T, ip);
    V *= scalarAt(current_, T, ip);
}

Source::CffEngineVoltageUnit::CffEngineVoltageUnit(ExcitationCoilModel const& model, CoilSpecification const& coil,
                                                   bool generalized, bool imag)
    : VectorEngine(3), unit_voltage_current_(unitVoltageCurrent(model, coil, generalized)),
      voltage_(pieceVoltage(model, coil, imag)), marker_(coil.getMarker())
{
}

void Source::CffEngineVoltageUnit::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                            mfem::IntegrationPoint const& ip) const
{
    if (zeroOffCoil(V, marker_, T.Attribute)) return;
    vectorAt(unit_voltage_current_, V, T, ip);
    // The minus cancels the one inside the unit-voltage current. With s_e = 1, sigma grad(phi_u) =
    // 5 and U = 2, the unit current is -5 and the result +10.
    V *= -scalarAt(voltage_, T, ip);
}

// The model manager is queried right here, so the magnetic model and its materials must already be
// registered when this engine is built.
Source::CffGeneratorElectricCurrentDensity::CffGeneratorElectricCurrentDensity(ExcitationCoilModel const& model,
                                                                               CoilSpecification const& coil, bool imag)
    : VectorEngine(3), unit_(model, &coil), current_(coil.getExcitation().getExcitationCurrent(imag)),
      suppression_(MeshFieldManager::get<Common::VarEddyCurrentSuppression>(model.getMesh().getParMesh()).gf),
      eddy_(*Simulation::getInstance().getModelManager()), marker_(coil.getMarker())
{
}

void Source::CffGeneratorElectricCurrentDensity::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                          mfem::IntegrationPoint const& ip) const
{
    if (zeroOffCoil(V, marker_, T.Attribute)) return;
    // A NaN suppression value counts as suppressed: only an exact 0 computes eddy currents.
    // Where none are computed (a steady run, the magnetostatic start, frequency 0, a material
    // without them) nothing would carry the layer's current on: the cell carries it itself.
    if ((*suppression_)(T.ElementNo) == 0.0 && eddy_.computedIn(T.Attribute))
    {
        V = 0.0;
        return;
    }
    unit_.evaluate(V, T, ip);
    V *= scalarAt(current_, T, ip);
}

Source::CffEngineCurrentWithVoltageCompensation::CffEngineCurrentWithVoltageCompensation(ExcitationCoilModel const& model,
                                                                                         CoilSpecification const& coil,
                                                                                         bool imag, bool generalized)
    : VectorEngine(3), unit_voltage_current_(unitVoltageCurrent(model, coil, generalized)), unit_(model, &coil),
      voltage_(pieceVoltage(model, coil, imag)), current_(coil.getExcitation().getExcitationCurrent(imag)),
      marker_(coil.getMarker())
{
}

void Source::CffEngineCurrentWithVoltageCompensation::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                               mfem::IntegrationPoint const& ip) const
{
    if (zeroOffCoil(V, marker_, T.Attribute)) return;
    // A second vector is needed because both evaluations overwrite their output: computed into V
    // one after the other, the first term would be lost.
    FixedVector W;
    unit_.evaluate(W, T, ip);
    W *= scalarAt(current_, T, ip);
    vectorAt(unit_voltage_current_, V, T, ip);
    // Added with a plus, unlike the voltage-driven engine. With I = 10, Ju = 3, U = 2 and a
    // unit-voltage current of -4, the sum is 30 - 8 = 22.
    V *= scalarAt(voltage_, T, ip);
    V += W;
}

Source::CffEngine::CffEngine(ExcitationCoilModel const& model, CoilSpecification const& coil, bool imag)
    : VectorEngine(3)
{
    // The order of the tests matters. Stranded comes first, so a voltage-driven stranded coil
    // still takes the current formula; voltage comes before the drive method, which therefore
    // counts only for solid coils without a voltage excitation. Whatever remains gets the
    // compensated formula.
    if (dynamic_cast<CoilTypeStranded const*>(&coil.getType()))
        inner_ = std::make_shared<CffEngineCurrent>(model, coil, imag);
    else if (dynamic_cast<CoilExcitationVoltage const*>(&coil.getExcitation()))
        inner_ = std::make_shared<CffEngineVoltageUnit>(model, coil, false, imag);
    else if (auto const* solid = dynamic_cast<CoilTypeSolid const*>(&coil.getType());
             solid && solid->getDriveMethod() == CoilTypeSolid::DriveMethod::Source)
        inner_ = std::make_shared<CffGeneratorElectricCurrentDensity>(model, coil, imag);
    else
        inner_ = std::make_shared<CffEngineCurrentWithVoltageCompensation>(model, coil, imag, false);
}

void Source::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
{
    V.SetSize(3);
    inner_->Eval(V, T, ip);
}

CffCoilCombinedElectricCurrentDensity::CffEngine::CffEngine(ExcitationCoilModel const& model, bool imag)
    : VectorEngine(3)
{
    coil_of_.max_load_factor(1.0F);
    int index = 0;
    for (auto const& coil : model.getCoilSpecifications())
    {
        // try_emplace keeps an existing entry, so the earlier coil wins a shared attribute: coils
        // with {3, 4} and {4, 5} give 3 and 4 to index 0, and 5 to index 1.
        for (int a : coil->getMarker().getAssociatedAttributes()) coil_of_.try_emplace(a, index);
        // Built even for a coil whose attributes are all taken already, since the map's indices
        // are positions in this vector.
        engines_.push_back(std::make_shared<CffCoilElectricCurrentDensity::CffEngine>(model, *coil, imag));
        ++index;
    }
}

void CffCoilCombinedElectricCurrentDensity::CffEngine::evaluate(mfem::Vector& V, mfem::ElementTransformation& T,
                                                                mfem::IntegrationPoint const& ip) const
{
    // Sized before it is zeroed: a caller may hand in an empty vector.
    V.SetSize(3);
    auto const found = coil_of_.find(T.Attribute);
    if (found == coil_of_.end())
    {
        V = 0.0;
        return;
    }
    engines_[static_cast<std::size_t>(found->second)]->evaluate(V, T, ip);
}

// Each call builds a new engine from the present coil list; one handed out earlier does not pick
// up coils added afterwards.
CffEnginePtr<CffEngineValueType::Vector> CffCoilCombinedElectricCurrentDensity::getEngine() const
{
    return std::make_shared<CffEngine>(model_, imag_);
}

} // namespace vornel::Electromagnetics::ExcitationCoil
