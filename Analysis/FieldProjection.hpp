#pragma once
// Turns a named coefficient function, defined on the whole mesh, into finite-element
// fields on one body's sub-mesh: the space follows the function's kind and spatial
// support, and the values come from an element-by-element projection in which each
// sub-mesh element evaluates the function on its parent element.
#include <memory>
#include <string>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class CoefficientFunctionManager;
class FeSpaceHOne;
class FeSpaceLTwo;

// A body's mesh with, for each of its elements, the parent element it stands for: a
// sub-mesh of the distributed mesh, or a process's own piece of a nonconforming one.
struct BodyMesh
{
    BodyMesh(mfem::ParSubMesh& subMesh);
    BodyMesh(mfem::ParMesh& mesh, mfem::ParMesh const& parent, mfem::Array<int> const& parentElements);

    mfem::ParMesh& mesh;
    mfem::ParMesh const* parent;
    mfem::Array<int> const* parentElements;
};

// The seven spaces of one body for one export order p, all for dimension 3 with the
// components ordered by nodes. They live for one save.
class BodySpaces
{
  public:
    BodySpaces(mfem::ParMesh& mesh, int order);
    ~BodySpaces();

    BodySpaces(BodySpaces const&) = delete;
    BodySpaces& operator=(BodySpaces const&) = delete;

    std::unique_ptr<FeSpaceLTwo> cellConstantScalar;   // L2, order 0
    std::unique_ptr<FeSpaceHOne> continuousScalar;     // H1, order p
    std::unique_ptr<FeSpaceHOne> continuousVector;     // H1, order p, 3 components
    std::unique_ptr<FeSpaceHOne> continuousTensor;     // H1, order p, 6 components
    std::unique_ptr<FeSpaceLTwo> discontinuousScalar;  // L2, order p
    std::unique_ptr<FeSpaceLTwo> discontinuousVector;  // L2, order p, 3 components
    std::unique_ptr<FeSpaceLTwo> discontinuousTensor;  // L2, order p, 6 components
};

// One exported field: the function's name (or the name of one half of a complex
// function) and its values on the body.
struct ProjectedField
{
    ProjectedField(std::string name, std::unique_ptr<mfem::ParGridFunction> field);
    ProjectedField(ProjectedField&&) noexcept;
    ProjectedField& operator=(ProjectedField&&) noexcept;
    ~ProjectedField();

    std::string name;
    std::unique_ptr<mfem::ParGridFunction> field;
};

// The per-element result of one projection: each sub-mesh element's vector degrees of
// freedom and its projected local values.
struct ElementProjection
{
    explicit ElementProjection(int elements);
    ~ElementProjection();

    std::vector<mfem::Array<int>> vdofs;
    std::vector<mfem::Vector> values;
};

// One field, or two for a complex-vector function ("-Real" then "-Imag"). Local to the
// process: no communication.
std::vector<ProjectedField> projectField(std::string const& name, BodyMesh const& body, BodySpaces& spaces,
                                         CoefficientFunctionManager const& manager);

} // namespace vornel
