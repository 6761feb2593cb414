// The time-harmonic error estimates on the skin-effect slab with the exact field projected
// (so that every process count sees the same field), the marking rules, and the field
// following a refined mesh.
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticRefinement.hpp"

#include "TimeHarmonicTestSupport.hpp"

#include <mfem.hpp>

#include <cmath>
#include <complex>
#include <limits>
#include <set>

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMagnetic;
using test::th::Slab;

namespace {

std::complex<double> const k(1.0 / Slab::skinDepth, 1.0 / Slab::skinDepth);

// A_y = mu0 H0 sinh(kx)/(k cosh(kd)): B_z = mu0 H0 cosh(kx)/cosh(kd).
void projectExactField(Slab& slab)
{
    double const d = slab.halfWidth;
    auto A = [d](double x) {
        return TimeHarmonicMagneticModel::vacuumPermeability * std::sinh(k * x) / (k * std::cosh(k * d));
    };
    mfem::VectorFunctionCoefficient re(3, [&](mfem::Vector const& x, mfem::Vector& v) {
        v = 0.0;
        v(1) = A(x(0)).real();
    });
    mfem::VectorFunctionCoefficient im(3, [&](mfem::Vector const& x, mfem::Vector& v) {
        v = 0.0;
        v(1) = A(x(0)).imag();
    });
    auto& a = const_cast<mfem::ParComplexGridFunction&>(slab.model->getMagneticVectorPotential().getGridFunction());
    a.real().ProjectCoefficient(re);
    a.imag().ProjectCoefficient(im);
}

// The relative nu-weighted error of curl A_h against the exact B (nu constant drops out).
double trueRelativeError(Slab& slab)
{
    double const d = slab.halfWidth;
    auto B = [d](double x) { return TimeHarmonicMagneticModel::vacuumPermeability * std::cosh(k * x) / std::cosh(k * d); };
    double sums[2] = {0.0, 0.0};
    auto& a = slab.model->getMagneticVectorPotential().getGridFunction();
    mfem::ParMesh& mesh = *slab.model->getFeSpace().GetParMesh();
    mfem::Vector Br, Bi, x(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(T->GetGeometryType(), 8);
        for (int i = 0; i < rule.GetNPoints(); ++i)
        {
            auto const& ip = rule.IntPoint(i);
            T->SetIntPoint(&ip);
            T->Transform(ip, x);
            a.real().GetCurl(*T, Br);
            a.imag().GetCurl(*T, Bi);
            std::complex<double> const exact = B(x(0));
            double const w = ip.weight * T->Weight();
            sums[0] += w * (Br(0) * Br(0) + Br(1) * Br(1) + std::norm(Br(2) - exact.real()) + Bi(0) * Bi(0) +
                            Bi(1) * Bi(1) + std::norm(Bi(2) - exact.imag()));
            sums[1] += w * (Br * Br + Bi * Bi);
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return std::sqrt(sums[0] / sums[1]);
}

} // namespace

// The recovered-flux estimate tracks the true error of B within a factor 2 and falls by
// about 2^p per halving of h; the residual indicators fall with it, and the complete one
// equals the basic one without sources. Values are the same on every process count.
TEST(TimeHarmonicRefinement, EstimatesOfTheSlabField)
{
    double const expected[2][2] = {{0.076494278137487853, 0.3526485721153278},
                                   {0.039186083950261318, 0.18455550993257674}};
    double previous[2] = {0.0, 0.0};
    for (int refinement : {1, 2})
    {
        Slab slab(1.0, 1, refinement, false);
        slab.simulation->setRunner(std::make_shared<SteadyRunner>(1));
        slab.simulation->initialize();
        projectExactField(slab);
        auto const& estimator = slab.model->getRefinement();
        double const zz = estimator.computeErrorEstimate();
        double const truth = trueRelativeError(slab);
        double const residual = estimator.computeResidualErrorIndicator();
        EXPECT_GE(zz / truth, 0.5) << zz << " vs " << truth;
        EXPECT_LE(zz / truth, 2.0) << zz << " vs " << truth;
        EXPECT_EQ(estimator.computeCompleteResidualErrorIndicator(), residual);
        if (refinement == 2)
        {
            EXPECT_NEAR(previous[0] / zz, 2.0, 0.4);
            EXPECT_NEAR(previous[1] / residual, 2.0, 0.5);
        }
        previous[0] = zz;
        previous[1] = residual;
        // The same on 1, 2 and 3 processes, shared faces included.
        EXPECT_NEAR(zz, expected[refinement - 1][0], 1e-10 * zz);
        EXPECT_NEAR(residual, expected[refinement - 1][1], 1e-10 * residual);
    }
}

// Defaults, and a refused fraction keeps the previous one.
TEST(TimeHarmonicRefinement, SettingsAndTheirChecks)
{
    Slab slab(0.5, 1, 1, false);
    auto& refinement = slab.model->getRefinement();
    EXPECT_EQ(refinement.getMarkingFraction(), 0.3);
    EXPECT_EQ(refinement.getRefinementCriterion(), RefinementCriterion::ErrorEstimate);
    EXPECT_FALSE(refinement.getRefinementMarker().has_value());
    refinement.setMarkingFraction(1.0);
    for (double refused : {0.0, 1.5, std::numeric_limits<double>::quiet_NaN()})
    {
        try
        {
            refinement.setMarkingFraction(refused);
            ADD_FAILURE() << refused;
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "TimeHarmonicMagneticRefinement::setMarkingFraction: fraction must be in (0, 1].");
        }
        EXPECT_EQ(refinement.getMarkingFraction(), 1.0);
    }

    ValueThresholdMap<double, int> map(3);
    EXPECT_FALSE(map.insert(std::numeric_limits<double>::quiet_NaN(), 7));
    for (auto [key, value] : {std::pair{1.0, 1}, {1.0, 2}, {5.0, 3}, {1.0, 4}}) map.insert(key, value);
    ASSERT_EQ(map.size(), 3u);
    std::vector<int> kept;
    for (auto const& [key, value] : map.entries()) kept.push_back(value);
    EXPECT_EQ(kept, (std::vector<int>{2, 4, 3}));
}

namespace {

// Three elements along x, the middle one of relative permeability mu_r. The marks are
// handed to the mesh, which must refine each element asked for once, however often asked.
std::vector<int> contrastMarks(double mu)
{
    auto const name = std::format("th-contrast-np{}.mesh", test::worldSize());
    auto simulation = Simulation::New("time-harmonic-contrast", test::writeSharedMesh(name, [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(3, 1, 1, mfem::Element::HEXAHEDRON, 3.0, 1.0, 1.0);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) > 1.0 && centre(0) < 2.0 ? 2 : 1);
        }
        mesh.SetAttributes();
        return mesh;
    }));
    auto model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                             Electromagnetics::Common::Formulation::A);
    for (auto [attribute, relative] : {std::pair{1, 1.0}, {2, mu}})
        model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
            "m", Marker(Where::Volume, {attribute}), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(relative),
            std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), false));
    model->getRefinement().setRefinementCriterion(RefinementCriterion::MaterialContrast);
    // Initialized alone: only the marks are looked at.
    model->initialize(*simulation->getDomain());
    mfem::Array<mfem::Refinement> marks;
    model->meshRefinement(marks);
    std::vector<int> elements;
    for (auto const& mark : marks) elements.push_back(mark.index);
    // On one process the element numbers are those of the serial mesh.
    auto mesh = mfem::Mesh::MakeCartesian3D(3, 1, 1, mfem::Element::HEXAHEDRON, 3.0, 1.0, 1.0);
    mesh.EnsureNCMesh();
    mesh.GeneralRefinement(marks);
    std::set<int> distinct(elements.begin(), elements.end());
    EXPECT_EQ(mesh.GetNE(), 3 + 7 * static_cast<int>(distinct.size()));
    simulation.reset();
    return elements;
}

} // namespace

