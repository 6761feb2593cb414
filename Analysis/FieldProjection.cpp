/*
 * Carries coefficient functions defined on the parent mesh over to a body's own mesh as grid
 * functions. projectField chooses a space and a wrapper from the function's value type and field
 * support, and project then lets each element evaluate the wrapper at its nodes. The wrapper finds
 * the parent element and asks the original engine there. Element values are collected first and
 * scattered into the field only when all elements are done. The resulting fields refer to the
 * spaces of BodySpaces, which must therefore outlive them.
 */
#include "Analysis/FieldProjection.hpp"

#include "Analysis/ElementChunks.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"

#include <mfem.hpp>

#include <format>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace vornel {

namespace {

constexpr int dimension = 3;
// This and the next constant carry the values of the library's Ordering::byNODES and
// BasisType::GaussLobatto.
constexpr int byNodes = 0;
constexpr int gaussLobatto = 1;

// The parent-element transformation of the calling thread, shared by the evaluators and
// reused for every evaluation.
mfem::IsoparametricTransformation& parentTransformation()
{
    // The next evaluation on the same thread overwrites this object, so a reference to it must not
    // be kept from one evaluation to the next.
    thread_local mfem::IsoparametricTransformation transformation;
    return transformation;
}

// Where a sub-mesh element sits in the parent mesh. A sub-mesh element and its parent
// element share their reference coordinates, so the point carries over unchanged.
class ParentElements
{
  public:
    // Copies only the pointers out of the body: the BodyMesh itself may go, but the parent mesh
    // and the element map must outlive this object.
    explicit ParentElements(BodyMesh const& body) : parent_mesh_(body.parent), parent_element_map_(body.parentElements)
    {
    }

    // With a map of {4, 7, 9}, sub-mesh element 1 is looked up as parent element 7 at the same ip.
    // The point is set on the parent transformation because an engine may read its position or
    // Jacobian from there. The transformation keeps a pointer to ip, so the result is valid no
    // longer than ip is.
    mfem::ElementTransformation& locate(mfem::ElementTransformation const& T, mfem::IntegrationPoint const& ip) const
    {
        auto& parent = parentTransformation();
        parent_mesh_->GetElementTransformation((*parent_element_map_)[T.ElementNo], &parent);
        parent.SetIntPoint(&ip);
        return parent;
    }

  private:
    mfem::ParMesh const* parent_mesh_;
    mfem::Array<int> const* parent_element_map_;
};

// A scalar engine as seen from the body's mesh: it shares ownership of the original engine and
// moves each evaluation to the parent element.
class SubmeshScalar : public ScalarEngine<SubmeshScalar>
{
  public:
    SubmeshScalar(std::shared_ptr<mfem::Coefficient const> engine, BodyMesh const& body)
        : engine_(std::move(engine)), parent_(body)
    {
    }

    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        // Engines are reentrant; the library's interface merely lacks the const.
        return const_cast<mfem::Coefficient&>(*engine_).Eval(parent_.locate(T, ip), ip);
    }

  private:
    std::shared_ptr<mfem::Coefficient const> engine_;
    ParentElements parent_;
};

class SubmeshVector : public VectorEngine<SubmeshVector>
{
  public:
    // The fixed size of 3 matches the continuous and discontinuous vector spaces; projectVector
    // checks the engine's own size before it builds one of these.
    SubmeshVector(std::shared_ptr<mfem::VectorCoefficient const> engine, BodyMesh const& body)
        : VectorEngine<SubmeshVector>(3), engine_(std::move(engine)), parent_(body)
    {
    }

    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        const_cast<mfem::VectorCoefficient&>(*engine_).Eval(V, parent_.locate(T, ip), ip);
    }

  private:
    std::shared_ptr<mfem::VectorCoefficient const> engine_;
    ParentElements parent_;
};

