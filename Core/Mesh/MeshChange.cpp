#include "Core/Mesh/MeshChange.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <format>
#include <memory>
#include <stdexcept>
#include <string>

namespace vornel {

void MeshChangeFieldPolicy::set(MeshChangeEvent event, MeshChangeAction action, std::function<void()> callback)
{
    actions[event] = action;
    if (callback) callbacks[event] = std::move(callback);
}

MeshChangeAction MeshChangeFieldPolicy::actionFor(MeshChangeEvent event) const
{
    if (auto it = actions.find(event); it != actions.end()) return it->second;
    // A field's model says what of it survives a new mesh; without a word it starts again.
    if (event == MeshChangeEvent::Reload || event == MeshChangeEvent::PartialReplace) return MeshChangeAction::Zero;
    return MeshChangeAction::Interpolate;
}

ScopedSpaceTransforms::~ScopedSpaceTransforms()
{
    for (auto* space : spaces_) space->UpdatesFinished();
}

namespace detail {

void appendDistinctSpace(std::vector<mfem::ParFiniteElementSpace*>& spaces, mfem::ParFiniteElementSpace* space)
{
    if (std::find(spaces.begin(), spaces.end(), space) == spaces.end()) spaces.push_back(space);
}

void updateSpacesWithTransform(std::vector<mfem::ParFiniteElementSpace*> const& spaces)
{
    for (auto* space : spaces) updateSpace(*space, true, false);
}

} // namespace detail

void signalMeshChange(MeshChangeEvent event, MeshChangeObserver& models, MeshChangeContext const& context)
{
    context.mesh->markModified();
    // A refinement is the script's, between runs: a loaded run does not repeat it.
    if (event == MeshChangeEvent::Refinement) context.mesh->noteChangeSinceLoad("refined");
    models.onMeshChange(event, context);
    MeshFieldManager::update(event, *context.mesh);
}

namespace {

// A field's values on the mesh before a partial replacement, kept until the transfer.
// The values are declared last so that they go before the space they live on.
struct KeptValues
{
    MeshManagedField* field;
    std::unique_ptr<mfem::ParFiniteElementSpace> space;
    std::unique_ptr<mfem::ParGridFunction> values;
};

} // namespace

void applyMeshChange(MeshChangeEvent event, MeshChangeContext const& context,
                     std::initializer_list<MeshManagedField*> fields)
{
    // 1. Before anything changes: keep the values of the fields that are transferred.
    // A complex field (a phasor solved anew at every solve) is zeroed unless its policy asks
    // for the transfer outright, which only real fields take.
    std::vector<MeshManagedField*> transferred;
    std::vector<MeshManagedField*> zeroed;
    for (auto* field : fields)
    {
        auto const& policy = field->meshChangePolicy();
        if (policy.actionFor(event) != MeshChangeAction::SubdomainTransfer) continue;
        if (field->meshManagedRealGridFunction() == nullptr)
        {
            if (policy.actions.contains(event))
                throw std::runtime_error("applyMeshChange: SubdomainTransfer is only supported for real fields.");
            zeroed.push_back(field);
            continue;
        }
        transferred.push_back(field);
    }

    std::vector<KeptValues> kept;
    MeshChangePartialReplaceContext const* partial = nullptr;
    if (!transferred.empty())
    {
        partial = &dynamic_cast<MeshChangePartialReplaceContext const&>(context);
        std::string mismatch;
        for (auto* field : transferred)
        {
            // The copy is built on the mesh that still holds the previous contents: the
            // field's own space object already sees the new mesh through the swapped
            // distributed mesh, and a space rebuilt there would number the old values
            // wrongly. The library builds the same numbering from the same mesh.
            auto& space = *field->meshManagedSpace();
            auto& values = *field->meshManagedRealGridFunction();
            KeptValues entry{field, std::make_unique<mfem::ParFiniteElementSpace>(space, partial->old_pmesh, nullptr),
                             nullptr};
            if (entry.space->GetVSize() != values.Size())
            {
                if (mismatch.empty())
                    mismatch = std::format("applyMeshChange: a field's {} values do not match the {} degrees of "
                                           "freedom of its space on the previous mesh.",
                                           values.Size(), entry.space->GetVSize());
                continue;
            }
            entry.values = std::make_unique<mfem::ParGridFunction>(entry.space.get());
            static_cast<mfem::Vector&>(*entry.values) = values;
            kept.push_back(std::move(entry));
        }
        // The spaces are updated collectively below: a field out of step on one process
        // stops every process here, before anything changed.
        int failed = mismatch.empty() ? 0 : 1;
        Parallel::GlobalMax(failed);
        if (failed)
            throw std::runtime_error(mismatch.empty() ? "applyMeshChange: a field's values do not match its space on "
                                                        "the previous mesh on another process."
                                                      : mismatch);
    }

    // 2. to 4. The distinct spaces follow the mesh.
    std::vector<mfem::ParFiniteElementSpace*> spaces;
    for (auto* field : fields) detail::appendDistinctSpace(spaces, field->meshManagedSpace());

    bool const replaced = event == MeshChangeEvent::Reload || event == MeshChangeEvent::PartialReplace;
    if (replaced && context.mesh != nullptr)
        for (auto* space : spaces) updateMeshPointer(*space, context.mesh->getParMesh());

    ScopedSpaceTransforms guard(spaces);
    for (auto* space : spaces) updateSpace(*space, true, replaced);

    // 5. Every field onto its space, then its action.
    for (auto* field : fields)
    {
        field->meshManagedUpdate();
        auto& policy = field->meshChangePolicy();
        auto const action = std::find(zeroed.begin(), zeroed.end(), field) != zeroed.end() ? MeshChangeAction::Zero
                                                                                            : policy.actionFor(event);
        switch (action)
        {
        case MeshChangeAction::Zero:
            field->meshManagedZero();
            break;
        case MeshChangeAction::Callback:
            if (auto it = policy.callbacks.find(event); it != policy.callbacks.end() && it->second) it->second();
            break;
        default:
            break;
        }
    }

    // 6. The values come over from the previous mesh.
    for (auto& entry : kept)
    {
        entry.field->meshManagedZero();
        partial->transfer->Transfer(*entry.values, *entry.field->meshManagedRealGridFunction());
    }
}

} // namespace vornel
