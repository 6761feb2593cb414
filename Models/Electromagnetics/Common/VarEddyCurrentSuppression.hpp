#pragma once
// Per element: 0 eddy currents computed, 1 suppressed (the materials drop sigma there),
// 2 the current density is not defined there. The magnetic models create it with every
// value 0; coils and core losses write it.
#include "Core/Mesh/MeshField.hpp"

namespace vornel::Electromagnetics::Common {

class VarEddyCurrentSuppression : public MeshField
{
  public:
    std::string_view getName() const override { return "VarEddyCurrentSuppression"; }
};

} // namespace vornel::Electromagnetics::Common
