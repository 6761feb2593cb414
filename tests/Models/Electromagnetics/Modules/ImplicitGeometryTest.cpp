// Iron described by a level set: positive everywhere it is the meshed iron block, negative
// everywhere vacuum, and a plane through the elements stores the energy of the exact
// two-region field; the forms, engines and refusals as documented.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/IntegratorsFA.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Modules/ImplicitGeometry/TimeDomainMagneticImplicitGeometryMaterial.hpp"
#include "Models/Electromagnetics/Modules/VacuumConstants.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "Models/Electromagnetics/Modules/ModulesTestSupport.hpp"
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <limits>
#include <mfem.hpp>

#include <format>

using namespace vornel;
using vornel::Electromagnetics::Common::Formulation;
using vornel::Electromagnetics::Modules::nu0;
using vornel::Electromagnetics::Modules::ImplicitGeometry::TimeDomainMagneticImplicitGeometryMaterial;
using vornel::Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel;
using vornel::test::worldSize;

namespace {

// A level set of the script: phi(x) = a + b x.
class LevelSet : public CffScalarVariableTrait
{
  public:
    class CffEngine : public ScalarEngine<CffEngine>
    {
      public:
        CffEngine(double a, double b) : a_(a), b_(b) {}
        // Transform maps the reference point to physical space, so the level set follows the
        // global x and not the element's own coordinate. With a = -0.55 and b = 1, a point at x =
        // 0.7 gives 0.15 and one at x = 0.5 gives -0.05.
        double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
        {
            double x[3];
            // The vector wraps the array without copying, so Transform writes straight into x.
            mfem::Vector point(x, 3);
            T.Transform(ip, point);
            return a_ + b_ * x[0];
        }

      private:
        double a_;
        double b_;
    };
    LevelSet(double a, double b) : a_(a), b_(b) {}
    std::string_view getName() const override { return "phi"; }
    // The engine takes copies of both numbers and does not refer back to this object, so it can
    // outlive it.
    CffEnginePtr<CffEngineValueType::Scalar> getEngine() const override { return std::make_shared<CffEngine>(a_, b_); }

