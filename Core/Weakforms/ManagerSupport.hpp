#pragma once
// What the real and the complex per-field managers share: the marked part of a main
// bilinear form applied to a solution (their solution channels) and their info block.
#include "Core/Machine/Logger.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <cstddef>
#include <format>
#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::WeakFormManager_detail {

inline constexpr char const* kNoMassSystem =
    "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";

// A form's attribute array as the library's integrator lists take it: the library form
// keeps a pointer to the array and never writes through it.
inline mfem::Array<int>& attributeArray(WeakForm const& form)
{
    return const_cast<mfem::Array<int>&>(form.getMarker().getMarker());
}

// out += scale * A_marked solution, where A_marked holds the integrators of `main` that
// carry the Newton-residual mark (`newton`) or the auxiliary-source mark. `solution` and
// `out` are local vectors of the form's space. Collective when the form has interior-face
// integrators. False, with `out` untouched, when no integrator carries the mark.
bool addMarkedProduct(mfem::ParBilinearForm& main, bool newton, mfem::Vector const& solution, mfem::Vector& out,
                      double scale = 1.0);

// Logs the manager's info block at INFO: matrix type, form counts, the skip-zeros
// setting, then the names of the main-system and linear forms (mass forms are counted only).
template <typename Bilinear, typename Linear>
void logFormsInfo(MatrixType type, std::vector<std::shared_ptr<Bilinear>> const& bilinear, std::size_t massForms,
                  std::vector<std::shared_ptr<Linear>> const& linear, bool skipZeros)
{
    std::string text = "WeakFormManager Info:\n";
    text += std::format("  Matrix Type: {}\n", to_string(type));
    text += std::format("  Number of Bilinear Forms: {}\n", bilinear.size());
    text += std::format("  Number of Mass Bilinear Forms: {}\n", massForms);
    text += std::format("  Number of Linear Forms: {}\n", linear.size());
    text += std::format("  Skip Zeros: {}", skipZeros ? "True" : "False");
    for (auto const& form : bilinear) text += std::format("\n    Bilinear Form: {}", form->getName());
    for (auto const& form : linear) text += std::format("\n    Linear Form: {}", form->getName());
    Logger::log(Verbosity::INFO, text);
}

} // namespace vornel::WeakFormManager_detail
