#pragma once
// Coefficient functions that describe the mesh itself: the position of a point and
// per-cell quantities. Every coefficient-function manager registers them.
#include "Core/Coefficients/CffVariableTrait.hpp"

#include "Core/MFEM/Forward.hpp"

namespace vornel {

// Largest deviation of a curved element from its straight-sided interpolation, relative to
// the element size; 0 for straight-sided elements.
double elementCurvature(mfem::Mesh const& mesh, int element);

#define VORNEL_DECLARE_BUILTIN_CFF(Class, Kind)                                                    \
    class Class : public Cff##Kind##VariableTrait                                                  \
    {                                                                                              \
      public:                                                                                      \
        class CffEngine;                                                                           \
        std::string_view getName() const override;                                                 \
        Dimension getDimension() const override;                                                   \
        FieldSupport getFieldSupport() const override;                                             \
        bool isInternalOnly() const override;                                                      \
        CffEnginePtr<CffEngineValueType::Kind> getEngine() const override;                         \
    };

VORNEL_DECLARE_BUILTIN_CFF(CffPosition, Vector)
VORNEL_DECLARE_BUILTIN_CFF(CffCellAttribute, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffCellVolume, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffCellAspectRatio, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffElementCurvature, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffElementOrder, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffElementType, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffLocalCellIndex, Scalar)
VORNEL_DECLARE_BUILTIN_CFF(CffGlobalCellIndex, Scalar)

#undef VORNEL_DECLARE_BUILTIN_CFF

} // namespace vornel
