// The p-multigrid's matrix-free levels take their true-dof diagonals from throwaway twins of
// their libCEED operators. This gives the heap that the kept operators would carry through
// the solve if the diagonals were assembled on them instead (libCEED keeps a diagonal
// assembly's data with its operator), for the curl-curl + mass levels and the nodal
// auxiliary levels, and the heap that twins of the curl-curl + mass levels leave behind when
// their operators are kept in the space's set-up like any other, on 10^3 hexahedra at orders
// 2 and 3 (`--small`: 5^3), and the largest difference between the two diagonals.
#include "BenchSupport.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Numerics/Multigrid/HCurlHierarchy.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <malloc.h>

#include <algorithm>
#include <format>
#include <string>

namespace {

using namespace vornel;

// Heap bytes in use, summed over the processes, in MB; large blocks are mapped apart from
// the arena and counted apart (hblkhd).
double heapInUse()
{
    auto const info = mallinfo2();
    double mine = static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
    MPI_Allreduce(MPI_IN_PLACE, &mine, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return mine;
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    Core::WeakForms::FastIntegrators::ensureInitialized();
    bool small = false;
    for (int a = 1; a < argc; ++a) small = small || std::string(argv[a]) == "--small";
    int const n = small ? 5 : 10;
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON);
    mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
    session.problem(std::format("p-multigrid levels of curl-curl + mass on {}^3 hexahedra", n));
    mfem::ConstantCoefficient one(1.0), two(2.0);
    std::vector<Core::WeakForms::CeedFormSpec> forms(2);
    forms[0].op = Core::WeakForms::CeedOperatorKind::CurlCurl;
    forms[0].scalar = &one;
    forms[0].name = "nu";
    forms[1].op = Core::WeakForms::CeedOperatorKind::Mass;
    forms[1].scalar = &two;
    forms[1].name = "sigma";
    for (int order : {2, 3}) {
        FeSpaceHCurl fine(&mesh, order, 3, 1, mfem::Ordering::byNODES);
        Multigrid::FeSpaceHCurlHierarchy hierarchy(mesh, order, fine);
        Multigrid::MatrixFreeHierarchyBuilder builder(hierarchy, [](int) { return mfem::Array<int>(); });
        TimeStamp const stamp = TimeStamp::next();
        auto record = builder.buildFromForms(forms, stamp);
        double const before = heapInUse();
        double difference = 0.0;
        auto onKept = [&](mfem::Operator const& op, mfem::HypreParMatrix const& P) {
            auto const& level = dynamic_cast<Multigrid::MatrixFreeLevelOperator const&>(op);
            mfem::Vector twin, kept;
            level.AssembleDiagonal(twin);
            Core::WeakForms::FastIntegrators::assembleHcurlTrueDiagonal(*level.localOperator, P, kept);
            kept -= twin;
            difference = std::max(difference, kept.Normlinf() / std::max(twin.Normlinf(), 1e-300));
        };
        for (int l = 1; l < order; ++l) {
            onKept(*record.levelOperators[l], hierarchy.trueDofMatrix(l));
            onKept(*record.auxiliaryOperators[l], hierarchy.h1TrueDofMatrix(l));
        }
        double const kept = heapInUse() - before;
        // A twin built with its operators kept in the space's set-up leaves them there, with
        // the diagonal's data, once it is gone.
        double const beforeTwins = heapInUse();
        for (int l = 1; l < order; ++l) {
            auto const twin = Core::WeakForms::FastIntegrators::buildHcurlOperatorFromForms(hierarchy.space(l), stamp,
                                                                                           forms, true);
            mfem::Vector diagonal;
            Core::WeakForms::FastIntegrators::assembleHcurlTrueDiagonal(*twin, hierarchy.trueDofMatrix(l), diagonal);
        }
        double const leftByKeptTwins = heapInUse() - beforeTwins;
        MPI_Allreduce(MPI_IN_PLACE, &difference, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        std::string const tag = std::format("pmg_level_diagonals_p{}", order);
        session.figure(tag + "_heap_kept_with_the_levels", kept, "MB");
        session.figure(tag + "_heap_left_by_twins_kept_in_the_set_up", leftByKeptTwins, "MB");
        session.figure(tag + "_largest_relative_difference", difference, "");
    }
    return 0;
}
