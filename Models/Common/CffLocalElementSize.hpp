#pragma once
// A length per cell, constant over it, from the element Jacobian at the cell centre taken
// relative to the regular reference element: for stable explicit time steps and penalties.
// Not published by name; its users take the engine directly.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <cstdint>
#include <string_view>

enum class CellSizeMetric : std::uint8_t
{
    // The smallest singular value of the Jacobian.
    MinSingularValue = 0,
    // 1 / Σ 1/σᵢ over its singular values.
    ReciprocalSingularSum = 1,
};

class CffLocalElementSize : public vornel::CffScalarVariableTrait
{
  public:
    class CffEngine : public vornel::ScalarEngine<CffEngine>
    {
      public:
        explicit CffEngine(CellSizeMetric metric) : metric_(metric) {}
        // The size at the centre of T's element; leaves T's point at the centre.
        double centreSize(mfem::ElementTransformation& T) const;
        // centreSize whatever the point, with T's point set back to it afterwards.
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        CellSizeMetric metric_;
    };

    explicit CffLocalElementSize(CellSizeMetric metric) : metric_(metric) {}
    std::string_view getName() const override { return "Local Element Size"; }
    bool isInternalOnly() const override { return true; }
    vornel::FieldSupport getFieldSupport() const override { return vornel::FieldSupport::PerCell; }
    vornel::CffEnginePtr<vornel::CffEngineValueType::Scalar> getEngine() const override;

  private:
    CellSizeMetric metric_;
};
