/*
 * Wraps face integrators so that they act on only some interior faces. Each wrapper owns its inner
 * term, decides per face whether to forward the call, and otherwise fills the output with zeros in
 * the size the assembly expects. Two wrappers decide by looking the face number up in a shared
 * set, the third by the attributes of the cells on both sides. The third also passes on the inner
 * term's marks and reports every face matrix to a tap, if one is set.
 */
#include "Core/Weakforms/InteriorFaceSubsetIntegrators.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel::Core::WeakForms {

namespace {

// Interior faces, local or shared, reach the integrators with their mesh face number.
bool inSubset(std::unordered_set<int> const& faces, mfem::FaceElementTransformations const& Tr)
{
    return faces.contains(Tr.ElementNo);
}

void requireParts(void const* inner, void const* faces, char const* owner)
{
    if (!inner) throw std::invalid_argument(std::string(owner) + ": the wrapped integrator is null.");
    if (!faces) throw std::invalid_argument(std::string(owner) + ": the face set is null.");
}

} // namespace

InteriorFaceSubsetBilinearIntegrator::InteriorFaceSubsetBilinearIntegrator(
    std::unique_ptr<mfem::BilinearFormIntegrator> inner, std::shared_ptr<std::unordered_set<int> const> faces,
    int vdim)
    : inner_(std::move(inner)), faces_(std::move(faces)), vdim_(vdim)
{
    // Checks the members, not the parameters: the moves in the initializer list have already left
    // those null.
    requireParts(inner_.get(), faces_.get(), "InteriorFaceSubsetBilinearIntegrator");
}

InteriorFaceSubsetBilinearIntegrator::~InteriorFaceSubsetBilinearIntegrator() = default;

void InteriorFaceSubsetBilinearIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1,
                                                              mfem::FiniteElement const& el2,
                                                              mfem::FaceElementTransformations& Tr,
                                                              mfem::DenseMatrix& elmat)
{
    if (inSubset(*faces_, Tr)) return inner_->AssembleFaceMatrix(el1, el2, Tr, elmat);
    // The matrix may still hold the previous face's size and values, so both are reset. With 6
    // components and 4 dofs per cell, a two-sided face gives 6 * (4 + 4) = 48 rows, a one-sided
    // one 24.
    elmat.SetSize(vdim_ * (el1.GetDof() + (Tr.Elem2No >= 0 ? el2.GetDof() : 0)));
    elmat = 0.0;
}

InteriorFaceSubsetLinearIntegrator::InteriorFaceSubsetLinearIntegrator(
    std::unique_ptr<mfem::LinearFormIntegrator> inner, std::shared_ptr<std::unordered_set<int> const> faces, int vdim)
    : inner_(std::move(inner)), faces_(std::move(faces)), vdim_(vdim)
{
    requireParts(inner_.get(), faces_.get(), "InteriorFaceSubsetLinearIntegrator");
}

InteriorFaceSubsetLinearIntegrator::~InteriorFaceSubsetLinearIntegrator() = default;

void InteriorFaceSubsetLinearIntegrator::AssembleRHSElementVect(mfem::FiniteElement const&,
                                                                mfem::ElementTransformation&, mfem::Vector&)
{
}

void InteriorFaceSubsetLinearIntegrator::AssembleRHSElementVect(mfem::FiniteElement const& el1,
                                                                mfem::FiniteElement const& el2,
                                                                mfem::FaceElementTransformations& Tr,
                                                                mfem::Vector& elvect)
{
    if (inSubset(*faces_, Tr)) return inner_->AssembleRHSElementVect(el1, el2, Tr, elvect);
    // Both cells' dofs are counted, in the same size rule as the two-sided matrix above.
    elvect.SetSize(vdim_ * (el1.GetDof() + el2.GetDof()));
    elvect = 0.0;
}

DomainInteriorFaceIntegrator::DomainInteriorFaceIntegrator(std::unique_ptr<mfem::BilinearFormIntegrator> inner,
                                                           std::unordered_set<int> attributes, int vdim)
    : inner_(std::move(inner)), attributes_(std::move(attributes)), vdim_(vdim)
{
    if (!inner_) throw std::invalid_argument("DomainInteriorFaceIntegrator: the wrapped integrator is null.");
    // The marks are copied once, here; a mark set on the wrapped term after construction does not
    // reach this wrapper.
    if (auto const* marks = dynamic_cast<SolutionChannelMarks const*>(inner_.get()))
    {
        setNewtonResidualMark(marks->newtonResidualMark());
        setAuxSourceMark(marks->auxSourceMark());
    }
}

DomainInteriorFaceIntegrator::~DomainInteriorFaceIntegrator() = default;

// The element transformations of a face carry their cells' attributes, a face neighbour's
// across the partition included.
void DomainInteriorFaceIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                                      mfem::FaceElementTransformations& Tr, mfem::DenseMatrix& elmat)
{
    // The null tests come first because the attribute lookups dereference both cells. With
    // attributes {1, 2}, a face between cells of 1 and 2 is inside, while one between 2 and 3, or
    // a one-sided face, gets zeros.
    bool const inside = Tr.Elem2No >= 0 && Tr.Elem1 != nullptr && Tr.Elem2 != nullptr &&
                        attributes_.contains(Tr.Elem1->Attribute) && attributes_.contains(Tr.Elem2->Attribute);
    if (inside)
    {
        inner_->AssembleFaceMatrix(el1, el2, Tr, elmat);
    }
    else
    {
        elmat.SetSize(vdim_ * (el1.GetDof() + (Tr.Elem2No >= 0 ? el2.GetDof() : 0)));
        elmat = 0.0;
    }
    // Runs after both branches, so the tap sees the final matrix, zero ones included.
    if (auto* tap = matrixTap()) tap->face(Tr, elmat);
}

} // namespace vornel::Core::WeakForms
