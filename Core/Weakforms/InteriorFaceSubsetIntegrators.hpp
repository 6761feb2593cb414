#pragma once
// Face terms on internal boundaries (sheets inside the mesh: lumped ports, field injection)
// for MFEM 4.7, which has no registration of internal-boundary face integrators: the term is
// added on the interior-face path, shared faces included, and acts only on the faces of a
// set of mesh face numbers (the two-sided faces of `split_boundary_faces`). Elsewhere it
// contributes an exact zero of the right size, without evaluating the wrapped term.
#include "Core/Weakforms/WeakForm.hpp"

#include <fem/bilininteg.hpp>
#include <fem/lininteg.hpp>

#include <memory>
#include <unordered_set>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

class InteriorFaceSubsetBilinearIntegrator : public mfem::BilinearFormIntegrator
{
  public:
    // `vdim`: components per node of the space (6 for the DG E/H space).
    InteriorFaceSubsetBilinearIntegrator(std::unique_ptr<mfem::BilinearFormIntegrator> inner,
                                         std::shared_ptr<std::unordered_set<int> const> faces, int vdim);
    ~InteriorFaceSubsetBilinearIntegrator() override;

    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

  private:
    std::unique_ptr<mfem::BilinearFormIntegrator> inner_;
    std::shared_ptr<std::unordered_set<int> const> faces_;
    int vdim_;
};

class InteriorFaceSubsetLinearIntegrator : public mfem::LinearFormIntegrator
{
  public:
    InteriorFaceSubsetLinearIntegrator(std::unique_ptr<mfem::LinearFormIntegrator> inner,
                                       std::shared_ptr<std::unordered_set<int> const> faces, int vdim);
    ~InteriorFaceSubsetLinearIntegrator() override;

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override;
    void AssembleRHSElementVect(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                mfem::FaceElementTransformations& Tr, mfem::Vector& elvect) override;
    using mfem::LinearFormIntegrator::AssembleRHSElementVect;

  private:
    std::unique_ptr<mfem::LinearFormIntegrator> inner_;
    std::shared_ptr<std::unordered_set<int> const> faces_;
    int vdim_;
};

// The interior-face terms of a form on part of the mesh: a face with a cell outside the
// part's attributes on either side is where the part ends, a boundary of its own with no
// condition, so it contributes an exact zero of the right size. Without this a face term
// there would couple the part to cells that carry no other form, leaving their dofs free
// and a flux through the face. Carries the solution-channel marks of the wrapped term.
class DomainInteriorFaceIntegrator : public mfem::BilinearFormIntegrator, public SolutionChannelMarks
{
  public:
    DomainInteriorFaceIntegrator(std::unique_ptr<mfem::BilinearFormIntegrator> inner,
                                 std::unordered_set<int> attributes, int vdim);
    ~DomainInteriorFaceIntegrator() override;

    bool reportsMatrices() const override { return true; }
    void AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                            mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat) override;
    using mfem::BilinearFormIntegrator::AssembleFaceMatrix;

  private:
    std::unique_ptr<mfem::BilinearFormIntegrator> inner_;
    std::unordered_set<int> attributes_;
    int vdim_;
};

} // namespace vornel::Core::WeakForms
