#pragma once
// One number per element of a parallel mesh that the elements across a process boundary can
// read: material data of a shared face's far side travel as one value per element, not as
// coefficients.
#include "Core/MFEM/Forward.hpp"

#include <memory>

namespace vornel::Electromagnetics::Common {

class FaceNeighbourScalar
{
  public:
    explicit FaceNeighbourScalar(mfem::ParMesh& mesh);
    ~FaceNeighbourScalar();
    FaceNeighbourScalar(FaceNeighbourScalar const&) = delete;
    FaceNeighbourScalar& operator=(FaceNeighbourScalar const&) = delete;

    // The value of local element e.
    void set(int e, double value);
    // Sends every element's value to the processes that hold it as a face neighbour.
    // Collective.
    void exchange();
    // The value of element e: local for e below the local element count, else of
    // face-neighbour element e - count (after exchange).
    double get(int e);

  private:
    std::unique_ptr<mfem::FiniteElementCollection> collection_;
    std::unique_ptr<mfem::ParFiniteElementSpace> space_;
    std::unique_ptr<mfem::ParGridFunction> values_;
    std::unique_ptr<mfem::Vector> neighbour_;
};

} // namespace vornel::Electromagnetics::Common
