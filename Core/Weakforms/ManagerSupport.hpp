#pragma once
// What the real and the complex per-field managers share beyond their common base: the
// marked part of a main bilinear form applied to a solution (their solution channels),
// emptying the library forms before an assembly, and their info block.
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

// The solution-channel products of one assembly of a main form, taken from the matrices
// its marked integrators compute during that assembly, so that no integrator is
// assembled twice. Where that cannot be done (an assembly level without element
// matrices, or a marked integrator that does not report them) the product is formed by
// addMarkedProduct once the form is assembled. Usage: `add` the products, assemble the
// form, `finish`. The integrators are released from the taps by `finish` and, also on
// failure, by the destructor.
class ChannelProducts
{
  public:
    ChannelProducts();
    ChannelProducts(ChannelProducts const&) = delete;
    ChannelProducts& operator=(ChannelProducts const&) = delete;
    ~ChannelProducts();

    // out += scale * A_marked x for the integrators of `form` that carry the mark (see
    // addMarkedProduct). `x` and `out` must outlive `finish`. Collective when the form has
    // marked interior-face integrators. With `record` (an open matrix over the space's local
    // dofs), A_marked is also added into it, where the marked integrators allow that.
    void add(mfem::ParBilinearForm& form, bool newton, mfem::Vector const& x, mfem::Vector& out, double scale = 1.0,
             mfem::SparseMatrix* record = nullptr);
    // After the form's assembly: the products that were not taken from it.
    void finish();
    // Whether every record asked for holds its marked matrix whole: only element and
    // boundary-element matrices taken from the assembly are recorded.
    bool recordedAll() const { return recorded_all_; }

  private:
    struct Tap;
    struct Deferred;
    void release();

    std::vector<std::unique_ptr<Tap>> taps_;
    std::vector<std::unique_ptr<Deferred>> deferred_;
    bool recorded_all_ = true;
};

// Drops the form's assembled matrix and condensation state, so that the next assembly
// starts from zero instead of adding to the last one.
void startFresh(mfem::ParBilinearForm& form);
void startFresh(mfem::ParSesquilinearForm& form);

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
