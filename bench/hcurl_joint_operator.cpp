// The matrix-free H(curl) operator's curl-curl and mass terms applied by one sub-operator
// per element part, as buildHcurlOperator builds them, against the same two terms as two
// separate operators whose products are added, on hexahedra at p = 1..4 and tetrahedra at
// p = 2: seconds per application of each, their ratio, and the largest difference of the
// two products relative to the largest entry. Resource: VORNEL_ASSEMBLY_BACKEND or the
// processor's default.
#include "BenchSupport.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <format>
#include <string>

namespace fi = vornel::Core::WeakForms::FastIntegrators;

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    fi::ensureInitialized();
    session.problem("curl-curl (nu = 1) plus mass (sigma = 2) on the unit cube; libCEED resource " + fi::ceed::print());
    // One value is enough for each coefficient, because MakeCartesian3D gives every element
    // attribute 1.
    auto const nu = fi::MaterialCoefficient::scalarPerAttribute({1.0});
    auto const sigma = fi::MaterialCoefficient::scalarPerAttribute({2.0});
    struct Case
    {
        mfem::Element::Type type;
        int order;
        int elementsPerSide;
        char const* shape;
    };
    // Cells per side shrink as the order grows, to keep the hexahedral problems of comparable
    // size: with 3pn(pn + 1)^2 dofs, p = 1 on 24^3 cells has 45000 and p = 3 on 10^3 has 86490.
    Case const cases[] = {{mfem::Element::HEXAHEDRON, 1, 24, "hex"},
                          {mfem::Element::HEXAHEDRON, 2, 14, "hex"},
                          {mfem::Element::HEXAHEDRON, 3, 10, "hex"},
                          {mfem::Element::HEXAHEDRON, 4, 7, "hex"},
                          {mfem::Element::TETRAHEDRON, 2, 8, "tet"}};
    for (Case const& c : cases) {
        int const n = c.elementsPerSide;
        auto serial = mfem::Mesh::MakeCartesian3D(n, n, n, c.type, 1.0, 1.0, 1.0);
        mfem::ParMesh mesh(MPI_COMM_WORLD, serial);
        // The parallel mesh holds its own copy of its part, so the serial one can be emptied
        // before the operators are built.
        serial.Clear();
        mfem::ND_FECollection fec(c.order, 3);
        mfem::ParFiniteElementSpace fes(&mesh, &fec);
        vornel::TimeStamp const stamp = vornel::TimeStamp::next();
        // A null coefficient leaves its term out. All three operators share one space and stamp,
        // so their products have the same size and dof numbering and can be compared entry by
        // entry.
        auto const joint = fi::buildHcurlOperator(fes, stamp, &nu, &sigma, true);
        auto const curl = fi::buildHcurlOperator(fes, stamp, &nu, nullptr, true);
        auto const mass = fi::buildHcurlOperator(fes, stamp, nullptr, &sigma, false);
        session.problem(std::format("{} p = {}: {}^3 cells, {} dofs", c.shape, c.order, n, fes.GlobalTrueVSize()));

        mfem::Vector x(joint->Width()), y(joint->Height()), z(joint->Height()), m(joint->Height());
        // The fixed seed repeats the same input in every run with the same partition.
        x.Randomize(1);
        int const repeats = 20;
        // Each timing covers 20 products, hence the division: 0.1 s for the batch gives 5 ms per
        // application.
        double jointSeconds = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) joint->Mult(x, y);
        }) / repeats;
        double separateSeconds = vornel::bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) {
                curl->Mult(x, z);
                mass->Mult(x, m);
                // Adding the two products is part of the cost of keeping them separate, so it is
                // timed too. Mult overwrites z, so after the last repeat z holds one sum, which
                // the comparison below uses.
                z += m;
            }
        }) / repeats;
        // The slowest process sets the time of a parallel product.
        MPI_Allreduce(MPI_IN_PLACE, &jointSeconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &separateSeconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        // The scale has to be read before the subtraction overwrites y. Normlinf sees only this
        // process's entries, so both norms are reduced to global maxima before they are divided.
        double scale = y.Normlinf();
        y -= z;
        double difference = y.Normlinf();
        MPI_Allreduce(MPI_IN_PLACE, &scale, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        MPI_Allreduce(MPI_IN_PLACE, &difference, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);

        std::string const tag = std::format("hcurl_joint_{}_p{}", c.shape, c.order);
        session.figure(tag + "_joint_apply", jointSeconds, "s");
        session.figure(tag + "_separate_apply", separateSeconds, "s");
        // Above 1 the joint operator is faster: 6 ms against 4 ms gives 1.5.
        session.figure(tag + "_separate_over_joint", separateSeconds / jointSeconds, "ratio");
        session.figure(tag + "_largest_relative_difference", difference / scale, "");
    }
    return 0;
}
