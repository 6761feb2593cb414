/*
 * Keeps one number per element as a piecewise-constant parallel grid function, so that MFEM's
 * face-neighbour exchange can carry it between processes; the order is set(), exchange(), get().
 */
#include "Models/Electromagnetics/Common/FaceNeighbourScalar.hpp"

#include <mfem.hpp>

namespace vornel::Electromagnetics::Common {

FaceNeighbourScalar::FaceNeighbourScalar(mfem::ParMesh& mesh)
    : collection_(std::make_unique<mfem::L2_FECollection>(0, mesh.Dimension())),
      space_(std::make_unique<mfem::ParFiniteElementSpace>(&mesh, collection_.get(), 1, mfem::Ordering::byNODES)),
      values_(std::make_unique<mfem::ParGridFunction>(space_.get())), neighbour_(std::make_unique<mfem::Vector>())
{
    *values_ = 0.0;
}

FaceNeighbourScalar::~FaceNeighbourScalar() = default;

void FaceNeighbourScalar::set(int e, double value)
{
    (*values_)(e) = value;
}

void FaceNeighbourScalar::exchange()
{
    values_->ExchangeFaceNbrData();
}

double FaceNeighbourScalar::get(int e)
{
    int const count = space_->GetNE();
    // With 100 local elements, get(99) reads local storage and get(100) the first face neighbour,
    // whose value is as old as the last exchange().
    if (e < count) return (*values_)(e);
    mfem::Array<int> vdofs;
    space_->GetFaceNbrElementVDofs(e - count, vdofs);
    values_->FaceNbrData().GetSubVector(vdofs, *neighbour_);
    return (*neighbour_)(0);
}

} // namespace vornel::Electromagnetics::Common
