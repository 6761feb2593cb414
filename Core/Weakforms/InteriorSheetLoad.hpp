#pragma once
// A load on the faces inside the mesh that a boundary marker selects (a charged sheet, a
// displacement given on an internal surface) for discontinuous spaces, whose boundary-face
// terms the library applies on the mesh's outer faces only. Each of the two cells of a face
// takes half of the load, ∫_F g {v}: a continuous test function then sees all of it, as the
// continuous formulation's boundary-element load does, and the interior-penalty forms stay
// consistent, the jump of the normal flux across the sheet being g. Each cell integrates its
// own half over the pieces of the sheet it touches, whether the cell across is this
// process's or another's, as fine or coarser. The form files itself on the cells and finds
// its pieces again before every assembly, on every process, so that it follows a refined or
// redistributed mesh.
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/MeshQuery.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms {

// The pieces of the last preparation and the mesh they were found on.
struct SheetPieces
{
    std::unordered_map<int, std::vector<InteriorFacePiece>> byCell;
    mfem::ParMesh* mesh = nullptr;
};

class InteriorSheetLoadForm : public LinearFormTrait
{
  public:
    // `domain`: the volume attributes of the model, none for a model on the whole mesh. On a
    // face where the model ends (one cell in `domain`, the other not) the model's cell takes
    // all of g, and n points out of it.
    // g = the density: a surface charge, say.
    InteriorSheetLoadForm(std::string name, Marker const& sheet, std::shared_ptr<mfem::Coefficient const> density,
                          std::unordered_set<int> domain = {});
    // g = q·n, n the unit normal of the marker's boundary elements as they are oriented.
    InteriorSheetLoadForm(std::string name, Marker const& sheet, std::shared_ptr<mfem::VectorCoefficient const> flux,
                          std::unordered_set<int> domain = {});
    ~InteriorSheetLoadForm() override;

    // Whether any boundary element of the marker lies on a face inside the mesh, on any
    // process. Collective.
    static bool anyOn(mfem::ParMesh& mesh, Marker const& sheet);

    std::string_view getName() const override { return name_; }
    mfem::LinearFormIntegrator* getIntegrator() override;
    void prepareAssembly(mfem::ParFiniteElementSpace& space) override;

  private:
    std::string name_;
    Marker sheet_;
    std::shared_ptr<SheetPieces> pieces_;
    std::unique_ptr<mfem::LinearFormIntegrator> integrator_;
};

} // namespace vornel::Core::WeakForms
