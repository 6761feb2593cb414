#pragma once
// The unit normal of the boundary element at the evaluation point, in the direction the
// element's own vertex order gives it.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

namespace vornel {

class CffBoundaryNormal : public CffVectorVariableTrait
{
  public:
    class CffEngine;

    ~CffBoundaryNormal() override;

    std::string_view getName() const override;
    bool isInternalOnly() const override;
    Dimension getDimension() const override;
    CffEnginePtr<CffEngineValueType::Vector> getEngine() const override;
};

class CffBoundaryNormal::CffEngine : public VectorEngine<CffBoundaryNormal::CffEngine>
{
  public:
    CffEngine();
    // Reads the transformation at the point its caller has set on it; defined for
    // boundary-element and face transformations only.
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;
};

} // namespace vornel
