#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Support/Formatting.hpp"
#include "Core/Weakforms/RebalancedFields.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace vornel {

// One field's cell-wise copy: each cell holds its own coefficients, in its own orientation,
// in a discontinuous space of one value per coefficient, which the library moves intact.
struct OrientedFieldCopies::Copy
{
    MeshManagedField const* variable = nullptr; // identity for the one rebalance only
    int width = 0;
    std::unique_ptr<mfem::L2_FECollection> collection;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::vector<std::unique_ptr<mfem::ParGridFunction>> parts;
};

namespace {

// The live variables, in the order they were made, which is the same on every process; and
// the copies of a rebalance under way.
struct LiveVariables
{
    std::mutex mutex;
    std::vector<MeshManagedField*> live;
    std::vector<std::shared_ptr<OrientedFieldCopies::Copy>> pending;
};

LiveVariables& liveVariables()
{
    static LiveVariables variables;
    return variables;
}

std::vector<mfem::ParGridFunction*> partsOf(MeshManagedField* field)
{
    if (auto* real = dynamic_cast<GfVariableBase<NumberType::Real>*>(field)) return {&real->getGridFunction()};
    if (auto* complex = dynamic_cast<GfVariableBase<NumberType::Complex>*>(field))
        return {&complex->getGridFunction().real(), &complex->getGridFunction().imag()};
    return {};
}

bool oriented(mfem::ParFiniteElementSpace const& space)
{
    int const type = space.FEColl()->GetContType();
    return type == mfem::FiniteElementCollection::TANGENTIAL || type == mfem::FiniteElementCollection::NORMAL;
}

// A cell's coefficients of its own basis functions, which do not depend on how the process
// numbers and orients the shared edges and faces.
void cellValues(mfem::ParGridFunction const& field, int cell, mfem::Vector& values)
{
    mfem::Array<int> dofs;
    mfem::DofTransformation transformation;
    field.ParFESpace()->GetElementVDofs(cell, dofs, transformation);
    field.GetSubVector(dofs, values);
    if (transformation.GetDofTransformation()) transformation.InvTransformPrimal(values);
}

void setCellValues(mfem::ParGridFunction& field, int cell, mfem::Vector& values)
{
    mfem::Array<int> dofs;
    mfem::DofTransformation transformation;
    field.ParFESpace()->GetElementVDofs(cell, dofs, transformation);
    if (transformation.GetDofTransformation()) transformation.TransformPrimal(values);
    field.SetSubVector(dofs, values);
}

std::shared_ptr<OrientedFieldCopies::Copy> pendingCopyOf(MeshManagedField const* variable)
{
    auto& variables = liveVariables();
    std::lock_guard lock(variables.mutex);
    for (auto const& copy : variables.pending)
        if (copy->variable == variable) return copy;
    return nullptr;
}

} // namespace

OrientedFieldCopies::OrientedFieldCopies(mfem::ParMesh& mesh)
{
    std::vector<MeshManagedField*> fields;
    {
        auto& variables = liveVariables();
        std::lock_guard lock(variables.mutex);
        fields = variables.live;
    }
    for (auto* field : fields)
    {
        auto* space = field->meshManagedSpace();
        if (!space || space->GetParMesh() != &mesh || !oriented(*space)) continue;
        auto const parts = partsOf(field);
        if (parts.empty()) continue;
        int width = 0;
        for (int cell = 0; cell < mesh.GetNE(); ++cell) width = std::max(width, space->GetFE(cell)->GetDof() * space->GetVDim());
        // Every process builds the copy's space alike, also one without cells.
        Parallel::GlobalMax(width);
        auto copy = std::make_shared<Copy>();
        copy->variable = field;
        copy->width = width;
        copy->collection = std::make_unique<mfem::L2_FECollection>(0, mesh.Dimension());
        copy->space = std::make_unique<mfem::ParFiniteElementSpace>(&mesh, copy->collection.get(), width,
                                                                    mfem::Ordering::byVDIM);
        mfem::Vector values;
        mfem::Array<int> slots;
        for (auto* part : parts)
        {
            auto held = std::make_unique<mfem::ParGridFunction>(copy->space.get());
            *held = 0.0;
            for (int cell = 0; cell < mesh.GetNE(); ++cell)
            {
                cellValues(*part, cell, values);
                copy->space->GetElementVDofs(cell, slots);
                for (int k = 0; k < values.Size(); ++k) (*held)(slots[k]) = values(k);
            }
            copy->parts.push_back(std::move(held));
        }
        copies_.push_back(std::move(copy));
    }
}

OrientedFieldCopies::~OrientedFieldCopies()
{
    auto& variables = liveVariables();
    std::lock_guard lock(variables.mutex);
    std::erase_if(variables.pending, [&](auto const& copy) {
        return std::find(copies_.begin(), copies_.end(), copy) != copies_.end();
    });
}

void OrientedFieldCopies::followRebalance()
{
    for (auto const& copy : copies_)
    {
        copy->space->Update();
        for (auto const& part : copy->parts) part->Update();
        copy->space->UpdatesFinished();
    }
    auto& variables = liveVariables();
    std::lock_guard lock(variables.mutex);
    variables.pending.insert(variables.pending.end(), copies_.begin(), copies_.end());
}

