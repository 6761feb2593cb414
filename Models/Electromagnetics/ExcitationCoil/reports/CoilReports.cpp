#include "Models/Electromagnetics/ExcitationCoil/reports/CoilReports.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOhmicHeating.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilIntegration.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilLinkage.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

#include <format>
#include <stdexcept>

namespace vornel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;
using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

class CffCoilElectromotiveForce::CffEngineReal : public CffUnitCurrentLinkage
{
  public:
    CffEngineReal(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel const& model)
        : CffUnitCurrentLinkage(magnetic.getMagneticVectorPotential().getGridFunction().imag(), model,
                                -6.283185307179586 * magnetic.getFrequency())
    {
    }
};

class CffCoilElectromotiveForce::CffEngineImag : public CffUnitCurrentLinkage
{
  public:
    CffEngineImag(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel const& model)
        : CffUnitCurrentLinkage(magnetic.getMagneticVectorPotential().getGridFunction().real(), model,
                                6.283185307179586 * magnetic.getFrequency())
    {
    }
};

namespace {

ModelManager const& models() { return *Simulation::getInstance().getModelManager(); }

std::shared_ptr<ExcitationCoilModel> coilModel(char const* notFound)
{
    auto model = models().has<ExcitationCoilModel>(false);
    if (!model) throw std::runtime_error(notFound);
    return model;
}

std::string invalidIndex(int index, std::size_t coils)
{
    return std::format("Invalid coil index: {} for {} coils.", index, coils);
}

CoilSpecification const& coilAt(ExcitationCoilModel const& model, int index)
{
    auto const& coils = model.getCoilSpecifications();
    if (index < 0 || static_cast<std::size_t>(index) >= coils.size())
        throw std::runtime_error(invalidIndex(index, coils.size()));
    return *coils[static_cast<std::size_t>(index)];
}

// The terminal reports raise the configuration error.
CoilSpecification const& terminalCoilAt(ExcitationCoilModel const& model, int index)
{
    auto const& coils = model.getCoilSpecifications();
    if (index < 0 || static_cast<std::size_t>(index) >= coils.size())
        throw ApplicationException(invalidIndex(index, coils.size()));
    return *coils[static_cast<std::size_t>(index)];
}

// The parts of a terminal voltage; a real one meets a complex one in a time-harmonic run of
// a coil driven by a real current.
Value sum(Value const& a, Value const& b)
{
    auto complex = [](Value const& v) {
        return v.getType() == ValueType::Scalar ? Value(std::complex<double>(v.Scalar(), 0.0)) : v;
    };
    if (a.getType() == ValueType::Complex || b.getType() == ValueType::Complex) return complex(a) + complex(b);
    return a + b;
}

mfem::ParMesh& coilMesh(ExcitationCoilModel const& model) { return *model.getMesh().getParMesh(); }

// |Ju|^2 / (mean diagonal conductivity x fill ratio): the DC loss density of one ampere. Its
// two engines differ only in the model whose materials give the conductivity.
class CffSpecificDCResistance
{
    // What both engines evaluate, from the conductivity they were given.
    class Density
    {
      public:
        template <typename Magnetic>
        Density(Magnetic const& magnetic, ExcitationCoilModel const& model)
            : conductivity_(magnetic), unit_(model), fill_(model)
        {
        }

        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            FixedMatrix s;
            conductivity_.evaluate(s, T, ip);
            double sigma = (s(0, 0) + s(1, 1) + s(2, 2)) * (1.0 / 3.0);
            // A comparison, not std::max: a NaN conductivity must show in the result.
            if (sigma < 1e-14) sigma = 1e-14;
            double const f = fill_.evaluate(T, ip);
            FixedVector j;
            unit_.evaluate(j, T, ip);
            return (1.0 / (sigma * f)) * (j * j);
        }

      private:
        CoilMaterialConductivity conductivity_;
        CffCoilUnitCurrentDensity::CffEngine unit_;
        CffStrandedCoilFillRatio::CffEngine fill_;
    };

  public:
    // The time-domain model's materials.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(TimeDomainMagneticModel const& magnetic, ExcitationCoilModel const& model) : density_(magnetic, model)
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return density_.evaluate(T, ip);
        }

      private:
        Density density_;
    };

    // The time-harmonic model's materials.
    class CffEngineHarmonic : public ScalarEngine<CffEngineHarmonic>
    {
      public:
        CffEngineHarmonic(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel const& model)
            : density_(magnetic, model)
        {
        }
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            return density_.evaluate(T, ip);
        }

      private:
        Density density_;
    };
};

