/*
 * Checks from two sides a solver that inverts the mass matrix of a discontinuous space. Where the
 * solver reports itself exact, it is applied to a random vector, and the assembled mass matrix
 * must then bring that vector back. A table of meshes, spaces and coefficients gives settings it
 * must turn down, both by a false isExact() and by an exception from Mult. Construction succeeds
 * in either case, so a caller has to ask isExact() before applying the solver.
 */
#include "Numerics/Solvers/DGTensorMassInverseSolver.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <functional>
#include <memory>

using vornel::Numerics::DGTensorMassInverseSolver;

namespace {

// A sheared, stretched and shifted copy of a 2 x 3 x 2 brick: every element is the same
// parallelepiped, not aligned with the axes, with two attributes alternating.
mfem::Mesh affineHexahedra()
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(2, 3, 2, mfem::Element::HEXAHEDRON);
    // The map is linear plus a shift, so its Jacobian is the same everywhere. The determinant is
    // 2(1.5 · 0.7 + 0.4 · 0.1) - 0.3(0.2 · 0.7) = 2.138, which is positive, so the elements keep
    // their orientation.
    mesh.Transform([](mfem::Vector const& p, mfem::Vector& q) {
        q.SetSize(3);
        q(0) = 2.0 * p(0) + 0.3 * p(1) + 1.0;
        q(1) = 0.2 * p(0) + 1.5 * p(1) - 0.4 * p(2);
        q(2) = 0.1 * p(1) + 0.7 * p(2) + 2.0;
    });
    // Attributes count from 1: element 0 gets 1, element 1 gets 2, element 2 gets 1 again. The
    // mesh's own list of attributes is not updated by this, hence the SetAttributes call after the
    // loop.
    for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, 1 + e % 2);
    mesh.SetAttributes();
    return mesh;
}

// Attribute 1 takes the first value, 2.5, and attribute 2 the second, 0.75. The coefficient is
// constant inside an element but jumps between neighbours, so one value used for the whole mesh
// would fail the test.
std::shared_ptr<mfem::Coefficient const> perAttribute()
{
    mfem::Vector values({2.5, 0.75});
    return std::make_shared<mfem::PWConstCoefficient>(values);
}

TEST(DGTensorMassInverseSolver, InvertsTheWeightedMassMatrixForOrdersOneToFive)
{
    mfem::Mesh mesh = affineHexahedra();
    for (int order = 1; order <= 5; ++order)
    {
        SCOPED_TRACE(order);
        mfem::L2_FECollection collection(order, 3, mfem::BasisType::GaussLobatto);
        mfem::FiniteElementSpace space(&mesh, &collection);
        auto rho = perAttribute();
        DGTensorMassInverseSolver inverse(space, rho);
        ASSERT_TRUE(inverse.isExact());
        mfem::BilinearForm mass(&space);
        // The integrator takes a non-const reference, hence the cast. The form deletes the
        // integrator but not the coefficient, which rho keeps alive until the end of the pass.
        mass.AddDomainIntegrator(new mfem::MassIntegrator(const_cast<mfem::Coefficient&>(*rho)));
        mass.Assemble();
        mass.Finalize();
        mfem::Vector x(space.GetTrueVSize());
        // The order doubles as a nonzero seed, so each run sees the same vector.
        x.Randomize(order);
        mfem::Vector y(x.Size());
        y = 1e30; // overwritten, not accumulated
        inverse.Mult(x, y);
        mfem::Vector back(x.Size());
        mass.Mult(y, back);
        back -= x;
        EXPECT_LT(back.Normlinf(), 1e-12 * x.Normlinf());
    }
}

// A row holds factories rather than finished objects, so each mesh, collection and coefficient is
// built only when its case runs. The collection comes back as a raw pointer that the caller must
// own.
struct NotExactCase
{
    char const* name;
    std::function<mfem::Mesh()> mesh;
    std::function<mfem::FiniteElementCollection*()> collection;
    int vdim;
    std::function<std::shared_ptr<mfem::Coefficient const>()> coefficient;
};