// A 3 x 3 matrix as its diagonal and then its upper off-diagonal entries.
class SubmeshMatrix : public VectorEngine<SubmeshMatrix>
{
  public:
    SubmeshMatrix(std::shared_ptr<mfem::MatrixCoefficient const> engine, BodyMesh const& body)
        : VectorEngine<SubmeshMatrix>(6), engine_(std::move(engine)), parent_(body)
    {
    }

    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        auto& engine = const_cast<mfem::MatrixCoefficient&>(*engine_);
        // Sized by the engine, which may be larger than 3 x 3; only the leading 3 x 3 block is
        // read below.
        mfem::DenseMatrix M(engine.GetHeight(), engine.GetWidth());
        engine.Eval(M, parent_.locate(T, ip), ip);
        V.SetSize(6);
        // The rows (1, 2, 3), (2, 4, 5), (3, 5, 6) give V = (1, 4, 6, 5, 3, 2). Entries below the
        // diagonal are not read, and this order fixes the component order of the exported field.
        V(0) = M(0, 0);
        V(1) = M(1, 1);
        V(2) = M(2, 2);
        V(3) = M(1, 2);
        V(4) = M(0, 2);
        V(5) = M(0, 1);
    }

  private:
    std::shared_ptr<mfem::MatrixCoefficient const> engine_;
    ParentElements parent_;
};

// One lock per projection kind; it serialises only the preparation of a thread's
// evaluator, never the evaluation.
std::mutex scalarLock, vectorLock, tensorLock, namedPartLock, complexPartLock;

// Projects element by element in contiguous chunks and scatters the element values in
// ascending element order, so a degree of freedom shared by several elements keeps the
// value of the last of them.
template <typename Wrapper>
std::unique_ptr<mfem::ParGridFunction> project(mfem::ParFiniteElementSpace& space, std::string const& fieldName,
                                               std::mutex& lock,
                                               std::function<std::unique_ptr<Wrapper>()> const& prepare)
{
    // The grid function refers to the space without owning it, so the space has to live as long as
    // the returned field.
    auto field = std::make_unique<mfem::ParGridFunction>(&space);
    *field = 0.0;
    PerformanceTracker tracker("FieldExporter::project(" + fieldName + ")");

    int const elements = space.GetNE();
    // One slot per element, filled by the chunk that covers the element. An exception in a chunk
    // is rethrown by run, so the scatter below is never reached and no half-filled field is
    // returned.
    ElementProjection record(elements);

    // The state a thread prepares before its first chunk.
    std::unique_ptr<Wrapper> wrapper;
    mfem::IsoparametricTransformation transformation;
    mfem::DofTransformation dofTransformation;
    auto const* mesh = space.GetMesh();

    ElementChunks::run(elements, [&](int, int first, int last) {
        // Built by the first chunk and reused by the later ones. A process without elements of the
        // body runs no chunk, so prepare is not called there.
        if (!wrapper)
        {
            std::lock_guard guard(lock);
            wrapper = prepare();
        }
        for (int e = first; e < last; ++e)
        {
            auto& vdofs = record.vdofs[e];
            auto& values = record.values[e];
            space.GetElementVDofs(e, vdofs, dofTransformation);
            // One value per node and component: a linear hexahedron with three components has 8 ·
            // 3 = 24 values, all nodes of the first component first, as in vdofs.
            values.SetSize(vdofs.Size());
            mesh->GetElementTransformation(e, &transformation);
            auto const* element = space.GetFE(e);
            // The two Project overloads differ in what they evaluate, a number or a vector per
            // node, so the wrapper's base class decides at compile time.
            if constexpr (std::derived_from<Wrapper, mfem::Coefficient>)
                element->Project(static_cast<mfem::Coefficient&>(*wrapper), transformation, values);
            else
                element->Project(static_cast<mfem::VectorCoefficient&>(*wrapper), transformation, values);
            // Project gives values in the element's own basis; where the space defines a
            // transformation, they must be turned into the global one before the scatter. A null
            // pointer means there is nothing to convert.
            if (dofTransformation.GetDofTransformation() != nullptr) dofTransformation.TransformPrimal(values);
        }
    });

    // A degree of freedom shared by elements 2 and 5 ends with the value of 5. Nothing is
    // exchanged with other processes here, so each keeps the values of its own elements.
    for (int e = 0; e < elements; ++e) field->SetSubVector(record.vdofs[e], record.values[e]);
    return field;
}

// Only three-component vector engines fit the vector spaces, and the tensor export reads
// the upper triangle of a 3 x 3 block; anything else would be read or written out of bounds.
void requireThreeComponents(mfem::VectorCoefficient const& engine, std::string const& name)
{
    // The library's accessor lacks the const.
    int const components = const_cast<mfem::VectorCoefficient&>(engine).GetVDim();
    if (components != 3)
        throw std::runtime_error(std::format(
            "FieldExporter: vector function \"{}\" has {} components; only three-component vectors can be exported.",
            name, components));
}