  private:
    double a_;
    double b_;
};

// A unit cube with a potential of known uniform curl and two random vectors. The tests compare
// matrices through scalar products with these, never entry by entry.
struct Block
{
    // The mesh file name carries the process count, so runs of different sizes do not share a
    // file.
    Block()
        : simulation(Simulation::New("implicit-geometry", vornel::test::writeSharedMesh(
                                                              std::format("implicit-block-np{}.mesh", worldSize()),
                                                              [] {
                                                                  // Four layers along x are 0.25 thick each, so the
                                                                  // plane x = 0.55 passes strictly inside the layer
                                                                  // from 0.5 to 0.75 and no mesh face lies on it.
                                                                  return mfem::Mesh::MakeCartesian3D(
                                                                      4, 2, 2, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
                                                              }))),
          space(simulation->getDomain()->getMesh()->getParMesh(), 1, 3, 1, 0), A(&space), x(&space), y(&space)
    {
        // A = B x r / 2 with B = (0, 0.5, 2): a uniform field.
        mfem::VectorFunctionCoefficient potential(3, [](mfem::Vector const& r, mfem::Vector& a) {
            // Written out, a = (0.25 z - y, x, -0.25 x), whose curl is (0, 0.25 + 0.25, 1 + 1) =
            // (0, 0.5, 2).
            a.SetSize(3);
            a(0) = 0.5 * (0.5 * r(2) - 2.0 * r(1));
            a(1) = 0.5 * (2.0 * r(0));
            a(2) = 0.5 * (-0.5 * r(0));
        });
        // A potential of the form B x r / 2 lies in the lowest-order edge space, so the projection
        // adds no error and the discrete curl is B itself.
        A.ProjectCoefficient(potential);
        // Random vectors reach entries of the matrix that a uniform field leaves untested. The
        // rank in the seed gives each process its own values.
        x.Randomize(3 + test::worldRank());
        y.Randomize(11 + test::worldRank());
    }
    // Members are destroyed in reverse order of declaration, which would release the simulation
    // last; the reset lets go of it before the space and the grid functions.
    ~Block() { simulation.reset(); }

    // Finalize has to come before ParallelAssemble, which works on the finished local matrix. No
    // boundary condition is eliminated, so the products are plain volume integrals. The caller
    // owns the result.
    std::unique_ptr<mfem::HypreParMatrix> assemble(WeakFormManager& manager)
    {
        manager.field(0).assemble();
        auto& form = manager.field(0).getBilinearForm();
        form.Finalize();
        return std::unique_ptr<mfem::HypreParMatrix>(form.ParallelAssemble());
    }
    std::unique_ptr<mfem::HypreParMatrix> implicitMatrix(double a, double b, double mu, std::vector<std::string>* names = nullptr)
    {
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        // The material is a temporary that is gone before assemble runs, so the registered forms
        // must hold whatever they need themselves.
        TimeDomainMagneticImplicitGeometryMaterial("core", Marker(Where::Volume, true), std::make_shared<LevelSet>(a, b), mu)
            .registerWeakForms(model, manager, false);
        // Names are appended in order of registration; a caller that reuses its vector has to
        // clear it first.
        if (names)
            for (auto const& form : manager.field(0).getBilinearForms()) names->emplace_back(form->getName());
        return assemble(manager);
    }
    // nu curl-curl plus the gauge mass on a meshed, uniform region.
    std::unique_ptr<mfem::HypreParMatrix> uniformMatrix(double nu)
    {
        using vornel::Core::WeakForms::GeneralBilinearForm;
        namespace FA = vornel::Core::WeakForms::detail;
        using ScalarPtr = std::shared_ptr<mfem::Coefficient const>;
        WeakFormManager manager(space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
        Marker const everywhere(Where::Volume, true);
        manager.addForm<GeneralBilinearForm<FA::CurlCurlIntegratorFA, 2, false>>(
            "curl", everywhere, WeakFormManager::Flags{}, 0, ScalarPtr(std::make_shared<CffConstantScalar::CffEngine>(nu)));
        // The mass weight comes from the material class, so a change of that constant moves both
        // matrices together and only the curl part is really compared.
        manager.addForm<GeneralBilinearForm<FA::VectorFEMassIntegratorFA, 0, false>>(
            "mass", everywhere, WeakFormManager::Flags{}, 0,
            ScalarPtr(std::make_shared<CffConstantScalar::CffEngine>(TimeDomainMagneticImplicitGeometryMaterial::regularization)));
        return assemble(manager);
    }

    // Declaration order matters: the space is built on the simulation's mesh, and the grid
    // functions on the space.
    std::shared_ptr<Simulation> simulation;
    FeSpaceHCurl space;
    TimeDomainMagneticModel model{Marker(Where::Volume, true), 1, false, true, Formulation::A};
    mfem::ParGridFunction A;
    mfem::ParGridFunction x;
    mfem::ParGridFunction y;
};

} // namespace

// A level set positive everywhere is the iron block nu0/mu_r; negative everywhere, vacuum.
TEST(ImplicitGeometryMaterial, UncutRegionsEqualTheMeshedMaterial)
{
    Block block;
    // With b = 0 the level set is the constant a, so no element is cut.
    for (auto [a, nu] : {std::pair{1.0, nu0 / 1000.0}, std::pair{-1.0, nu0}})
    {
        auto implicit = block.implicitMatrix(a, 0.0, 1000.0);
        auto meshed = block.uniformMatrix(nu);
        // A product of two different random vectors can be negative, hence the absolute value in
        // the tolerance; the energy below is positive and needs none.
        double const reference = test::matrixProduct(*meshed, block.x, block.y);
        EXPECT_NEAR(test::matrixProduct(*implicit, block.x, block.y), reference, 1e-10 * std::abs(reference)) << a;
        double const energy = test::matrixProduct(*meshed, block.A, block.A);
        EXPECT_NEAR(test::matrixProduct(*implicit, block.A, block.A), energy, 1e-10 * energy) << a;
    }
}

// The plane x = 0.55 cuts the elements of the second layer: iron beyond it, air before.
// The energy of a uniform B is |B|^2 (nu0 0.55 + nu0/mu_r 0.45) plus the gauge mass, the
// value a mesh conforming to the plane gives.
TEST(ImplicitGeometryMaterial, PlanarCutStoresTheTwoRegionEnergy)
{
    Block block;
    double const mu = 1000.0;
    // phi = x - 0.55 is positive beyond the plane, so iron fills the last 0.45 of the cube.
    auto cut = block.implicitMatrix(-0.55, 1.0, mu);
    mfem::Vector zero({0.0, 0.0, 0.0});
    mfem::VectorConstantCoefficient origin(zero);
    // The error against a zero field is the L2 norm of A itself, taken over all processes.
    double const norm = block.A.ComputeL2Error(origin);
    double const B2 = 0.25 + 4.0;
    // The cross-section is 1, so the lengths 0.55 and 0.45 are also volumes. The curl part is 4.25
    // (0.55 + 0.00045) nu0 = 2.3394 nu0, without a factor 1/2 because the matrix product has none.
    double const expected =
        B2 * (nu0 * 0.55 + nu0 / mu * 0.45) + TimeDomainMagneticImplicitGeometryMaterial::regularization * norm * norm;
    // So tight a tolerance needs the cut volume itself. A two-point Gauss rule that only sampled
    // the sign would have its points at 0.553 and 0.697 in the cut layer, both in iron, and would
    // count 0.50 of air instead of 0.55.
    EXPECT_NEAR(test::matrixProduct(*cut, block.A, block.A), expected, 1e-9 * expected);
}

TEST(ImplicitGeometryMaterial, FormsEnginesAndRefusals)
{
    Block block;
    std::vector<std::string> names;
    // At a relative permeability of 1 both regions have the reluctivity nu0, so no correction form
    // is expected even though the level set is positive.
    block.implicitMatrix(1.0, 0.0, 1.0, &names);
    std::string const prefix = "Everywhere@Vol::TimeDomainMagneticImplicitGeometryMaterial(core)::";
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "CurlNuCurl_Background(Scalar)", prefix + "Regularization(Scalar)"}));
    names.clear();
    block.implicitMatrix(1.0, 0.0, 1000.0, &names);
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "CurlNuCurl_Background(Scalar)", prefix + "CurlNuCurl_Correction",
                                               prefix + "Regularization(Scalar)"}));

    TimeDomainMagneticImplicitGeometryMaterial material("core", Marker(Where::Volume, true),
                                                        std::make_shared<LevelSet>(1.0, 0.0), 1000.0);
    TimeDomainMagneticModel tOmega(Marker(Where::Volume, true), 1, false, true, Formulation::TOmega);
    WeakFormManager manager(block.space, AssemblyType::Legacy, false, MatrixType::SymmetricPositiveDefinite, false);
    EXPECT_THROW_MSG(material.registerWeakForms(tOmega, manager, false), std::runtime_error,
                     "TimeDomainMagneticImplicitGeometryMaterial: the Magnetic (T-Ω) formulation is not supported; use "
                     "Formulation.A.");
    // The refusal must come before the first form is added, so the manager is left empty.
    EXPECT_TRUE(manager.field(0).getBilinearForms().empty());

    auto& mesh = *block.space.GetParMesh();
    // A process may own no elements, and then has no transformation to evaluate on.
    if (mesh.GetNE() > 0)
    {
        auto* T = mesh.GetElementTransformation(0);
        mfem::IntegrationPoint ip;
        ip.Set3(0.5, 0.5, 0.5);
        T->SetIntPoint(&ip);
        FixedMatrix K;
        // Eval is not const in MFEM while the getter returns a pointer to const, hence the cast.
        const_cast<mfem::MatrixCoefficient&>(*material.getReluctivity(block.model)).Eval(K, *T, ip);
        // The level set is positive here and mu is 1000, yet the getter reports the vacuum
        // background: the iron enters through the separate correction form alone.
        EXPECT_EQ(K(1, 1), nu0);
        const_cast<mfem::MatrixCoefficient&>(*material.getConductivity(block.model)).Eval(K, *T, ip);
        EXPECT_EQ(K(0, 0), 0.0);
        EXPECT_EQ(const_cast<mfem::Coefficient&>(*material.getStoredEnergy(block.model)).Eval(*T, ip), 0.0);
    }
    EXPECT_FALSE(material.supportsFastAssembly());
    // A record could not bring the script's level set back: saving is refused, naming it.
    Properties record;
    EXPECT_THROW_MSG(material.save(record), std::runtime_error,
                     "TimeDomainMagneticImplicitGeometryMaterial 'core' cannot be saved: its level set is a function "
                     "of the script, which a record cannot hold. Build the simulation again from its script instead "
                     "of from a record.");

    EXPECT_THROW_MSG(TimeDomainMagneticImplicitGeometryMaterial("core", Marker(Where::Volume, true), nullptr, 1.0),
                     std::invalid_argument,
                     "TimeDomainMagneticImplicitGeometryMaterial 'core': the level set \"phi\" is not set.");
    // Any relative permeability is stored: a NaN one adds its NaN correction.
    for (double mu : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_NO_THROW(TimeDomainMagneticImplicitGeometryMaterial("core", Marker(Where::Volume, true),
                                                                   std::make_shared<LevelSet>(1.0, 0.0), mu));
}
