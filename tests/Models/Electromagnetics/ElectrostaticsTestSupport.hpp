#pragma once
// What the electrostatics tests share.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <string_view>

namespace vornel::test {

// ε0 √(7.5 mm − x) / √(1 m): not a number beyond 7.5 mm, where the Krylov method stops at once
// on a residual that compares as small.
class SquareRootPermittivity : public CffScalarVariableTrait
{
  public:
    class Engine : public ScalarEngine<Engine>
    {
      public:
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double values[3];
            mfem::Vector x(values, 3);
            T.Transform(ip, x);
            return Electromagnetics::Electrostatics::vacuumPermittivity * std::sqrt(0.0075 - x(0));
        }
    };
    std::string_view getName() const override { return "square root"; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(); }
};

} // namespace vornel::test
