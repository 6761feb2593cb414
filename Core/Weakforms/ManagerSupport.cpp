#include "Core/Weakforms/ManagerSupport.hpp"

#include <mfem.hpp>

#include <stdexcept>

namespace vornel::WeakFormManager_detail {

namespace {

bool carriesMark(mfem::BilinearFormIntegrator* integrator, bool newton)
{
    auto const* marks = dynamic_cast<SolutionChannelMarks const*>(integrator);
    return marks && (newton ? marks->newtonResidualMark() : marks->auxSourceMark());
}

} // namespace

// The marked integrators are assembled once more into a form of their own that borrows
// them, so that the product equals the marked part of the assembled matrix exactly: dof
// transformations of edge elements, boundary markers and the columns of face neighbours
// on shared interior faces come out as in the main matrix.
bool addMarkedProduct(mfem::ParBilinearForm& main, bool newton, mfem::Vector const& solution, mfem::Vector& out,
                      double scale)
{
    mfem::ParFiniteElementSpace* space = main.ParFESpace();
    mfem::ParBilinearForm marked(space);
    marked.UseExternalIntegrators();
    bool any = false;
    // The marked integrators of one kind, with their attribute arrays where the kind has them.
    auto collect = [&](auto* integrators, auto* attributes, auto add) {
        for (int k = 0; k < integrators->Size(); ++k)
        {
            auto* integ = (*integrators)[k];
            if (!carriesMark(integ, newton)) continue;
            add(integ, attributes ? (*attributes)[k] : nullptr);
            any = true;
        }
    };
    collect(main.GetDBFI(), main.GetDBFI_Marker(), [&](auto* integ, mfem::Array<int>* a) {
        a ? marked.AddDomainIntegrator(integ, *a) : marked.AddDomainIntegrator(integ);
    });
    collect(main.GetBBFI(), main.GetBBFI_Marker(), [&](auto* integ, mfem::Array<int>* a) {
        a ? marked.AddBoundaryIntegrator(integ, *a) : marked.AddBoundaryIntegrator(integ);
    });
    collect(main.GetBFBFI(), main.GetBFBFI_Marker(), [&](auto* integ, mfem::Array<int>* a) {
        a ? marked.AddBdrFaceIntegrator(integ, *a) : marked.AddBdrFaceIntegrator(integ);
    });
    mfem::Array<mfem::Array<int>*>* noAttributes = nullptr;
    collect(main.GetFBFI(), noAttributes, [&](auto* integ, mfem::Array<int>*) { marked.AddInteriorFaceIntegrator(integ); });
    if (!any) return false;
    bool const faces = marked.GetFBFI()->Size() > 0;
    marked.Assemble(0);
    marked.Finalize(0);
    auto const& matrix = marked.SpMat();
    // Read only: the grid function is a view for the face-neighbour exchange.
    mfem::ParGridFunction values(space, const_cast<double*>(solution.GetData()));
    if (faces)
    {
        // Every process takes part: the exchange is collective even without shared faces.
        values.ExchangeFaceNbrData();
        mfem::Vector const& neighbours = values.FaceNbrData();
        mfem::Vector extended(values.Size() + neighbours.Size());
        extended.SetVector(values, 0);
        extended.SetVector(neighbours, values.Size());
        if (matrix.Width() != extended.Size())
            throw std::runtime_error("WeakFormManager: the face-neighbour columns of the solution channel do not "
                                     "match the space.");
        matrix.AddMult(extended, out, scale);
    }
    else
    {
        matrix.AddMult(values, out, scale);
    }
    return true;
}

} // namespace vornel::WeakFormManager_detail
