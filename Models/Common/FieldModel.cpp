#include "Models/Common/FieldModel.hpp"


#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <mfem.hpp>

#include <string>

namespace vornel::Models {

FieldModelBase::FieldModelBase(Marker const& marker, int order) : marker_(marker), order_(order) {}

int FieldModelBase::requireOrder(std::string_view typeName, Ranges ranges, int order)
{
    for (auto const& range : ranges)
        if (range.argument == "order") Admission(ranges, std::string(typeName)).whole("order", order);
    return order;
}

void FieldModelBase::loadOrder(Properties const& properties)
{
    int order = order_;
    properties.load(order, "Order");
    for (auto const& range : admittedRanges())
        if (range.argument == "order")
            Admission(admittedRanges(), std::string(typeName())).fromRecord().whole("order", order);
    if (order != order_ && isBuilt())
        throw ApplicationException("{}: the element order (\"Order\") cannot change from {} to {} once the model's "
                                   "spaces exist; set it before the run.",
                                   typeName(), order_, order);
    order_ = order;
}

FieldModelBase::FieldModelBase(Properties const& properties) : SerializableObject(properties) {}

FieldModelBase::~FieldModelBase() = default;

void FieldModelBase::build(mfem::ParMesh& mesh)
{
    // The forms and the solution refer to the space: they go first. The old space goes
    // before the new one is built, so that a rebuild reuses its memory instead of holding
    // both at once. The solution itself stays: other models' engines bind to it.
    manager_.reset();
    if (solution_) solution_->release();
    space_.reset();
    std::string const name(typeName());
    {
        PerformanceTracker timer(name + "::makeSpace");
        space_ = makeSpace(mesh);
    }
    {
        PerformanceTracker timer(name + "::makeManager");
        manager_ = makeManager(*space_);
        for (auto const& field : manager_->getFields()) field->setDomain(marker_);
    }
    {
        PerformanceTracker timer(name + "::makeSolution");
        if (solution_)
            solution_->rebind(*space_);
        else
            solution_ = makeSolution(*space_);
    }
}

void FieldModelBase::requireBuilt(std::string_view attempted) const
{
    if (!isBuilt()) throw std::runtime_error(std::format("{}: {} before initialize.", typeName(), attempted));
}

bool FieldModelBase::solutionIsFinite() const
{
    return !solution_ || solution_->isFinite();
}

GfVariable& FieldModelBase::solution() const
{
    if (!solution_)
        throw std::runtime_error(std::format("{}: the {} exists only after initialize; a run (Simulation.run) creates "
                                             "it.",
                                             typeName(), solutionName()));
    return *solution_;
}

mfem::ParFiniteElementSpace& FieldModelBase::getFeSpace() const
{
    if (!space_)
        throw std::runtime_error(
            std::format("{}: the space exists only after initialize; a run (Simulation.run) creates it.", typeName()));
    return *space_;
}

WeakFormManager& FieldModelBase::getWeakFormManager() const
{
    if (!manager_)
        throw std::runtime_error(
            std::format("{}: the forms exist only after initialize; a run (Simulation.run) creates them.", typeName()));
    return *manager_;
}

// The sum of the local counts: the library's global size builds the dof-to-true-dof
// matrix, which nothing needs before the first solve.
int FieldModelBase::numberOfDofs() const
{
    auto& space = getFeSpace();
    long long local = space.GetTrueVSize(), global = 0;
    MPI_Allreduce(&local, &global, 1, MPI_LONG_LONG, MPI_SUM, space.GetComm());
    return static_cast<int>(global);
}

void FieldModelBase::registerForms(ModelManager const&, bool)
{
    requireBuilt("forms registered");
    PerformanceTracker timer(std::string(typeName()) + "::registerForms");
    registerAllForms();
}

void FieldModelBase::meshChange(MeshChangeEvent event, MeshChangeContext const& context)
{
    if (!space_) return;
    if (event == MeshChangeEvent::Reload)
    {
        bool const hadForms = !manager_->field(0).getBilinearForms().empty();
        build(*context.mesh->getParMesh());
        if (hadForms) registerAllForms();
        return;
    }
    // A partial replacement swaps the mesh's contents under the space: only the mesh-change
    // pass re-points the space and applies the solution's policy. The field follows every
    // mesh change, so it is carried over and interpolated in the replaced region.
    solution_->meshChangePolicy().set(MeshChangeEvent::PartialReplace, MeshChangeAction::SubdomainTransfer);
    applyMeshChange(event, context, {solution_.get()});
    manager_->field(0).update();
}

} // namespace vornel::Models
