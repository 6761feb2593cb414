#pragma once
// What the electrostatics tests share.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Models/Electromagnetics/Electrostatics/ElectrostaticMaterial.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vornel::test {

// A closed-form scalar of position, under the name messages show for it.
template <double (*Function)(mfem::Vector const&)>
class PositionScalar : public CffScalarVariableTrait
{
  public:
    explicit PositionScalar(std::string name) : name_(std::move(name)) {}

    class Engine : public ScalarEngine<Engine>
    {
      public:
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double values[3];
            mfem::Vector x(values, 3);
            T.Transform(ip, x);
            return Function(x);
        }
    };
    std::string_view getName() const override { return name_; }
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<Engine>(); }

  private:
    std::string name_;
};

inline double squareRootPermittivity(mfem::Vector const& x)
{
    return Electromagnetics::Electrostatics::vacuumPermittivity * std::sqrt(0.0075 - x(0));
}

// ε0 √(7.5 mm − x) / √(1 m): not a number beyond 7.5 mm, where the Krylov method stops at once
// on a residual that compares as small.
class SquareRootPermittivity : public PositionScalar<squareRootPermittivity>
{
  public:
    SquareRootPermittivity() : PositionScalar("square root") {}
};

} // namespace vornel::test