template <NumberType N>
bool GfVariableBase<N>::isFinite() const
{
    if (!grid_function_) return true;
    // A complex grid function holds both parts in its one vector.
    mfem::Vector const& values = *grid_function_;
    double const* data = values.HostRead();
    return std::all_of(data, data + values.Size(), [](double x) { return std::isfinite(x); });
}

template <NumberType N>
GfVariableBase<N>::GfVariableBase(mfem::ParFiniteElementSpace& space)
    : managed_space_(&space), grid_function_(std::make_unique<GridFunction>(&space)),
      space_sequence_(space.GetSequence())
{
    meshManagedZero();
    // A sheet inside the mesh may read these values from a cell on another process.
    if constexpr (N == NumberType::Real)
    {
        registerFaceNeighbourField(*grid_function_);
    }
    else
    {
        registerFaceNeighbourField(grid_function_->real());
        registerFaceNeighbourField(grid_function_->imag());
    }
    auto& variables = liveVariables();
    std::lock_guard lock(variables.mutex);
    variables.live.push_back(this);
}

template <NumberType N>
GfVariableBase<N>::~GfVariableBase()
{
    if constexpr (N == NumberType::Real)
    {
        unregisterFaceNeighbourField(*grid_function_);
    }
    else
    {
        unregisterFaceNeighbourField(grid_function_->real());
        unregisterFaceNeighbourField(grid_function_->imag());
    }
    auto& variables = liveVariables();
    std::lock_guard lock(variables.mutex);
    std::erase(variables.live, static_cast<MeshManagedField*>(this));
    std::erase_if(variables.pending, [this](auto const& copy) { return copy->variable == this; });
}

template <NumberType N>
void GfVariableBase<N>::meshManagedZero()
{
    if constexpr (N == NumberType::Real)
    {
        *grid_function_ = 0.0;
    }
    else
    {
        grid_function_->real() = 0.0;
        grid_function_->imag() = 0.0;
    }
}

template <NumberType N>
mfem::ParGridFunction* GfVariableBase<N>::meshManagedRealGridFunction()
{
    if constexpr (N == NumberType::Real)
        return grid_function_.get();
    else
        return nullptr;
}

template <NumberType N>
void GfVariableBase<N>::Update()
{
    // Without an update operator (a reloaded or replaced mesh) the library only resizes,
    // leaving the old numbers and uninitialised memory in place: nothing maps them onto
    // the new mesh, so the field starts from zero instead.
    bool const rebuilt = managed_space_->GetSequence() != space_sequence_;
    bool const carried = managed_space_->GetUpdateOperator() != nullptr;
    grid_function_->Update();
    space_sequence_ = managed_space_->GetSequence();
    if (rebuilt && !carried) meshManagedZero();
    // Cells that moved between processes bring their own coefficients back from the copy.
    if (rebuilt && carried)
        if (auto const copy = pendingCopyOf(this))
        {
            auto const parts = partsOf(this);
            mfem::Vector values;
            mfem::Array<int> slots;
            for (std::size_t p = 0; p < parts.size() && p < copy->parts.size(); ++p)
                for (int cell = 0; cell < parts[p]->ParFESpace()->GetNE(); ++cell)
                {
                    copy->space->GetElementVDofs(cell, slots);
                    int const count = parts[p]->ParFESpace()->GetFE(cell)->GetDof() * parts[p]->ParFESpace()->GetVDim();
                    values.SetSize(count);
                    for (int k = 0; k < count; ++k) values(k) = (*copy->parts[p])(slots[k]);
                    setCellValues(*parts[p], cell, values);
                }
        }
    // A rebalanced nonconforming mesh hands the processes values of a shared or hanging
    // degree of freedom that disagree; the models' residuals read the local values, so a
    // solve from such a field would not reach the system's answer. Each degree of freedom
    // takes its owner's value, which every process then sees alike.
    if (rebuilt && carried)
    {
        auto agree = [](mfem::ParGridFunction& part) {
            std::unique_ptr<mfem::HypreParVector> owned(part.GetTrueDofs());
            part.SetFromTrueDofs(*owned);
        };
        if constexpr (N == NumberType::Real)
        {
            agree(*grid_function_);
        }
        else
        {
            agree(grid_function_->real());
            agree(grid_function_->imag());
        }
    }
}

template <NumberType N>
void GfVariableBase<N>::release()
{
    if constexpr (N == NumberType::Real) static_cast<mfem::Vector&>(*grid_function_).Destroy();
}

template <NumberType N>
void GfVariableBase<N>::rebind(mfem::ParFiniteElementSpace& space)
{
    // The library's complex grid function cannot change its space (its parts are views into
    // it), so only a real variable keeps its identity through a rebuild.
    if constexpr (N == NumberType::Complex)
    {
        throw std::logic_error("GfVariableComplex cannot move to another space; make a new variable.");
    }
    else
    {
        managed_space_ = &space;
        grid_function_->SetSpace(&space);
        space_sequence_ = space.GetSequence();
        meshManagedZero();
    }
}

template class GfVariableBase<NumberType::Real>;
template class GfVariableBase<NumberType::Complex>;

std::ostream& operator<<(std::ostream& os, GfVariableComplex const& variable)
{
    auto const& field = variable.getGridFunction();
    printComplexEntries(os, field.real(), field.imag());
    return os;
}

} // namespace vornel
