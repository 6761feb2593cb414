#pragma once
// The per-cell coil data kept by the process-wide mesh-field store, and the coil model's
// own potentials, each a type of its own so that no two can be mixed up.
#include "Core/Mesh/MeshField.hpp"
#include "Core/Weakforms/GfVariable.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

// The bundle cross-section area through the cell.
class VarCoilCrossSection : public MeshField
{
  public:
    std::string_view getName() const override { return "VarCoilCrossSection"; }
};

// 1 on the cut layer that carries a closed coil's circulation, else 0.
class VarClosedCoilCutMarker : public MeshField
{
  public:
    std::string_view getName() const override { return "VarClosedCoilCutMarker"; }
};

// The artificial conductivity of a coil cell: 1, or equilibrated into [1e-6, 1] on stranded coils.
class VarCoilConductivity : public MeshField
{
  public:
    std::string_view getName() const override { return "CoilConductivity"; }
};

// The connected piece of its coil a cell belongs to; -1 outside every coil.
class VarCoilGroup : public MeshField
{
  public:
    std::string_view getName() const override { return "VarCoilGroup"; }
};

// -1 on the pieces whose conductor direction is reversed, else +1.
class VarCoilDirectionSign : public MeshField
{
  public:
    std::string_view getName() const override { return "VarCoilDirectionSign"; }
};

class VarCoilNumberOfTurns : public MeshField
{
  public:
    std::string_view getName() const override { return "VarCoilNumberOfTurns"; }
};

class GfCoilPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfCoilHatFunction : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfUnitSourceElectricPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfCrossSectionPotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfGeneralizedSourcePotential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

// The scratch field of one coil's solve, numbered as the field it corrects.
class GfCoilPotentialResidual : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