// g . J of two vector engines, for the integrated current.
template <typename Gradient, typename Current>
class CffDotProduct : public ScalarEngine<CffDotProduct<Gradient, Current>>
{
  public:
    CffDotProduct(std::unique_ptr<Gradient> g, std::unique_ptr<Current> J) : g_(std::move(g)), J_(std::move(J)) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        mfem::Vector g(3), J(3);
        g_->Eval(g, T, ip);
        J_->Eval(J, T, ip);
        return g * J;
    }

  private:
    std::unique_ptr<Gradient> g_;
    std::unique_ptr<Current> J_;
};

struct ResistanceSite;
struct ResistanceHarmonicSite;
struct ElectromotiveForceRealSite;
struct ElectromotiveForceImagSite;
struct ElectromotiveForceSite;
struct FluxLinkageSite;

// The back electromotive force of a coil of an initialised-or-not model.
Value backElectromotiveForce(ExcitationCoilModel const& model, CoilSpecification const& coil)
{
    auto& mesh = coilMesh(model);
    auto const& marker = coil.getMarker();
    if (ExcitationCoilModel::isHarmonic())
    {
        auto magnetic = models().has<TimeHarmonicMagneticModel>(true);
        auto part = [&]<typename Site, typename Engine>() {
            return globalIntegral("BackElectromotiveForceReport", [&] {
                return integrateOverMarker<Site>(mesh, marker,
                                                 [&] { return std::make_unique<Engine>(*magnetic, model); });
            });
        };
        double const real =
            part.template operator()<ElectromotiveForceRealSite, CffCoilElectromotiveForce::CffEngineReal>();
        double const imag =
            part.template operator()<ElectromotiveForceImagSite, CffCoilElectromotiveForce::CffEngineImag>();
        return Value::NewComplex(real, imag);
    }
    auto magnetic = models().has<TimeDomainMagneticModel>(true);
    return Value(globalIntegral("BackElectromotiveForceReport", [&] {
        return integrateOverMarker<ElectromotiveForceSite>(
            mesh, marker, [&] { return std::make_unique<CffCoilElectromotiveForce::CffEngine>(*magnetic, model); });
    }));
}

// This process's part of the current through a solid coil: one running sum over the coil's
// cells in order, each with the rule of three times its element order.
template <typename Make>
double currentIntegral(mfem::ParFiniteElementSpace const& space, Marker const& marker, Make&& make)
{
    auto& mesh = *space.GetParMesh();
    auto const engine = make();
    mfem::IsoparametricTransformation T;
    double s = 0.0;
    for (int e : MeshIteratorCell(mesh, marker))
    {
        mesh.GetElementTransformation(e, &T);
        int const p = space.GetElementOrder(e);
        auto const& rule = mfem::IntRules.Get(mesh.GetElementBaseGeometry(e), p + 2 * p);
        for (int k = 0; k < rule.GetNPoints(); ++k)
        {
            auto const& ip = rule.IntPoint(k);
            T.SetIntPoint(&ip);
            s += (ip.weight * T.Weight()) * engine->Eval(T, ip);
        }
    }
    return s;
}