void requireThreeByThree(mfem::MatrixCoefficient const& engine, std::string const& name)
{
    // Larger matrices pass, but only their leading 3 x 3 block is exported.
    if (engine.GetHeight() < 3 || engine.GetWidth() < 3)
        throw std::runtime_error(std::format(
            "FieldExporter: matrix function \"{}\" is {} x {}; only matrices of at least 3 x 3 can be exported.", name,
            engine.GetHeight(), engine.GetWidth()));
}

// Returned rather than thrown, so that the throw stands in the switch itself and visibly ends the
// branch.
std::runtime_error unsupportedSupport(std::string const& name)
{
    return std::runtime_error("Unsupported spatial dependency for coefficient function: " + name);
}

std::runtime_error localNotScalar(std::string const& name)
{
    return std::runtime_error("Local function only supported for scalar values: " + name);
}

std::unique_ptr<mfem::ParGridFunction> projectVector(mfem::ParFiniteElementSpace& space, std::string const& name,
                                                     std::mutex& lock,
                                                     std::shared_ptr<mfem::VectorCoefficient const> const& engine,
                                                     BodyMesh const& body)
{
    // Checked ahead of project, not inside prepare: a process without elements never calls prepare
    // and would miss the error.
    requireThreeComponents(*engine, name);
    return project<SubmeshVector>(space, name, lock,
                                  [&] { return std::make_unique<SubmeshVector>(engine, body); });
}

} // namespace

// Owns nothing: the mesh, its parent and the element map all belong to or are reached through the
// sub-mesh, which must outlive this object.
BodyMesh::BodyMesh(mfem::ParSubMesh& subMesh)
    : mesh(subMesh), parent(subMesh.GetParent()), parentElements(&subMesh.GetParentElementIDMap())
{
}

// For a mesh that is not a library sub-mesh and so knows no parent: the caller supplies the map,
// with one parent element number for each element of mesh.
BodyMesh::BodyMesh(mfem::ParMesh& mesh, mfem::ParMesh const& parent, mfem::Array<int> const& parentElements)
    : mesh(mesh), parent(&parent), parentElements(&parentElements)
{
}

// The component counts 1, 3 and 6 must agree with the sizes of SubmeshScalar, SubmeshVector and
// SubmeshMatrix. The cell-constant space stays at order 0 whatever the export order is, and the
// continuous ones need order 1 or higher.
BodySpaces::BodySpaces(mfem::ParMesh& mesh, int order)
    : cellConstantScalar(std::make_unique<FeSpaceLTwo>(&mesh, 0, dimension, 1, byNodes)),
      continuousScalar(std::make_unique<FeSpaceHOne>(&mesh, order, dimension, 1, gaussLobatto, byNodes)),
      continuousVector(std::make_unique<FeSpaceHOne>(&mesh, order, dimension, 3, gaussLobatto, byNodes)),
      continuousTensor(std::make_unique<FeSpaceHOne>(&mesh, order, dimension, 6, gaussLobatto, byNodes)),
      discontinuousScalar(std::make_unique<FeSpaceLTwo>(&mesh, order, dimension, 1, byNodes)),
      discontinuousVector(std::make_unique<FeSpaceLTwo>(&mesh, order, dimension, 3, byNodes)),
      discontinuousTensor(std::make_unique<FeSpaceLTwo>(&mesh, order, dimension, 6, byNodes))
{
}

BodySpaces::~BodySpaces() = default;

ProjectedField::ProjectedField(std::string name, std::unique_ptr<mfem::ParGridFunction> field)
    : name(std::move(name)), field(std::move(field))
{
}
// Moving hands over the grid function without relocating it, so the pointer that
// FieldExporter::save registers before its move stays valid.
ProjectedField::ProjectedField(ProjectedField&&) noexcept = default;
ProjectedField& ProjectedField::operator=(ProjectedField&&) noexcept = default;
ProjectedField::~ProjectedField() = default;

ElementProjection::ElementProjection(int elements)
    : vdofs(static_cast<std::size_t>(elements)), values(static_cast<std::size_t>(elements))
{
}
ElementProjection::~ElementProjection() = default;

