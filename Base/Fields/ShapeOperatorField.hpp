#pragma once
// The shape operator (Weingarten map) S = P (grad grad phi) P / |grad phi| of the level sets
// of a potential phi, P the projector onto the tangent plane, from the continuous gradient
// of phi. It is differentiated once, at construction, and stored as a continuous 9-component
// field (row-major), so that run-time evaluations only interpolate. With phi increasing
// outwards a convex level set has positive curvatures (a sphere of radius R: 1/R twice).
#include "Core/Types/FixedVector.hpp"

#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class FeSpaceHOne;

class ShapeOperatorField
{
  public:
    // `gradient` is a 3-component H1 field of grad phi; it is read here only.
    explicit ShapeOperatorField(mfem::ParGridFunction const& gradient);
    ~ShapeOperatorField();
    ShapeOperatorField(ShapeOperatorField const&) = delete;
    ShapeOperatorField& operator=(ShapeOperatorField const&) = delete;

    std::shared_ptr<mfem::VectorCoefficient> getCoefficient() const;
    mfem::ParGridFunction const& getField() const { return *field_; }

  private:
    std::unique_ptr<FeSpaceHOne> space_;
    std::unique_ptr<mfem::ParGridFunction> field_;
};

// Principal curvatures (kappa1 >= kappa2) and their directions of a shape operator at a
// point with unit normal `normal`.
struct PrincipalFrame
{
    FixedVector normal;
    double kappa1 = 0.0;
    double kappa2 = 0.0;
    FixedVector direction1;
    FixedVector direction2;
};

void decompose_shape_operator(FixedVector const& n, mfem::DenseMatrix const& S, PrincipalFrame& frame);

} // namespace vornel
