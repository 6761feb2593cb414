#pragma once
// The coil model's fields as coefficient functions: the per-cell coil data, the coil
// potentials and hat function, the unit current density Ju (the current density of one
// ampere of terminal current, in ampere-turns) and the engines it is built from, the coil
// direction, and the two products of Ju with the time-domain vector potential. Engines read
// the model's fields live, so later pre-solves are seen without rebuilding them.
#include "Base/Methods/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMagnetic {
class TimeDomainMagneticModel;
}
namespace vornel::Electromagnetics::TimeHarmonicMagnetic {
class TimeHarmonicMagneticModel;
}

namespace vornel::Electromagnetics::ExcitationCoil {

class ExcitationCoilModel;

// The conductivity tensor of the magnetic model's material that owns the element.
class CoilMaterialConductivity : public CffMaterialEngine<CffEngineValueType::Matrix>
{
  public:
    explicit CoilMaterialConductivity(TimeDomainMagnetic::TimeDomainMagneticModel const& model);
    explicit CoilMaterialConductivity(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model);
    // The time-harmonic model's when there is one, else the first time-domain model's.
    static std::shared_ptr<CoilMaterialConductivity> ofMagneticModel();
};

// The shape of every function class here: a reference to the model and a fresh engine per call.
template <typename Base>
class CoilFunction : public Base
{
  public:
    explicit CoilFunction(ExcitationCoilModel const& model) : model_(model) {}

  protected:
    ExcitationCoilModel const& model_;
};

// A per-cell mesh field read on the element's cell.
template <typename Field>
class CffPerCellEngine : public ScalarEngine<CffPerCellEngine<Field>>
{
  public:
    explicit CffPerCellEngine(ExcitationCoilModel const& model);
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const&) const
    {
        return valueOnCell(field_, T);
    }

  private:
    Field field_;
};

class CffCoilConductivity : public CoilFunction<CffScalarVariableTrait>
{
  public:
    using CffEngine = CffPerCellEngine<VarCoilConductivity>;
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Coil Conductivity"; }
    bool isInternalOnly() const override { return true; }
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffCoilCrossSection : public CoilFunction<CffScalarVariableTrait>
{
  public:
    using CffEngine = CffPerCellEngine<VarCoilCrossSection>;
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Coil Cross Section"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffCoilGroup : public CoilFunction<CffScalarVariableTrait>
{
  public:
    // NaN outside every coil.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        VarCoilGroup field_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Coil Group"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffCoilIndex : public CoilFunction<CffScalarVariableTrait>
{
  public:
    // The position of the first coil whose marker holds the element's attribute; NaN for none.
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::unordered_map<int, int> index_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Coil Index"; }
    FieldSupport getFieldSupport() const override { return FieldSupport::PerCell; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CoilSpecification;

// One of the model's continuous coil fields as a cell reads it: in the layer of the coil the
// reader is bound to, else in the layer of the first coil that holds the cell; outside every
// coil (or on a face) the sum of all layers, the field as a whole. The layer is looked up at
// each evaluation, so that a reader built before the pre-solves follows them.
class CoilFieldReader
{
  public:
    enum class Field : std::uint8_t
    {
        Potential,
        Hat,
        UnitSource,
        CrossSection,
        Generalized,
    };
    // `coil`, when given, one of the model's coils.
    CoilFieldReader(ExcitationCoilModel const& model, Field field, CoilSpecification const* coil = nullptr);
    double value(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    // At the point set on T.
    void gradient(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    // The layer T's cell reads, -1 for the sum of all.
    int layerAt(mfem::ElementTransformation const& T) const;
    mfem::ParGridFunction const& values(int layer) const;

  private:
    ExcitationCoilModel const& model_;
    Field field_;
    // The coil's position in the model's list, -1 when unbound.
    int coil_ = -1;
};

// The gradient of one of the model's coil fields; bound to a coil, of that coil's own.
template <CoilFieldReader::Field Of>
class CoilFieldGradientEngine : public VectorEngine<CoilFieldGradientEngine<Of>>
{
  public:
    explicit CoilFieldGradientEngine(ExcitationCoilModel const& model, CoilSpecification const* coil = nullptr)
        : VectorEngine<CoilFieldGradientEngine<Of>>(3), field_(model, Of, coil)
    {
    }
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        field_.gradient(V, T, ip);
    }

  private:
    CoilFieldReader field_;
};

// grad(phi) of the model's coil potential.
class CffCoilPotentialGradient
{
  public:
    using CffEngine = CoilFieldGradientEngine<CoilFieldReader::Field::Potential>;
};

// grad(h) of the model's closed-coil hat function.
class CffCoilHatGradient
{
  public:
    using CffEngine = CoilFieldGradientEngine<CoilFieldReader::Field::Hat>;
};

// -sigma_e grad(phi) of the coil potential with the cell's coil conductivity; bound to a coil,
// of that coil's own potential.
class CffCoilPotentialFlux
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model, CoilSpecification const* coil = nullptr);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffCoilPotentialGradient::CffEngine gradient_;
        VarCoilConductivity conductivity_;
    };
};

// c_e grad(h): the hat function's gradient on the cut layer of closed coils, zero elsewhere.
class CffCoilHatOneSidedFunction : public CoilFunction<CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model, CoilSpecification const* coil = nullptr);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffCoilHatGradient::CffEngine gradient_;
        VarClosedCoilCutMarker cut_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "One Sided Hat Function"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;
};

// Ju = s_e N_e (c_e grad(h) - sigma_e grad(phi)); bound to a coil, of that coil's own fields.
class CffCoilUnitCurrentDensity : public CoilFunction<CffVectorVariableTrait>
{
  public:
    class CffEngine : public VectorEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model, CoilSpecification const* coil = nullptr);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        // The degree of the coil potential's gradient.
        int coefficientOrder() const override { return order_; }

