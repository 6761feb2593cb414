/*
 * Holds one diagonal system per field and a mixed form for each coupled pair of different fields.
 * Fields are numbered in the order they are added, and a coupling names its row and column by
 * these numbers. Block assembly refreshes and assembles the fields first, then the couplings. A
 * coupling block keeps the forms whose integrators it took, because the library form still refers
 * to data they own.
 */
#include "Core/Weakforms/WeakFormManager.hpp"

#include <mfem.hpp>

#include <stdexcept>
#include <unordered_set>

namespace vornel {

// Condensation is kept only for legacy assembly, the one level at which the library supports it.
// For other levels the request is dropped without an error.
WeakFormField::WeakFormField(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type, MatrixType matrix_type,
                             bool with_mass_system, bool static_condensation)
    : Base(space, assembly_type, matrix_type, with_mass_system),
      static_condensation_(static_condensation && assembly_type == AssemblyType::Legacy)
{
}

WeakFormField::~WeakFormField() = default;

// A space of variable order has no condensed form in the library: it assembles without.
// The condensation object holds a space of its own and goes with every fresh matrix, so it
// is made only by the finalising assembly that uses it.
void WeakFormField::enableStaticCondensation()
{
    if (condenses()) getBilinearForm().EnableStaticCondensation();
}

// The mesh's attribute list is the same on every process, so is the answer.
bool WeakFormField::condenses() const
{
    // Condensation inverts the interior block of every element, and an element that no form
    // reaches would leave that block zero. The volume forms must therefore cover the mesh
    // together: with mesh attributes 1, 2 and 3, forms on {1, 2} and {2, 3} pass, while {1, 2}
    // alone fails for 3.
    if (!static_condensation_ || getSpace().IsVariableOrder()) return false;
    auto const& mesh = *getSpace().GetParMesh();
    std::unordered_set<int> covered;
    for (auto const& form : getBilinearForms())
    {
        auto const& marker = form->getMarker();
        // Boundary attributes are numbered separately from volume ones and must not count as
        // covered elements.
        if (marker.getWhere() != Where::Volume) continue;
        if (marker.isEverywhere()) return true;
        for (int attribute : marker.getAssociatedAttributes(mesh)) covered.insert(attribute);
    }
    for (int attribute : mesh.attributes)
        if (!covered.contains(attribute)) return false;
    return true;
}

// Condensation must be enabled before element matrices are added, since the library reduces each
// one as it arrives.
void WeakFormField::prepareMainForm() { enableStaticCondensation(); }

WeakFormManager::CouplingBlock::~CouplingBlock()
{
    // The library form goes first: it deletes its integrators, which may read coefficients and
    // markers that the entries of `forms` keep alive.
    form.reset();
    forms.clear();
}

WeakFormManager::WeakFormManager(mfem::ParFiniteElementSpace& space, AssemblyType assembly_type,
                                 bool static_condensation, MatrixType matrix_type, bool with_mass_system)
{
    addField({&space, matrix_type, static_condensation, with_mass_system}, assembly_type);
}

WeakFormManager::WeakFormManager(std::vector<FieldDefinition> const& definitions, AssemblyType assembly_type)
{
    if (definitions.empty()) throw std::runtime_error("WeakFormManager: at least one field is required.");
    for (auto const& definition : definitions) addField(definition, assembly_type);
}

WeakFormManager::WeakFormManager(WeakFormManager const& other) : couplings_(other.couplings_)
{
    // Each field is copied into a new object, so the two managers do not share their WeakFormField
    // instances.
    for (auto const& field : other.fields_) fields_.push_back(std::make_shared<WeakFormField>(*field));
}

WeakFormManager::~WeakFormManager() = default;

void WeakFormManager::addField(FieldDefinition const& definition, AssemblyType assembly_type)
{
    if (definition.space == nullptr) throw std::invalid_argument("WeakFormManager: a field definition has no space.");
    fields_.push_back(std::make_shared<WeakFormField>(*definition.space, assembly_type, definition.matrix_type,
                                                      definition.with_mass_system, definition.static_condensation));
}

WeakFormManager::CouplingBlock& WeakFormManager::getOrCreateCoupling(int row, int col)
{
    int const n = numberOfFields();
    // Diagonal cells belong to the fields' own forms. With two fields only (0, 1) and (1, 0) are
    // valid, and they are separate blocks.
    if (row == col || row < 0 || col < 0 || row >= n || col >= n)
        throw std::runtime_error("WeakFormManager::getOrCreateCoupling: invalid off-diagonal cell.");
    for (auto& block : couplings_)
        if (block.row == row && block.col == col) return block;
    auto& block = couplings_.emplace_back();
    block.row = row;
    block.col = col;
    // The library takes the trial space first, then the test space: the column field supplies the
    // unknowns and the row field the equations.
    block.form = std::make_shared<mfem::ParMixedBilinearForm>(&field(col).getSpace(), &field(row).getSpace());
    return block;
}

void WeakFormManager::checkCouplingMarker(Marker const& marker)
{
    // Coupling integrators are added as domain integrators, which would read boundary attributes
    // as element attributes.
    if (marker.getWhere() != Where::Volume)
        throw std::runtime_error("WeakFormManager::addCouplingForm: only volume markers are supported.");
}

void WeakFormManager::addCouplingIntegrator(CouplingBlock& block, std::shared_ptr<BilinearFormTrait> const& form)
{
    auto* integrator = form->getIntegrator();
    if (integrator == nullptr)
        throw std::runtime_error(
            std::format("WeakFormManager: form '{}' has already handed its integrator out.", form->getName()));
    // The library form takes ownership of the integrator but stores only the address of the marker
    // array. The form that owns the array is therefore kept in the block.
    block.form->AddDomainIntegrator(integrator, const_cast<mfem::Array<int>&>(form->getMarker().getMarker()));
    block.forms.push_back(form);
}

void WeakFormManager::assembleBlockSystem()
{
    for (auto const& field : fields_)
    {
        // The library's assembly adds to an existing matrix, so Update must come first to clear
        // old entries and to follow a changed space.
        field->getBilinearForm().Update();
        field->getLinearForm().Update();
        if (field->hasMassSystem()) field->getBilinearFormMass().Update();
        field->assemble();
    }
    for (auto& block : couplings_)
    {
        block.form->Update();
        // The argument 1 makes the library skip zero entries when it adds element matrices.
        block.form->Assemble(1);
    }
}

void WeakFormManager::resetForms()
{
    for (auto const& field : fields_) field->resetForms();
    // The blocks go entirely, along with their integrators, so couplings must be registered again
    // and earlier references to a block are invalid.
    couplings_.clear();
}

} // namespace vornel
