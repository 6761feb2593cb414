#include "Models/Electromagnetics/TimeDomainMagnetic/BodyHatFunction.hpp"

#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MatchDofs.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIterators.hpp"

#include <mfem.hpp>

namespace vornel {

namespace {

// Every dof shared by processes takes the largest value any of them holds.
void agreeOnShared(mfem::ParFiniteElementSpace& space, mfem::Vector& values)
{
    auto& groups = space.GroupComm();
    groups.Reduce<double>(values.GetData(), mfem::GroupCommunicator::Max);
    groups.Bcast(values.GetData());
}

// On a nonconforming mesh the cells' own dofs include hanging ones, which the cells across
// the coarse face do not see: a 1 set there alone would leave a step in the field, and the
// stress integral would count the step's face as part of the body's surface. Every true dof
// that a dof at 1 depends on becomes 1 (the weights are positive), on whichever process owns
// it, and the hanging dofs are then interpolated from them, so the field is continuous and
// still 1 throughout the body.
void makeConforming(mfem::ParFiniteElementSpace& space, mfem::Vector& values)
{
    mfem::Operator const& prolongation = *space.GetProlongationMatrix();
    mfem::Vector owned(space.GetTrueVSize());
    prolongation.MultTranspose(values, owned);
    for (double& value : owned) value = value > 0.0 ? 1.0 : 0.0;
    prolongation.Mult(owned, values);
}

void agree(mfem::ParFiniteElementSpace& space, mfem::Vector& values)
{
    if (space.Nonconforming())
        makeConforming(space, values);
    else
        agreeOnShared(space, values);
}

} // namespace

BodyHatFunction::BodyHatFunction(Marker const& body, Mesh const& mesh, std::vector<MatchingInterface> const& interfaces)
{
    mfem::ParMesh* pmesh = mesh.getParMesh();
    space_ = std::make_shared<FeSpaceHOne>(pmesh, 1, pmesh->Dimension(), 1, mfem::BasisType::GaussLobatto,
                                           mfem::Ordering::byNODES);
    potential_ = std::make_unique<GfPotential>(*space_);
    auto& phi = potential_->getGridFunction();
    phi = 0.0;
    mfem::Array<int> dofs;
    for (int e = 0; e < pmesh->GetNE(); ++e)
    {
        if (!body.contains(pmesh->GetAttribute(e))) continue;
        space_->GetElementDofs(e, dofs);
        for (int d : dofs) phi(mfem::FiniteElementSpace::DecodeDof(d)) = 1.0;
    }
    agree(*space_, phi);

    for (auto const& interface : interfaces)
    {
        MeshIteratorMatchingInterface pairs(*pmesh, interface.marker0, interface.marker1, interface.transform);
        for (auto const& [be0, be1] : pairs)
        {
            mfem::Array<int> dofs0;
            mfem::Array<int> dofs1;
            space_->GetBdrElementDofs(be0, dofs0);
            space_->GetBdrElementDofs(be1, dofs1);
            MatchDofsHelper::matchDofs(dofs0, dofs1, *space_, be0, be1, interface.transform, 1e-12);
            int const n = std::min(dofs0.Size(), dofs1.Size());
            for (int k = 0; k < n; ++k)
            {
                if (dofs0[k] < 0 || dofs1[k] < 0) continue;
                if (phi(dofs0[k]) == 1.0 || phi(dofs1[k]) == 1.0) phi(dofs0[k]) = phi(dofs1[k]) = 1.0;
            }
        }
    }
    // What an interface set on a dof that other processes share reaches them too, so every
    // process integrates the same field whatever the partition.
    if (!interfaces.empty()) agree(*space_, phi);
}

BodyHatFunction::~BodyHatFunction() = default;

std::shared_ptr<BodyHatFunction::CffGrad::CffEngine> BodyHatFunction::getGrad() const
{
    return std::make_shared<CffGrad::CffEngine>(&potential_->getGridFunction());
}

mfem::ParGridFunction const& BodyHatFunction::getField() const
{
    return potential_->getGridFunction();
}

} // namespace vornel
