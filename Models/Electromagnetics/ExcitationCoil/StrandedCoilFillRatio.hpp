#pragma once
// The conductor fraction of the winding at a point: inside a stranded coil its wire
// specification's fill ratio, kept within [1e-14, 1] (NaN passes), 1 everywhere else; where
// stranded coils share an attribute the later coil's counts. Reentrant; the fill ratios are
// taken from the coils when it is made, the bundle areas live from the cross-section field.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::ExcitationCoil {

class ExcitationCoilModel;

std::shared_ptr<mfem::Coefficient> makeStrandedCoilFillRatio(ExcitationCoilModel const& model);

} // namespace vornel::Electromagnetics::ExcitationCoil
