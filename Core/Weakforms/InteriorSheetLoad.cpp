#include "Core/Weakforms/InteriorSheetLoad.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/AdjacentElement.hpp"
#include "Core/Mesh/MeshQuery.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace vornel::Core::WeakForms {

namespace {

// The attribute of the cell across a piece from this process's cell: a cell of this process,
// or a face neighbour, which a piece on the partition reaches through the mesh's face
// information whatever the transformation holds for it. False where none is known.
bool attributeAcross(mfem::ParMesh const& mesh, InteriorFacePiece const& piece,
                     mfem::FaceElementTransformations const& T, int& attribute)
{
    if (piece.shared)
    {
        int const neighbour = T.Elem2No - mesh.GetNE();
        if (neighbour < 0 || neighbour >= mesh.face_nbr_elements.Size()) return false;
        attribute = mesh.face_nbr_elements[neighbour]->GetAttribute();
        return true;
    }
    VolumeAcross const other = volumeOnSide(mesh, piece.face, piece.side == 1 ? 1 : 0);
    if (other.element < 0) return false;
    attribute = other.attribute;
    return true;
}

// Half of g times the shape functions of each cell on the pieces of the sheet it touches,
// integrated over the piece from the cell's side; zero on other cells. Each cell takes its
// own half wherever the cell across lies, so a face on the partition or between cells of
// different refinement is loaded once on each side.
class SheetIntegrator : public mfem::LinearFormIntegrator
{
  public:
    SheetIntegrator(std::shared_ptr<mfem::Coefficient const> density,
                    std::shared_ptr<mfem::VectorCoefficient const> flux, std::shared_ptr<SheetPieces const> pieces,
                    std::unordered_set<int> domain)
        : density_(std::move(density)), flux_(std::move(flux)), pieces_(std::move(pieces)), domain_(std::move(domain))
    {
    }

    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& Tr,
                                mfem::Vector& elvect) override
    {
        int const dof = el.GetDof();
        elvect.SetSize(dof);
        elvect = 0.0;
        if (pieces_->mesh == nullptr) return;
        int const cell = Tr.ElementNo;
        auto const found = pieces_->byCell.find(cell);
        if (found == pieces_->byCell.end()) return;
        // The pieces' transformations are the mesh's own objects, `Tr` among them: it is not
        // read past this point.
        mfem::Vector shape(dof);
        for (auto const& piece : found->second)
        {
            auto& T = piece_transformation(*pieces_->mesh, piece);
            double share = 0.5;
            double orientation = piece.orientation;
            int across = 0;
            if (!domain_.empty() && attributeAcross(*pieces_->mesh, piece, T, across))
            {
                bool const mine = domain_.contains(pieces_->mesh->GetAttribute(cell));
                // Where the model ends at the face, its cell takes all of the load, with the
                // normal pointing out of it as on the outer boundary: the cell across carries
                // no form of the model.
                if (mine != domain_.contains(across))
                {
                    if (!mine) continue;
                    share = 1.0;
                    orientation = piece.side == 1 ? 1.0 : -1.0;
                }
            }
            int const dim = T.GetSpaceDim();
            mfem::Vector q(dim);
            mfem::Vector normal(dim);
            mfem::IntegrationRule const* rule = IntRule;
            if (rule == nullptr) rule = &mfem::IntRules.Get(T.GetGeometryType(), 2 * el.GetOrder() + 2);
            for (int i = 0; i < rule->GetNPoints(); ++i)
            {
                mfem::IntegrationPoint const& ip = rule->IntPoint(i);
                T.SetAllIntPoints(&ip);
                double g = 0.0;
                if (density_)
                    g = const_cast<mfem::Coefficient&>(*density_).Eval(T, ip) * T.Weight();
                else
                {
                    // Scaled by the area element; turned to the boundary element's side.
                    mfem::CalcOrtho(T.Jacobian(), normal);
                    const_cast<mfem::VectorCoefficient&>(*flux_).Eval(q, T, ip);
                    g = orientation * (q * normal);
                }
                el.CalcShape(piece.side == 1 ? T.GetElement1IntPoint() : T.GetElement2IntPoint(), shape);
                elvect.Add(share * ip.weight * g, shape);
            }
        }
    }

    void AssembleRHSElementVect(mfem::FiniteElement const&, mfem::FaceElementTransformations&, mfem::Vector&) override
    {
        throw std::logic_error("InteriorSheetLoadForm assembles on cells only.");
    }
    using mfem::LinearFormIntegrator::AssembleRHSElementVect;

  private:
    std::shared_ptr<mfem::Coefficient const> density_;
    std::shared_ptr<mfem::VectorCoefficient const> flux_;
    std::shared_ptr<SheetPieces const> pieces_;
    std::unordered_set<int> domain_;
};

} // namespace

InteriorSheetLoadForm::InteriorSheetLoadForm(std::string name, Marker const& sheet,
                                             std::shared_ptr<mfem::Coefficient const> density,
                                             std::unordered_set<int> domain)
    : LinearFormTrait(Marker(Where::Volume, true), false), name_(std::move(name)), sheet_(sheet),
      pieces_(std::make_shared<SheetPieces>())
{
    if (!density) throw std::invalid_argument("InteriorSheetLoadForm '" + name_ + "': the density is null.");
    integrator_ = std::make_unique<SheetIntegrator>(std::move(density), nullptr, pieces_, std::move(domain));
}

InteriorSheetLoadForm::InteriorSheetLoadForm(std::string name, Marker const& sheet,
                                             std::shared_ptr<mfem::VectorCoefficient const> flux,
                                             std::unordered_set<int> domain)
    : LinearFormTrait(Marker(Where::Volume, true), false), name_(std::move(name)), sheet_(sheet),
      pieces_(std::make_shared<SheetPieces>())
{
    if (!flux) throw std::invalid_argument("InteriorSheetLoadForm '" + name_ + "': the flux is null.");
    integrator_ = std::make_unique<SheetIntegrator>(nullptr, std::move(flux), pieces_, std::move(domain));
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
    auto& mesh = *space.GetParMesh();
    pieces_->byCell = interior_boundary_pieces(mesh, sheet_);
    pieces_->mesh = &mesh;
}

} // namespace vornel::Core::WeakForms
