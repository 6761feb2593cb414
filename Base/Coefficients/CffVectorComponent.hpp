/*
 * Separates a function that can be saved and loaded from the engine that is evaluated at points.
 * The function shares ownership of three scalar functions, the engine shares ownership of their
 * engines, and getEngine() leads from one to the other. An engine keeps the components it was
 * built with, even if the function is loaded again.
 */
#pragma once
// A vector function made of three scalar input functions, one per Cartesian component.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>

namespace vornel {

class CffVectorComponent : public CffVectorVariableInputTrait
{
  public:
    VORNEL_CLASS_KEY("CffVectorComponent")

    class CffEngine;

    CffVectorComponent(std::shared_ptr<CffScalarVariableInputTrait> const& x,
                       std::shared_ptr<CffScalarVariableInputTrait> const& y,
                       std::shared_ptr<CffScalarVariableInputTrait> const& z);
    explicit CffVectorComponent(Properties const& properties);
    ~CffVectorComponent() override;

    std::string_view getName() const override;
    // Fails when a component is missing (a record restored with a null component).
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

  private:
    std::shared_ptr<CffScalarVariableInputTrait> x_;
    std::shared_ptr<CffScalarVariableInputTrait> y_;
    std::shared_ptr<CffScalarVariableInputTrait> z_;
};

// A newly constructed engine has three null pointers, and evaluate() must not run until they are
// set. They are private, and getEngine(), admitted by the friend declaration, fills them before
// handing the engine out.
class CffVectorComponent::CffEngine : public VectorEngine<CffVectorComponent::CffEngine>
{
  public:
    CffEngine();
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

  private:
    friend class CffVectorComponent;
    std::shared_ptr<mfem::Coefficient const> x_;
    std::shared_ptr<mfem::Coefficient const> y_;
    std::shared_ptr<mfem::Coefficient const> z_;
};

} // namespace vornel
