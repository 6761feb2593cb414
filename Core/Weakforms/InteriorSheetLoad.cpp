#include "Core/Weakforms/InteriorSheetLoad.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/MeshQuery.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>

namespace vornel::Core::WeakForms {

namespace {

// Half of g times the shape functions of each cell of a listed face; zero elsewhere. On a
// face on the partition the library keeps the first part, this process's cell.
class SheetIntegrator : public mfem::LinearFormIntegrator
{
  public:
    SheetIntegrator(std::shared_ptr<mfem::Coefficient const> density,
                    std::shared_ptr<mfem::VectorCoefficient const> flux,
                    std::shared_ptr<std::unordered_map<int, double> const> faces)
        : density_(std::move(density)), flux_(std::move(flux)), faces_(std::move(faces))
    {
    }

    void AssembleRHSElementVect(mfem::FiniteElement const&, mfem::ElementTransformation&, mfem::Vector&) override
    {
        throw std::logic_error("InteriorSheetLoadForm assembles on interior faces only.");
    }

    void AssembleRHSElementVect(mfem::FiniteElement const& el1, mfem::FiniteElement const& el2,
                                mfem::FaceElementTransformations& T, mfem::Vector& elvect) override
    {
        int const dof1 = el1.GetDof();
        int const dof2 = el2.GetDof();
        elvect.SetSize(dof1 + dof2);
        elvect = 0.0;
        auto const found = faces_->find(T.ElementNo);
        if (found == faces_->end()) return;
        double const orientation = found->second;
        // The second cell's shapes only where it is this process's: across the partition the
        // library keeps the first part alone.
        bool const both = T.Elem2No >= 0 && T.mesh != nullptr && T.Elem2No < T.mesh->GetNE();
        int const dim = T.GetSpaceDim();
        mfem::Vector shape1(dof1);
        mfem::Vector shape2(dof2);
        mfem::Vector q(dim);
        mfem::Vector normal(dim);
        mfem::IntegrationRule const* rule = IntRule;
        if (rule == nullptr)
            rule = &mfem::IntRules.Get(T.GetGeometryType(), 2 * std::max(el1.GetOrder(), el2.GetOrder()) + 2);
        for (int i = 0; i < rule->GetNPoints(); ++i)
        {
            mfem::IntegrationPoint const& ip = rule->IntPoint(i);
            T.SetAllIntPoints(&ip);
            double g = 0.0;
            if (density_)
            {
                g = const_cast<mfem::Coefficient&>(*density_).Eval(T, ip) * T.Weight();
            }
            else
            {
                // Out of the first cell, scaled by the area element; turned to the boundary
                // element's side.
                mfem::CalcOrtho(T.Jacobian(), normal);
                const_cast<mfem::VectorCoefficient&>(*flux_).Eval(q, T, ip);
                g = orientation * (q * normal);
            }
            double const half = 0.5 * ip.weight * g;
            el1.CalcShape(T.GetElement1IntPoint(), shape1);
            for (int k = 0; k < dof1; ++k) elvect(k) += half * shape1(k);
            if (!both) continue;
            el2.CalcShape(T.GetElement2IntPoint(), shape2);
            for (int k = 0; k < dof2; ++k) elvect(dof1 + k) += half * shape2(k);
        }
    }
    using mfem::LinearFormIntegrator::AssembleRHSElementVect;

  private:
    std::shared_ptr<mfem::Coefficient const> density_;
    std::shared_ptr<mfem::VectorCoefficient const> flux_;
    std::shared_ptr<std::unordered_map<int, double> const> faces_;
};

} // namespace

InteriorSheetLoadForm::InteriorSheetLoadForm(std::string name, Marker const& sheet,
                                             std::shared_ptr<mfem::Coefficient const> density)
    : LinearFormTrait(Marker(Where::Volume, true), true), name_(std::move(name)), sheet_(sheet),
      faces_(std::make_shared<std::unordered_map<int, double>>())
{
    if (!density) throw std::invalid_argument("InteriorSheetLoadForm '" + name_ + "': the density is null.");
    integrator_ = std::make_unique<SheetIntegrator>(std::move(density), nullptr, faces_);
}

InteriorSheetLoadForm::InteriorSheetLoadForm(std::string name, Marker const& sheet,
                                             std::shared_ptr<mfem::VectorCoefficient const> flux)
    : LinearFormTrait(Marker(Where::Volume, true), true), name_(std::move(name)), sheet_(sheet),
      faces_(std::make_shared<std::unordered_map<int, double>>())
{
    if (!flux) throw std::invalid_argument("InteriorSheetLoadForm '" + name_ + "': the flux is null.");
    integrator_ = std::make_unique<SheetIntegrator>(nullptr, std::move(flux), faces_);
}

InteriorSheetLoadForm::~InteriorSheetLoadForm() = default;

mfem::LinearFormIntegrator* InteriorSheetLoadForm::getIntegrator()
{
    return integrator_.release();
}

bool InteriorSheetLoadForm::anyOn(mfem::ParMesh& mesh, Marker const& sheet)
{
    // Until the neighbours are exchanged a face on the partition reads as an outer one.
    mesh.ExchangeFaceNbrData();
    int inside = 0;
    for (int b = 0; b < mesh.GetNBE() && inside == 0; ++b)
        if (sheet.contains(mesh.GetBdrAttribute(b)) &&
            !mesh.GetFaceInformation(mesh.GetBdrElementFaceIndex(b)).IsBoundary())
            inside = 1;
    Parallel::GlobalMax(inside);
    return inside != 0;
}

void InteriorSheetLoadForm::prepareAssembly(mfem::ParFiniteElementSpace& space)
{
    *faces_ = interior_boundary_faces(*space.GetParMesh(), sheet_);
}

} // namespace vornel::Core::WeakForms