// On a conforming mesh the contrast counts double: 1 | 15 marks both sides (30 > 20), 1 | 8
// does not (16). The middle element borders two such faces and is asked for once per face,
// the later face first.
TEST(TimeHarmonicRefinement, MaterialContrastMarksEachHighContrastFace)
{
    if (test::worldSize() > 1) GTEST_SKIP() << "each process marks across its own faces only";
    EXPECT_EQ(contrastMarks(15.0), (std::vector<int>{2, 1, 1, 0}));
    EXPECT_EQ(contrastMarks(8.0), std::vector<int>{});
}

// Marking by the squared element errors: the default fraction marks some elements, a
// fraction of 1 none, and a marker of no attributes none.
TEST(TimeHarmonicRefinement, ErrorEstimateMarking)
{
    Slab slab(1.0, 1, 1, false);
    slab.simulation->setRunner(std::make_shared<SteadyRunner>(1));
    slab.simulation->initialize();
    projectExactField(slab);
    auto count = [&] {
        mfem::Array<mfem::Refinement> marks;
        slab.model->meshRefinement(marks);
        int total = marks.Size();
        MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
        return total;
    };
    int const elements = static_cast<int>(slab.model->getFeSpace().GetParMesh()->GetGlobalNE());
    int const marked = count();
    EXPECT_GT(marked, 0);
    EXPECT_LT(marked, elements);
    auto& refinement = slab.model->getRefinement();
    refinement.setMarkingFraction(1.0);
    EXPECT_EQ(count(), 0);
    refinement.setMarkingFraction(0.3);
    refinement.setRefinementMarker(Marker(Where::Volume, {42}));
    EXPECT_EQ(count(), 0);
    refinement.clearRefinementMarker();
    EXPECT_EQ(count(), marked);
}