// The coil current: what the excitation holds, or for a solid coil driven by its voltage
// what flows through it.
Value coilCurrent(ExcitationCoilModel const& model, CoilSpecification const& coil)
{
    auto const& excitation = coil.getExcitation();
    bool const solid = dynamic_cast<CoilTypeSolid const*>(&coil.getType()) != nullptr;
    if (!solid || dynamic_cast<CoilExcitationCurrent const*>(&excitation)) return excitation.getCurrent();
    // Pieces in series carry the one current that their circuit, or at DC their resistances,
    // gave the excitation.
    if (coil.getGroupIds().size() >= 2) return excitation.getCurrent();

    // A solid coil driven by its voltage: the current through it, as minus the integral of
    // the current density against the gradient of its generalized source potential.
    auto const& marker = coil.getMarker();
    auto const* potential = &model.getFieldsOf(coil).generalized->getGridFunction();
    if (ExcitationCoilModel::isHarmonic())
    {
        auto magnetic = models().has<TimeHarmonicMagneticModel>(true);
        auto const& space = magnetic->getFeSpace();
        using Current = TimeHarmonicMagnetic::CffElectricCurrentDensity::CffEngine;
        auto part = [&](bool imaginary) {
            return globalIntegral("ExcitationCoilCurrentReport", [&] {
                return currentIntegral(
                    space, marker,
                    [&] {
                        // The phasor's halves are views of the engine: it goes with them.
                        struct Half : mfem::VectorCoefficient
                        {
                            Half(bool imaginary, TimeHarmonicMagneticModel const& m)
                                : mfem::VectorCoefficient(3), engine(m), imaginary(imaginary)
                            {
                            }
                            void Eval(mfem::Vector& V, mfem::ElementTransformation& T,
                                      mfem::IntegrationPoint const& ip) override
                            {
                                auto& half = const_cast<mfem::VectorCoefficient&>(imaginary ? engine.imag()
                                                                                            : engine.real());
                                half.Eval(V, T, ip);
                            }
                            Current engine;
                            bool imaginary;
                        };
                        return std::make_unique<CffDotProduct<FastGradientGridFunctionCoefficient, Half>>(
                            std::make_unique<FastGradientGridFunctionCoefficient>(potential),
                            std::make_unique<Half>(imaginary, *magnetic));
                    });
            });
        };
        double const x = part(false);
        double const y = part(true);
        return Value::NewComplex(-x, -y);
    }
    auto magnetic = models().has<TimeDomainMagneticModel>(true);
    auto const& space = magnetic->getFeSpace();
    using Current = TimeDomainMagnetic::CffElectricCurrentDensity::CffEngine;
    // The potential falls along the current: the same sign as the phasor's above.
    return Value(-globalIntegral("ExcitationCoilCurrentReport", [&] {
        return currentIntegral(space, marker, [&] {
            return std::make_unique<CffDotProduct<FastGradientGridFunctionCoefficient, Current>>(
                std::make_unique<FastGradientGridFunctionCoefficient>(potential), std::make_unique<Current>(*magnetic));
        });
    }));
}

} // namespace

CoilReport::CoilReport(std::string_view className, std::string name, int coilIndex)
    : name_(std::move(name)), coil_index_(coilIndex)
{
    Admission(Admits, std::format("{} '{}'", shortName(className), name_)).whole("coil_index", coilIndex);
}

void CoilReport::requireSolution() const
{
    models().requireInitializationSucceeded(std::format("{} '{}'", getClassName(), getName()));
}

CoilReport::CoilReport(Properties const& properties) : SerializableObject(properties)
{
    properties.load(coil_index_, "CoilIndex");
    properties.load(name_, "Name");
}

void CoilReport::save(Properties& properties) const
{
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("CoilIndex", coil_index_);
}

ExcitationCoilCurrentReport::ExcitationCoilCurrentReport(std::string name, int coilIndex)
    : CoilReport(ClassKey, std::move(name), coilIndex)
{
}

ExcitationCoilCurrentReport::ExcitationCoilCurrentReport(Properties const& properties) : CoilReport(properties) {}

Value ExcitationCoilCurrentReport::evaluate() const
{
    auto model = models().has<ExcitationCoilModel>(true);
    auto const& coil = terminalCoilAt(*model, getCoilIndex());
    // A prescribed current is known whatever became of the run.
    if (!dynamic_cast<CoilExcitationCurrent const*>(&coil.getExcitation())) requireSolution();
    return coilCurrent(*model, coil);
}

ExcitationCoilVoltageReport::ExcitationCoilVoltageReport(std::string name, int coilIndex, Contribution contribution)
    : CoilReport(ClassKey, std::move(name), coilIndex), contribution_(contribution)
{
}

ExcitationCoilVoltageReport::ExcitationCoilVoltageReport(Properties const& properties) : CoilReport(properties)
{
    properties.load(contribution_, "Contribution");
}

void ExcitationCoilVoltageReport::save(Properties& properties) const
{
    CoilReport::save(properties);
    properties.save("Contribution", contribution_);
}

