/*
 * Translates the assembly settings for the library and supplies the shared behaviour of the form
 * classes. Its main part is the load that stands for an operator applied to a solution: the
 * constructor accepts the pair only if both lie in the same place, the name comes from the written
 * load, and a request for an integrator throws. The base forms refuse the auxiliary-source channel
 * unless a derived form overrides that.
 */
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Support/Assert.hpp"

#include <fem/bilinearform.hpp>
#include <fem/lininteg.hpp>

#include <format>
#include <set>
#include <stdexcept>
#include <utility>

namespace vornel {

std::string_view to_string(MatrixType type)
{
    switch (type)
    {
    case MatrixType::SymmetricPositiveDefinite:
        return "Symmetric Positive Definite";
    case MatrixType::SymmetricIndefinite:
        return "Symmetric Indefinite";
    case MatrixType::General:
        return "General";
    default:
        return "Undefined";
    }
}

int assemblyLevelOf(AssemblyType type)
{
    switch (type)
    {
    case AssemblyType::Partial:
        return static_cast<int>(mfem::AssemblyLevel::PARTIAL);
    case AssemblyType::Full:
        return static_cast<int>(mfem::AssemblyLevel::FULL);
    // Legacy itself takes this branch too, together with values outside the enumeration.
    default:
        return static_cast<int>(mfem::AssemblyLevel::LEGACY);
    }
}

namespace {

// The same location and attributes, whatever order the attributes were given in.
bool samePlace(WeakForm const& a, WeakForm const& b)
{
    Marker const& m = a.getMarker();
    Marker const& n = b.getMarker();
    if (a.isFace() != b.isFace() || m.getWhere() != n.getWhere() || m.isEverywhere() != n.isEverywhere())
        return false;
    // Two unrestricted markers match without a look at their attributes. An unrestricted marker
    // never matches one that lists attributes, even if the list names the whole mesh, since no
    // mesh is at hand to tell.
    if (m.isEverywhere()) return true;
    // Sets drop order and repeats: {2, 1, 2} and {1, 2} count as the same place.
    std::set<int> const first(m.getAssociatedAttributes().begin(), m.getAssociatedAttributes().end());
    std::set<int> const second(n.getAssociatedAttributes().begin(), n.getAssociatedAttributes().end());
    return first == second;
}

} // namespace

// The base is initialised before the members, so `load` is still intact when its marker is read
// and is moved only afterwards. A null load gets a default marker here, which lets the check in
// the body throw instead of a null pointer being followed.
OperatorProductLinearForm::OperatorProductLinearForm(std::shared_ptr<LinearFormTrait> load,
                                                     std::shared_ptr<BilinearFormTrait> op, Solution solution)
    : LinearFormTrait(load ? load->getMarker() : Marker(), load && load->isFace()), load_(std::move(load)),
      operator_(std::move(op)), solution_(solution)
{
    if (!load_ || !operator_)
        throw std::invalid_argument("An operator product load needs its written load and its operator.");
    // The product with the operator has entries only where the operator lies, so a load placed
    // elsewhere could not equal it.
    if (!samePlace(*load_, *operator_))
        throw std::invalid_argument(std::format("The load '{}' lies on {} but its operator '{}' on {}: it cannot be "
                                                "their product.",
                                                load_->getName(), to_string(load_->getMarker()), operator_->getName(),
                                                to_string(operator_->getMarker())));
}

OperatorProductLinearForm::~OperatorProductLinearForm() = default;

std::string_view OperatorProductLinearForm::getName() const
{
    return load_->getName();
}

mfem::LinearFormIntegrator* OperatorProductLinearForm::getIntegrator()
{
    throw std::logic_error(std::format("The load '{}' is the product of '{}' with a solution: it has no integrator of "
                                       "its own, and only a real field's form manager takes it.",
                                       getName(), operator_->getName()));
}

void BilinearFormTrait::enableAuxSourceContribution(bool on)
{
    // Switching off is accepted, so a caller may clear the channel on a form that lacks it.
    if (on) throw std::runtime_error("BilinearFormTrait: aux-source contribution is not supported by this form.");
}

void BilinearFormComplex::enableAuxSourceContribution(bool on)
{
    assert_with_message(!on, "RhsForm: Auxiliary-source contribution not implemented for complex forms.");
}

LinearFormTrait::ThreadLocalIntegrator::ThreadLocalIntegrator(std::shared_ptr<void const> keep,
                                                              std::unique_ptr<mfem::LinearFormIntegrator> integ)
    : keep_alive(std::move(keep)), integrator(std::move(integ))
{
}
LinearFormTrait::ThreadLocalIntegrator::ThreadLocalIntegrator(ThreadLocalIntegrator&&) noexcept = default;
LinearFormTrait::ThreadLocalIntegrator&
LinearFormTrait::ThreadLocalIntegrator::operator=(ThreadLocalIntegrator&&) noexcept = default;
// The special members are defined here because the header only forward-declares the integrator,
// and deleting it through the unique_ptr needs the complete type.
LinearFormTrait::ThreadLocalIntegrator::~ThreadLocalIntegrator() = default;

} // namespace vornel