// Gives one field for most functions and two for a complex vector asked for by its whole name. A
// function that cannot be exported throws, so the result is never empty.
std::vector<ProjectedField> projectField(std::string const& name, BodyMesh const& body, BodySpaces& spaces,
                                         CoefficientFunctionManager const& manager)
{
    std::vector<ProjectedField> fields;

    // One half of a complex function asked for by its own name.
    if (auto half = manager.resolveComplexVectorHalf(name))
    {
        // This path ends before the type query, so a name that resolves to a half is not looked up
        // as a function of its own.
        fields.emplace_back(name, projectVector(*spaces.continuousVector, name, namedPartLock, half, body));
        return fields;
    }

    switch (manager.queryCffType(name))
    {
    case CffEngineValueType::Scalar:
    {
        auto function = manager.getCffScalar(name);
        mfem::ParFiniteElementSpace* space = nullptr;
        switch (function->getFieldSupport())
        {
        case FieldSupport::Uniform:
        // Both kinds have a single value within an element, so one degree of freedom per element
        // is enough; a uniform value is simply repeated.
        case FieldSupport::PerCell: space = spaces.cellConstantScalar.get(); break;
        case FieldSupport::Continuous: space = spaces.continuousScalar.get(); break;
        case FieldSupport::Discontinuous: space = spaces.discontinuousScalar.get(); break;
        default: throw unsupportedSupport(name);
        }
        auto engine = function->getEngine();
        // The lambda refers to the local engine pointer, which is fine because project calls it
        // only before returning; the wrapper takes its own share.
        fields.emplace_back(name, project<SubmeshScalar>(*space, name, scalarLock, [&] {
                                return std::make_unique<SubmeshScalar>(engine, body);
                            }));
        return fields;
    }
    case CffEngineValueType::Vector:
    {
        auto function = manager.getCffVector(name);
        mfem::ParFiniteElementSpace* space = nullptr;
        switch (function->getFieldSupport())
        {
        case FieldSupport::Uniform:
        // Among the spaces of a body only the scalar one is cell-constant, so a vector of this
        // support has no space to go to.
        case FieldSupport::PerCell: throw localNotScalar(name);
        case FieldSupport::Continuous: space = spaces.continuousVector.get(); break;
        case FieldSupport::Discontinuous: space = spaces.discontinuousVector.get(); break;
        default: throw unsupportedSupport(name);
        }
        fields.emplace_back(name, projectVector(*space, name, vectorLock, function->getEngine(), body));
        return fields;
    }
    case CffEngineValueType::Matrix:
    {
        auto function = manager.getCffMatrix(name);
        mfem::ParFiniteElementSpace* space = nullptr;
        switch (function->getFieldSupport())
        {
        case FieldSupport::Uniform:
        case FieldSupport::PerCell: throw localNotScalar(name);
        case FieldSupport::Continuous: space = spaces.continuousTensor.get(); break;
        case FieldSupport::Discontinuous: space = spaces.discontinuousTensor.get(); break;
        default: throw unsupportedSupport(name);
        }
        auto engine = function->getEngine();
        // As for vectors, the size is checked before project so that a process without elements
        // raises the same error.
        requireThreeByThree(*engine, name);
        fields.emplace_back(name, project<SubmeshMatrix>(*space, name, tensorLock, [&] {
                                return std::make_unique<SubmeshMatrix>(engine, body);
                            }));
        return fields;
    }
    case CffEngineValueType::ComplexVector:
    {
        auto function = manager.getCffComplexVector(name);
        // A function "E" yields the fields "E-Real" and "E-Imag", each resolved by the same lookup
        // that serves a half asked for by its own name.
        for (auto const* suffix : {"-Real", "-Imag"})
        {
            std::string const part = name + suffix;
            mfem::ParFiniteElementSpace* space = nullptr;
            switch (function->getFieldSupport())
            {
            case FieldSupport::Continuous: space = spaces.continuousVector.get(); break;
            case FieldSupport::Discontinuous: space = spaces.discontinuousVector.get(); break;
            default: throw std::runtime_error("ComplexVector field support not supported: " + part);
            }
            // May come back empty, which has to be caught before projectVector dereferences it.
            auto half = manager.resolveComplexVectorHalf(part);
            if (!half)
                throw std::runtime_error(std::format("FieldExporter: no engine for the part \"{}\".", part));
            fields.emplace_back(part, projectVector(*space, part, complexPartLock, half, body));
        }
        return fields;
    }
    default: throw std::runtime_error("Unknown CffEngine");
    }
}

} // namespace vornel