Value ExcitationCoilVoltageReport::evaluate() const
{
    auto model = models().has<ExcitationCoilModel>(true);
    auto const& coil = terminalCoilAt(*model, getCoilIndex());
    auto const& excitation = coil.getExcitation();
    bool const currentDriven = dynamic_cast<CoilExcitationCurrent const*>(&excitation) != nullptr;
    // A prescribed voltage is known whatever became of the run.
    if (!currentDriven && contribution_ == Contribution::Total) return excitation.getVoltage();
    requireSolution();

    // A solid coil driven by its voltage stores no current: the one that flows is integrated.
    // A voltage-driven stranded coil always has its circuit, which drops across the
    // excitation's series resistance what it does not induce: that is its ohmic part, the
    // winding's own resistance being no part of that circuit.
    auto ohmic = [&] {
        if (!currentDriven && dynamic_cast<CoilTypeStranded const*>(&coil.getType()))
            return excitation.getCurrent() * excitation.getResistance();
        return coilCurrent(*model, coil) * ResistanceReport::calculateResistance(getCoilIndex()).Scalar();
    };
    if (contribution_ == Contribution::Ohmic) return ohmic();
    Value induced;
    if (!currentDriven)
        induced = sum(excitation.getVoltage(), ohmic() * -1.0);
    else if (ExcitationCoilModel::isHarmonic() || !ExcitationCoilModel::isSteady())
        // What the field induces in the coil, its back electromotive force. The voltage the
        // circuit of a solid coil writes back is the one that compensates the net eddy
        // current of its conductor, not the induced voltage of a coil of several pieces.
        induced = backElectromotiveForce(*model, coil);
    else
        induced = excitation.getVoltage() * -1.0;
    if (contribution_ == Contribution::Induced) return induced;
    return sum(induced, ohmic());
}

ResistanceReport::ResistanceReport(std::string const& name, int coilIndex) : CoilReport(ClassKey, name, coilIndex) {}

ResistanceReport::ResistanceReport(Properties const& properties) : CoilReport(properties) {}

Value ResistanceReport::calculateResistance(int coilIndex)
{
    auto model = coilModel("ExcitationCoilModel not found in ModelManager.");
    if (!model->isInitialized())
        throw std::runtime_error("ExcitationCoilModel is not initialized.");
    auto const& coil = coilAt(*model, coilIndex);
    auto& mesh = coilMesh(*model);
    auto const& marker = coil.getMarker();
    if (ExcitationCoilModel::isHarmonic())
    {
        auto magnetic = models().has<TimeHarmonicMagneticModel>(true);
        return Value(globalIntegral("ResistanceReport", [&] {
            return integrateOverMarker<ResistanceHarmonicSite>(
                mesh, marker,
                [&] { return std::make_unique<CffSpecificDCResistance::CffEngineHarmonic>(*magnetic, *model); },
                2 * magnetic->getOrder());
        }));
    }
    auto magnetic = models().has<TimeDomainMagneticModel>(true);
    return Value(globalIntegral("ResistanceReport", [&] {
        return integrateOverMarker<ResistanceSite>(
            mesh, marker, [&] { return std::make_unique<CffSpecificDCResistance::CffEngine>(*magnetic, *model); },
            2 * magnetic->getOrder());
    }));
}

BackElectromotiveForceReport::BackElectromotiveForceReport(std::string const& name, int coilIndex)
    : CoilReport(ClassKey, name, coilIndex)
{
}

BackElectromotiveForceReport::BackElectromotiveForceReport(Properties const& properties) : CoilReport(properties) {}

Value BackElectromotiveForceReport::calculateBackElectromotiveForce(int coilIndex)
{
    auto model = coilModel("ExcitationCoilModel not found.");
    return backElectromotiveForce(*model, coilAt(*model, coilIndex));
}

MagneticFluxLinkageReport::MagneticFluxLinkageReport(std::string name, int const& coilIndex)
    : CoilReport(ClassKey, std::move(name), coilIndex)
{
}

MagneticFluxLinkageReport::MagneticFluxLinkageReport(Properties const& properties) : CoilReport(properties) {}

Value MagneticFluxLinkageReport::evaluate() const
{
    requireSolution();
    auto model = coilModel("ExcitationCoilModel not found.");
    auto const& coil = coilAt(*model, getCoilIndex());
    auto magnetic = models().has<TimeDomainMagneticModel>(true);
    return Value(globalIntegral("MagneticFluxLinkageReport", [&] {
        return integrateOverMarker<FluxLinkageSite>(coilMesh(*model), coil.getMarker(), [&] {
            return std::make_unique<CffMagneticFluxLinkage::CffEngine>(*magnetic, *model);
        });
    }));
}

} // namespace vornel::Electromagnetics::ExcitationCoil

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::ExcitationCoilCurrentReport)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::ExcitationCoilVoltageReport)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::ResistanceReport)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::BackElectromotiveForceReport)
VORNEL_REGISTER_CLASS(vornel::Electromagnetics::ExcitationCoil::MagneticFluxLinkageReport)
