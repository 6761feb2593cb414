// The H(curl) load through libCEED against MFEM's own vector finite-element domain load at
// the same rule, on curved hexahedra and tetrahedra with attribute markers, and its refusals.
#include "CeedTestSupport.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlLoad.hpp"
#include "Core/Weakforms/FastIntegrators/SpaceCache.hpp"

#include <mpi.h>

using namespace vornel;
namespace fi = vornel::Core::WeakForms::FastIntegrators;

namespace {

// A smooth field with every component varying in every direction.
class Source : public VectorEngine<Source>
{
  public:
    // Three components are required by the H(curl) load; a source with two is refused further
    // down.
    Source() : VectorEngine<Source>(3) {}
    // The method is const and writes only to its arguments and locals, so calls for different
    // points share no state. At the origin it gives (0, 1, 0.5).
    void evaluate(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double x[3];
        // X only wraps the stack array, so Transform writes the physical point straight into x.
        mfem::Vector X(x, 3);
        T.Transform(ip, X);
        V.SetSize(3);
        V(0) = std::sin(2.0 * x[1]) + x[2] * x[0];
        V(1) = std::cos(x[0] + x[2]) - x[1];
        V(2) = x[0] * x[1] * x[2] + 0.5;
    }
};

// Three attributes in layers along z.
std::unique_ptr<mfem::ParMesh> layeredCube(mfem::Element::Type type, int const* partitioning = nullptr)
{
    auto mesh = test::cube(3, type, true);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mfem::Vector center(3);
        mesh.GetElementCenter(e, center);
        // A centre at height 0.17 gives attribute 1, 0.5 gives 2 and 0.83 gives 3. The min keeps
        // the result at 3 even for a height of 1.
        mesh.SetAttribute(e, 1 + std::min(2, static_cast<int>(3.0 * center(2))));
    }
    // The mesh's list of attributes must be rebuilt after the elements are relabelled and before
    // the parallel mesh is made from it.
    mesh.SetAttributes();
    // A null partitioning leaves the split to MFEM; otherwise entry e is the process that receives
    // element e.
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, mesh, const_cast<int*>(partitioning));
}

mfem::Vector mfemLoad(mfem::ParFiniteElementSpace& fes, mfem::VectorCoefficient& f, mfem::Array<int>& marker)
{
    mfem::ParLinearForm b(&fes);
    auto* integrator = new mfem::VectorFEDomainLFIntegrator(f);
    int const p = fes.GetMaxElementOrder();
    // Setting the rule replaces the integrator's default, so both loads are summed at the same
    // points and differ only by rounding. A process without elements has no element 0 to ask for a
    // geometry, hence the guard.
    if (fes.GetNE() > 0) integrator->SetIntRule(&mfem::IntRules.Get(fes.GetMesh()->GetElementGeometry(0), 2 * p));
    // An empty marker means all attributes, which MFEM expresses by leaving the marker out. When
    // one is given the form keeps a pointer to it, so it must live until Assemble is done.
    if (marker.Size() == 0)
        b.AddDomainIntegrator(integrator);
    else
        b.AddDomainIntegrator(integrator, marker);
    b.Assemble();
    // Only the vector part is returned: the process's own local dofs, not summed across processes.
    return b;
}

double globalRelativeDifference(mfem::Vector const& got, mfem::Vector const& want)
{
    mfem::Vector d(got);
    d -= want;
    double local[2] = {d.Normlinf(), want.Normlinf()}, global[2];
    // Every process must take part, since the call is collective. Maxima {1e-14, 2} and {3e-14, 1}
    // on two processes combine to {3e-14, 2}, a relative difference of 1.5e-14. The floor of
    // 1e-300 below turns two zero loads into 0 instead of a division by zero.
    MPI_Allreduce(local, global, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return global[0] / std::max(global[1], 1e-300);
}

class CeedHcurlLoad : public test::OnCeedResources
{
};

} // namespace

TEST_P(CeedHcurlLoad, EqualsMfemOnMarkedAttributes)
{
    Source f;
    // Entry i selects attribute i + 1, so the lists pick all layers, the bottom and top layers,
    // and the middle layer.
    std::vector<std::vector<int>> const markers = {{}, {1, 0, 1}, {0, 1, 0}};
    for (auto type : {mfem::Element::HEXAHEDRON, mfem::Element::TETRAHEDRON}) {
        auto mesh = layeredCube(type);
        for (int p = 1; p <= 3; ++p) {
            mfem::ND_FECollection fec(p, 3);
            mfem::ParFiniteElementSpace fes(mesh.get(), &fec);
            for (auto const& m : markers) {
                SCOPED_TRACE(std::string(type == mfem::Element::HEXAHEDRON ? "hex" : "tet") + " p = " + std::to_string(p) +
                             " marker of " + std::to_string(m.size()));
                mfem::Array<int> marker(static_cast<int>(m.size()));
                for (std::size_t i = 0; i < m.size(); ++i) marker[static_cast<int>(i)] = m[i];
                auto const load = fi::assembleCeedHcurlLoad(fes, TimeStamp{3}, f, marker);
                // The sizes must agree before the loads are subtracted, so a mismatch ends the
                // test here.
                ASSERT_EQ(load->Size(), fes.GetVSize());
                auto const expected = mfemLoad(fes, f, marker);
                EXPECT_LT(globalRelativeDifference(*load, expected), 1e-12);
            }
        }
    }
}

