/*
 * Checks that variables tied to a finite element space have the right size and values when
 * created, after refinement and after the mesh is replaced. The fixture owns a distributed mesh
 * and an H1 space on it. The mesh tests change that mesh in place and then call applyMeshChange,
 * which must bring the listed fields to the space's new size before their values are compared. The
 * last test builds its own one-element mesh and pins the printed form of a complex variable.
 */
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Mesh/DomainTestFields.hpp"
#include "Core/Mesh/DomainTestMeshes.hpp"

#include <mfem.hpp>

#include <sstream>

using namespace vornel;

namespace {

// A field class that keeps the base's Update.
class Potential : public GfVariable
{
  public:
    using GfVariable::GfVariable;
};

class GfVariableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        auto serial = test::makeBox(2, 2, 2);
        pmesh = test::distribute(serial);
        space = std::make_unique<FeSpaceHOne>(pmesh.get(), 1, 3, 1, mfem::BasisType::GaussLobatto, 0);
    }
    // Members are destroyed in reverse order of declaration, so the space, built on the raw mesh
    // pointer, goes before the mesh.
    std::unique_ptr<mfem::ParMesh> pmesh;
    std::unique_ptr<FeSpaceHOne> space;
};

} // namespace

TEST_F(GfVariableTest, NewVariablesAreZeroAndOnlyRealOnesExposeRealValues)
{
    GfVariable real(*space);
    GfVariableComplex complex(*space);
    EXPECT_EQ(real.getGridFunction().Size(), space->GetVSize());
    EXPECT_EQ(test::maxAbs(real.getGridFunction()), 0.0);
    EXPECT_EQ(test::maxAbs(complex.getGridFunction().real()), 0.0);
    EXPECT_EQ(test::maxAbs(complex.getGridFunction().imag()), 0.0);
    EXPECT_EQ(real.meshManagedRealGridFunction(), &real.getGridFunction());
    EXPECT_EQ(complex.meshManagedRealGridFunction(), nullptr);
    EXPECT_EQ(real.meshManagedSpace(), space.get());

    // Both parts get nonzero values first, so the zero read back below cannot be left over from
    // construction.
    complex.getGridFunction().real() = 1.0;
    complex.getGridFunction().imag() = -2.0;
    complex.meshManagedZero();
    EXPECT_EQ(test::maxAbs(complex.getGridFunction().imag()), 0.0);
}

TEST_F(GfVariableTest, EmptyPolicyKeepsValuesOnRefinementAndZeroesOnReload)
{
    Potential potential(*space);
    mfem::FunctionCoefficient linear(test::linear);
    // A linear function is represented exactly by first-order elements before and after
    // refinement, so interpolation may lose no more than round-off.
    potential.getGridFunction().ProjectCoefficient(linear);

    pmesh->UniformRefinement();
    MeshChangeContext context(nullptr);
    applyMeshChange(MeshChangeEvent::Refinement, context, {&potential});
    ASSERT_EQ(potential.getGridFunction().Size(), space->GetVSize());
    EXPECT_LT(potential.getGridFunction().ComputeMaxError(linear), 1e-12);

    auto serial = test::makeBox(3, 3, 1);
    auto replacement = test::distribute(serial);
    // Swap exchanges the contents and keeps the ParMesh object, so the pointer given to the space
    // still holds.
    pmesh->Swap(*replacement);
    applyMeshChange(MeshChangeEvent::Reload, context, {&potential});
    EXPECT_EQ(potential.getGridFunction().Size(), space->GetVSize());
    EXPECT_EQ(test::maxAbs(potential.getGridFunction()), 0.0);
}

// Nothing maps values onto a reloaded mesh: a field asked to keep "what the update
// produced" starts from zero rather than from stale or uninitialised numbers.
TEST_F(GfVariableTest, KeepingValuesOnReloadGivesZeroNotStaleNumbers)
{
    GfVariable kept(*space);
    GfVariableComplex complex(*space);
    mfem::FunctionCoefficient linear(test::linear);
    for (MeshManagedField* f : std::initializer_list<MeshManagedField*>{&kept, &complex})
        f->meshChangePolicy().set(MeshChangeEvent::Reload, MeshChangeAction::Interpolate);

    // A larger mesh leaves fresh memory behind the old values, a smaller one keeps a head
    // of the old values themselves.
    for (int const layers : {3, 2})
    {
        SCOPED_TRACE(layers);
        // Refilled in each round, or the zeros of the first reload would pass for those of the
        // second.
        kept.getGridFunction().ProjectCoefficient(linear);
        complex.getGridFunction().real() = 1.0;
        auto serial = test::makeBox(layers, layers, 1);
        auto replacement = test::distribute(serial);
        pmesh->Swap(*replacement);
        MeshChangeContext context(nullptr);
        applyMeshChange(MeshChangeEvent::Reload, context, {&kept, &complex});
        ASSERT_EQ(kept.getGridFunction().Size(), space->GetVSize());
        EXPECT_EQ(test::maxAbs(kept.getGridFunction()), 0.0);
        EXPECT_EQ(test::maxAbs(complex.getGridFunction().real()), 0.0);
    }
}

TEST(GfVariableComplex, PrintsEveryEntryWithItsSign)
{
    // The expected string holds both entries, so one process must own the whole mesh.
    VORNEL_SERIAL_ONLY();
    auto serial = mfem::Mesh::MakeCartesian1D(1);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    mfem::H1_FECollection collection(1, 1);
    mfem::ParFiniteElementSpace space(&mesh, &collection);
    GfVariableComplex field(space);
    // First-order elements on a single segment have two unknowns, hence two values per part.
    field.getGridFunction().real() = mfem::Vector({1.0, 3.0});
    field.getGridFunction().imag() = mfem::Vector({2.0, -4.0});
    std::ostringstream os;
    os << field;
    // A negative imaginary part brings its own sign: 3 and -4 print as 3-4j, not 3+-4j.
    EXPECT_EQ(os.str(), "[1+2j, 3-4j]");
}