      private:
        CffCoilPotentialFlux::CffEngine flux_;
        CffCoilHatOneSidedFunction::CffEngine hat_;
        VarCoilNumberOfTurns turns_;
        VarCoilDirectionSign sign_;
        int order_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "CoilUnitElectricCurrentDensity"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;
};

class CffCoilDirection : public CoilFunction<CffVectorVariableTrait>
{
  public:
    // Ju / |Ju| (Ju itself where it vanishes); all NaN outside every coil.
    class CffEngine : public VectorEngine<CffEngine>
    {
      public:
        explicit CffEngine(ExcitationCoilModel const& model);
        void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CffCoilUnitCurrentDensity::CffEngine unit_;
        VarCoilGroup group_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Coil Direction"; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;
};

// The value of one of the model's scalar potentials.
class CffCoilGridFunctionEngine : public ScalarEngine<CffCoilGridFunctionEngine>
{
  public:
    CffCoilGridFunctionEngine(ExcitationCoilModel const& model, CoilFieldReader::Field field) : reader_(model, field) {}
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        return reader_.value(T, ip);
    }

  private:
    CoilFieldReader reader_;
};

class CffCoilPotential : public CoilFunction<CffScalarVariableTrait>
{
  public:
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "CoilPotential"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffCoilHatFunction : public CoilFunction<CffScalarVariableTrait>
{
  public:
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "CoilHatFunction"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffCoilUnitPotentialElectricPotential : public CoilFunction<CffScalarVariableTrait>
{
  public:
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "CoilUnitPotentialElectricPotential"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

class CffGeneralizedSourcePotential : public CoilFunction<CffScalarVariableTrait>
{
  public:
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Generalized Source Potential"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

// -s_e sigma grad(phi) or, without a sign field, sigma grad(phi): the current of a prescribed
// scalar potential.
class CffPotentialCurrentEngine : public VectorEngine<CffPotentialCurrentEngine>
{
  public:
    CffPotentialCurrentEngine(CoilFieldReader potential, std::shared_ptr<CoilMaterialConductivity> sigma,
                              std::optional<VarCoilDirectionSign> sign);
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
    // The current and grad(phi) it is made of, from one evaluation of the gradient: the
    // integrands that take both (a conductance) need not evaluate it again.
    void evaluate(mfem::Vector& V, mfem::Vector& gradient, mfem::ElementTransformation& T,
                  mfem::IntegrationPoint const& ip) const;

  private:
    // Turns grad(phi) in V into the current, in place.
    void currentOf(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

    CoilFieldReader potential_;
    std::shared_ptr<CoilMaterialConductivity> sigma_;
    std::optional<VarCoilDirectionSign> sign_;
};

// -s_e sigma grad(phi_u): the conduction current of a unit terminal voltage.
class CffCoilUnitPotentialElectricCurrent : public CoilFunction<CffVectorVariableTrait>
{
  public:
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "CoilUnitPotentialElectricCurrent"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override { return makeEngine(); }
    // The engine with its gradient-sharing evaluation in reach; bound to a coil, of that
    // coil's own unit potential.
    std::shared_ptr<CffPotentialCurrentEngine> makeEngine(CoilSpecification const* coil = nullptr) const;
};

// sigma grad(phi_g).
class CffGeneralizedSourcePotentialCurrent : public CoilFunction<CffVectorVariableTrait>
{
  public:
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "GeneralizedSourcePotentialCurrent"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;
};

// A(x) . Ju of the first time-domain magnetic model.
class CffMagneticFluxLinkage : public CoilFunction<CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        CffEngine(TimeDomainMagnetic::TimeDomainMagneticModel const& magnetic, ExcitationCoilModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

      private:
        mutable FastVectorGridFunctionCoefficient potential_;
        int potential_order_;
        CffCoilUnitCurrentDensity::CffEngine unit_;
    };
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "MagneticFluxLinkage"; }
    bool isInternalOnly() const override { return true; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

// dA/dt . Ju, with dA/dt = (A - A_old) / dt of the unsteady runner's present step (0 without
// one): the time-domain model's own rate engine, which reads the step when it is evaluated.
class CffCoilElectromotiveForce : public CoilFunction<CffScalarVariableTrait>
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>, public CoefficientOrderTrait
    {
      public:
        CffEngine(TimeDomainMagnetic::TimeDomainMagneticModel const& magnetic, ExcitationCoilModel const& model);
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
        int coefficientOrder() const override;

      private:
        std::shared_ptr<mfem::VectorCoefficient> rate_;
        int rate_order_;
        CffCoilUnitCurrentDensity::CffEngine unit_;
    };
    // The halves of j omega A . Ju of a time-harmonic run, -omega A_im . Ju and +omega A_re . Ju;
    // defined beside the back-EMF report that integrates them.
    class CffEngineReal;
    class CffEngineImag;
    using CoilFunction::CoilFunction;
    std::string_view getName() const override { return "Coil Electromotive Force"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