TEST_P(CeedHcurlLoad, EmptySelectionsAndProcessesWithoutElementsGiveZeros)
{
    Source f;
    int size = 1, rank = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // This mesh serves only to count elements. It is built with the same arguments as the one
    // inside layeredCube, so the partitioning has one entry per element.
    auto serial = test::cube(3, mfem::Element::TETRAHEDRON, true);
    // Everything on the first process, so the others have no elements at all.
    std::vector<int> partitioning(serial.GetNE(), 0);
    auto mesh = layeredCube(mfem::Element::TETRAHEDRON, partitioning.data());
    mfem::ND_FECollection fec(1, 3);
    mfem::ParFiniteElementSpace fes(mesh.get(), &fec);
    // Attributes beyond a marker's length are not selected.
    int const zeros[] = {0, 0, 0}, firstOnly[] = {0};
    mfem::Array<int> none(zeros), shortMarker(firstOnly), all;
    for (auto* marker : {&none, &shortMarker}) {
        auto const load = fi::assembleCeedHcurlLoad(fes, TimeStamp{4}, f, *marker);
        EXPECT_EQ(load->Size(), fes.GetVSize());
        // Exact zero is expected, not a small number, because no element contributes to the sum.
        EXPECT_EQ(load->Normlinf(), 0.0);
    }
    auto const load = fi::assembleCeedHcurlLoad(fes, TimeStamp{4}, f, all);
    EXPECT_EQ(load->Size(), fes.GetVSize());
    // Process 0 owns the whole mesh, so it alone has a nonzero load.
    EXPECT_EQ(load->Normlinf() > 0.0, rank == 0);
    EXPECT_LT(globalRelativeDifference(*load, mfemLoad(fes, f, all)), 1e-12);
}

TEST_P(CeedHcurlLoad, RefusesWhatItCannotLoad)
{
    auto mesh = layeredCube(mfem::Element::HEXAHEDRON);
    mfem::ND_FECollection nd(1, 3);
    mfem::H1_FECollection h1(1, 3);
    mfem::ParFiniteElementSpace ndSpace(mesh.get(), &nd), h1Space(mesh.get(), &h1);
    Source f;
    mfem::VectorFunctionCoefficient notReentrant(3, [](mfem::Vector const&, mfem::Vector& v) { v = 1.0; });
    mfem::VectorConstantCoefficient twoComponents(mfem::Vector({1.0, 2.0}));
    mfem::Array<int> all;
    // The calls are stored and run later by thrownMessage. They capture the spaces and
    // coefficients by reference, so they must run while those are in scope.
    struct Refusal
    {
        std::function<void()> call;
        std::string text;
    };
    Refusal const refusals[] = {
        {[&] { fi::assembleCeedHcurlLoad(ndSpace, TimeStamp{5}, notReentrant, all); },
         "CEED H(curl) load: coefficient mfem::VectorFunctionCoefficient is not reentrant"},
        {[&] { fi::assembleCeedHcurlLoad(ndSpace, TimeStamp{5}, twoComponents, all); },
         "assembleCeedHcurlLoad: the source has 2 components; an H(curl) load needs 3."},
        {[&] { fi::assembleCeedHcurlLoad(h1Space, TimeStamp{5}, f, all); },
         "assembleCeedHcurlLoad: the space of collection \"H1_3D_P1\" with vector dimension 1 is not an H(curl) space."},
    };
    for (auto const& r : refusals) {
        auto const message = test::thrownMessage(r.call);
        EXPECT_NE(message.find(r.text), std::string::npos) << message;
    }
    EXPECT_TRUE(test::kernelShipped("qfunctions/33/hcurlload_33_qf.h:f_apply_hcurl_load_33"));
    // The entry point never starts the backend itself.
    fi::finalize();
    auto const message = test::thrownMessage([&] { fi::assembleCeedHcurlLoad(ndSpace, TimeStamp{5}, f, all); });
    EXPECT_NE(message.find("Verification failed: (g_initialized) is false:\n --> FastIntegrators::initialize must be "
                           "called before assembleCeedHcurlLoad."),
              std::string::npos)
        << message;
    // The refused call must not have started the backend as a side effect.
    EXPECT_FALSE(fi::isInitialized());
    // The backend was shut down above, so it is started again on this resource before the test
    // ends.
    test::startBackend(GetParam());
}

// A part's per-point values are copied from its offset on; a list that ends before the part
// does is refused rather than read past its end.
TEST_P(CeedHcurlLoad, PerPointValuesShortOfThePartAreRefusedBeforeTheyAreRead)
{
    fi::internal::GeomPart part;
    part.offset = 1;
    part.count = 2;
    // The part covers elements 1 and 2 of the list, so its values end at (1 + 2) * 4 * 3 = 36.
    // Only 35 are given, the smallest possible shortfall.
    std::vector<double> const values(static_cast<std::size_t>(3 * 4 * 3) - 1, 1.0);
    fi::internal::QpVector qp;
    auto const message = test::thrownMessage(
        [&] { fi::internal::makeQpVector(qp, fi::ceed::internal::getCeedObjects()[0], part, 4, 3, values); });
    EXPECT_NE(message.find("makeQpVector: per-point values of the part are missing!"), std::string::npos) << message;
    // The refusal comes before a vector is created, so the handle is still null.
    EXPECT_EQ(qp.values, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Resources, CeedHcurlLoad, ::testing::ValuesIn(test::ceedResources()));