TEST(DGTensorMassInverseSolver, IsExactOnlyWhereTheMassMatrixFactors)
{
    auto hexes = [] { return mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON); };
    auto dg = [](int order) {
        return [order] { return static_cast<mfem::FiniteElementCollection*>(
                             new mfem::L2_FECollection(order, 3, mfem::BasisType::GaussLobatto)); };
    };
    auto constant = [](double value) {
        return [value] { return std::shared_ptr<mfem::Coefficient const>(new mfem::ConstantCoefficient(value)); };
    };
    auto curved = [] {
        mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::HEXAHEDRON);
        mesh.Transform([](mfem::Vector const& p, mfem::Vector& q) {
            q = p;
            // The product term makes the element map trilinear, so the elements are no longer
            // parallelepipeds. The determinant stays constant, since q(0) still grows by 1 per
            // unit of p(0); looking at the determinant alone would not tell this mesh from an
            // affine one.
            q(0) += 0.2 * p(1) * p(2);
        });
        return mesh;
    };
    auto inverted = [] {
        mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(1, 1, 1, mfem::Element::HEXAHEDRON);
        mesh.Transform([](mfem::Vector const& p, mfem::Vector& q) {
            q = p;
            // Mirroring one axis turns the sign of the determinant while the element stays a box.
            q(0) = -p(0);
        });
        return mesh;
    };
    auto varying = [] {
        return std::shared_ptr<mfem::Coefficient const>(
            new mfem::FunctionCoefficient([](mfem::Vector const& p) { return 1.0 + p(0); }));
    };
    // Order 6 is one above the highest order the test before this one inverts. The quadrilaterals
    // need a collection of their own because dg() fixes the dimension at 3.
    NotExactCase const cases[] = {
        {"order 6", hexes, dg(6), 1, constant(1.0)},
        {"tetrahedra", [] { return mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::TETRAHEDRON); }, dg(2), 1,
         constant(1.0)},
        {"prisms", [] { return mfem::Mesh::MakeCartesian3D(2, 2, 2, mfem::Element::WEDGE); }, dg(2), 1,
         constant(1.0)},
        {"quadrilaterals", [] { return mfem::Mesh::MakeCartesian2D(2, 2, mfem::Element::QUADRILATERAL); },
         [] { return static_cast<mfem::FiniteElementCollection*>(
                  new mfem::L2_FECollection(2, 2, mfem::BasisType::GaussLobatto)); },
         1, constant(1.0)},
        {"vector space", hexes, dg(2), 3, constant(1.0)},
        {"curved hexahedra", curved, dg(2), 1, constant(1.0)},
        {"inverted element", inverted, dg(2), 1, constant(1.0)},
        {"coefficient varying in an element", hexes, dg(2), 1, varying},
        {"zero coefficient", hexes, dg(2), 1, constant(0.0)},
        {"continuous space", hexes, [] { return static_cast<mfem::FiniteElementCollection*>(
                                            new mfem::H1_FECollection(2, 3)); },
         1, constant(1.0)},
        // Integral-mapped functions carry 1/detJ: their mass matrix has another scaling.
        {"integral map", hexes, [] { return static_cast<mfem::FiniteElementCollection*>(
                                        new mfem::L2_FECollection(2, 3, mfem::BasisType::GaussLobatto,
                                                                  mfem::FiniteElement::INTEGRAL)); },
         1, constant(1.0)},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        mfem::Mesh mesh = c.mesh();
        // The space points to both the mesh and the collection, so they are declared before it and
        // destroyed after it.
        std::unique_ptr<mfem::FiniteElementCollection> collection(c.collection());
        mfem::FiniteElementSpace space(&mesh, collection.get(), c.vdim);
        DGTensorMassInverseSolver inverse(space, c.coefficient());
        EXPECT_FALSE(inverse.isExact());
        mfem::Vector x(space.GetTrueVSize());
        x = 1.0;
        mfem::Vector y(x.Size());
        // The library's verification wraps the message in its own text.
        try
        {
            // A return without an exception is recorded as a failure but does not end the loop, so
            // the remaining cases still run.
            inverse.Mult(x, y);
            ADD_FAILURE() << "Mult did not refuse";
        }
        catch (mfem::ErrorException const& error)
        {
            EXPECT_NE(std::string(error.what())
                          .find("DGTensorMassInverseSolver applied on a mesh it does not support (see isExact())."),
                      std::string::npos);
        }
    }
}

} // namespace