// A solved field survives a uniform refinement unchanged (the coarse space lies in the fine
// one), the preconditioner of the old mesh is dropped, and the model solves on the new mesh.
TEST(TimeHarmonicRefinement, FieldFollowsARefinedMesh)
{
    Slab slab(1.0, 1, 1, false);
    slab.run(1);
    double const before = slab.lossPerArea();
    ASSERT_NE(slab.model->getPreconditioner(), nullptr);
    auto mesh = slab.simulation->getMesh();
    mesh->getParMesh()->UniformRefinement();
    signalMeshChange(MeshChangeEvent::Refinement, *slab.simulation->getModelManager(), MeshChangeContext(mesh.get()));
    EXPECT_EQ(slab.model->getPreconditioner(), nullptr);
    slab.h /= 2.0;
    // The face area of lossPerArea is in units of the original element size.
    EXPECT_NEAR(slab.lossPerArea() / 4.0, before, 1e-10 * before);
    auto residual = slab.model->solve();
    ASSERT_TRUE(residual.has_value());
    double const u = 2.0;
    double const exact = (std::sinh(u) - std::sin(u)) / (std::cosh(u) + std::cos(u)) / (Slab::conductivity * Slab::skinDepth);
    EXPECT_NEAR(slab.lossPerArea() / 4.0 / exact, 1.0, 0.05);

    TimeHarmonicMagneticModel tOmega(50.0, Marker(Where::Volume, true), 1, Electromagnetics::Common::Formulation::TOmega);
    try
    {
        tOmega.meshChange(MeshChangeEvent::Refinement, MeshChangeContext(mesh.get()));
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& e)
    {
        EXPECT_STREQ(e.what(), "TimeHarmonicMagneticModel: mesh change is not yet supported for the T-Omega formulation.");
    }
}

// Two cells: on three processes one holds none, and still takes its part in the global
// maximum of the estimates, so that the others are not left waiting nor paired with its
// next collective call. The refinement marker keeps the estimate of the cell x > 1 alone.
TEST(TimeHarmonicRefinement, ErrorMarksReachEveryProcessOneOfThemEmpty)
{
    auto const name = std::format("th-two-cells-np{}.mesh", test::worldSize());
    auto simulation = Simulation::New("time-harmonic-two-cells", test::writeSharedMesh(name, [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 1, 1, mfem::Element::HEXAHEDRON, 2.0, 1.0, 1.0);
        mfem::Vector centre(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, centre);
            mesh.SetAttribute(e, centre(0) > 1.0 ? 2 : 1);
        }
        mesh.SetAttributes();
        return mesh;
    }));
    auto model = std::make_shared<TimeHarmonicMagneticModel>(50.0, Marker(Where::Volume, true), 1,
                                                             Electromagnetics::Common::Formulation::A);
    model->addMaterial(std::make_shared<TimeHarmonicMagneticGeneralMaterial>(
        "air", Marker(Where::Volume, true), std::make_shared<MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(0.0), false));
    model->getRefinement().setMarkingFraction(0.9);
    model->getRefinement().setRefinementMarker(Marker(Where::Volume, {2}));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(std::make_shared<SteadyRunner>(1));
    simulation->initialize();
    int const local = simulation->getDomain()->getMesh()->getParMesh()->GetNE();
    int empty = local == 0 ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &empty, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(empty, test::worldSize() == 3 ? 1 : 0);
    mfem::VectorFunctionCoefficient bent(3, [](mfem::Vector const& x, mfem::Vector& v) {
        v = 0.0;
        v(1) = x(0) * x(0) * x(0);
    });
    auto& a = const_cast<mfem::ParComplexGridFunction&>(model->getMagneticVectorPotential().getGridFunction());
    a.real().ProjectCoefficient(bent);
    a.imag() = 0.0;
    mfem::Array<mfem::Refinement> marks;
    model->meshRefinement(marks);
    double centre = 0.0;
    for (auto const& mark : marks)
    {
        mfem::Vector c;
        simulation->getDomain()->getMesh()->getParMesh()->GetElementCenter(mark.index, c);
        centre += c(0);
    }
    double sums[2] = {static_cast<double>(marks.Size()), centre};
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    EXPECT_EQ(sums[0], 1.0);
    EXPECT_EQ(sums[1], 1.5);
    simulation.reset();
}
