/*
 * Assembles interior-penalty face matrices, choosing for each face between the library's averaged
 * terms and a one-sided version. The constructor turns the conductor attributes into a lookup
 * table and builds a second integrator whose coefficient reads that table. AssembleFaceMatrix then
 * compares the two elements of a face: exactly one of them in a conductor selects the second
 * integrator, anything else the base class.
 */
#include "Models/Electromagnetics/Electrostatics/DGDiffusionConductorFaces.hpp"

#include <mfem.hpp>

#include <algorithm>

namespace vornel::Electromagnetics::Electrostatics {

namespace {

bool contains(std::vector<bool> const& table, int attribute)
{
    return attribute >= 0 && static_cast<std::size_t>(attribute) < table.size() &&
           table[static_cast<std::size_t>(attribute)];
}

class OneSidedPermittivity : public mfem::Coefficient
{
  public:
    OneSidedPermittivity(mfem::Coefficient& permittivity, std::vector<bool> const& conductor)
        : permittivity_(permittivity), conductor_(conductor)
    {
    }
    double Eval(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        return contains(conductor_, T.Attribute) ? 0.0 : 2.0 * permittivity_.Eval(T, ip);
    }

  private:
    mfem::Coefficient& permittivity_;
    std::vector<bool> const& conductor_;
};

} // namespace

DGDiffusionConductorFaces::DGDiffusionConductorFaces(mfem::Coefficient& permittivity, double sigma, double kappa,
                                                     std::vector<int> const& conductors)
    : mfem::DGDiffusionIntegrator(permittivity, sigma, kappa)
{
    // Starting at 0 gives an empty list a one-entry table of false. For conductors 3 and 5 the
    // table has six entries, with 3 and 5 true, and contains() answers false for attribute 7,
    // which lies past its end.
    int largest = 0;
    for (int attribute : conductors) largest = std::max(largest, attribute);
    conductor_.assign(static_cast<std::size_t>(largest) + 1, false);
    for (int attribute : conductors)
        if (attribute >= 0) conductor_[static_cast<std::size_t>(attribute)] = true;
    one_sided_permittivity_ = std::make_unique<OneSidedPermittivity>(permittivity, conductor_);
    one_sided_ = std::make_unique<mfem::DGDiffusionIntegrator>(*one_sided_permittivity_, sigma, kappa);
}

DGDiffusionConductorFaces::~DGDiffusionConductorFaces() = default;

void DGDiffusionConductorFaces::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                                   mfem::FaceElementTransformations& T, mfem::DenseMatrix& elmat)
{
    // The mask is tested first so that Elem2 is read only on a face with a second element. Two
    // conductor elements, or two dielectric ones, compare equal and keep the averaged terms.
    bool const surface = (T.GetConfigurationMask() & mfem::FaceElementTransformations::HAVE_ELEM2) != 0 &&
                         T.Elem2 != nullptr && contains(conductor_, T.Elem1->Attribute) != contains(conductor_, T.Elem2->Attribute);
    if (!surface)
    {
        mfem::DGDiffusionIntegrator::AssembleFaceMatrix(el1, el2, T, elmat);
        return;
    }
    // The rule this integrator was given for the face, if any.
    one_sided_->SetIntRule(IntRule);
    one_sided_->AssembleFaceMatrix(el1, el2, T, elmat);
}

} // namespace vornel::Electromagnetics::Electrostatics
