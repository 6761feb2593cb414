// One right-hand-side evaluation of the time-domain Maxwell operator (a cavity with
// conducting walls, p = 3 on hexahedra): six-component unknowns per second per process for
// each stage (the field operator, the inverse mass, the whole evaluation), and the
// fraction of the memory-bandwidth bound the whole evaluation reaches. Every process count
// runs the fused path; more processes add the exchange of neighbour values across the
// faces the partition cuts. Compare one process with two, `scripts/bench td_maxwell_operator`
// with `scripts/bench -n 2 td_maxwell_operator`: per process and unknown, two must not be
// slower than one. The machine's other load moves both figures; run them back to back.
#include "BenchSupport.hpp"

#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/MaxwellTimeDependentOperator.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/conditions/PerfectConductorConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/materials/TimeDomainMaxwellGeneralMaterial.hpp"

#include <mfem.hpp>

#include <format>
#include <fstream>

int main(int argc, char** argv)
{
    using namespace vornel;
    using namespace vornel::Electromagnetics::TimeDomainMaxwell;
    bench::Session session(argc, argv);
    double const bandwidth = bench::triadBandwidth();
    session.figure("stream_triad_bandwidth", bandwidth / 1e9, "GB/s/process");

    int const side = 10, order = 3;
    std::string const path = std::format("/tmp/bench-td-maxwell-{}.mesh", session.size());
    if (session.rank() == 0)
    {
        auto mesh = mfem::Mesh::MakeCartesian3D(side, side, side, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        std::ofstream out(path);
        out.precision(17);
        mesh.Print(out);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    {
        auto simulation = Simulation::New("bench-td-maxwell", path, false, Verbosity::ERROR);
        auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order,
                                                              TimeSteppingScheme::RK4);
        model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
            "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
            nullptr));
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, true)));
        model->initialize(*simulation->getDomain());
        auto& op = model->getOperator();
        long local = op.Height();
        long global = 0;
        MPI_Allreduce(&local, &global, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
        session.problem(std::format("cavity of {}^3 hexahedra, p = {}, {} unknowns, {} path", side, order, global,
                                    op.isFused() ? "fused" : "block"));

        mfem::Vector x(op.Height()), y(op.Height());
        x.Randomize(1 + session.rank());
        int const repeats = 10;
        double const whole = bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) op.Mult(x, y);
        }) / repeats;
        double const inverse = bench::bestSeconds(5, [&] {
            for (int r = 0; r < repeats; ++r) op.getBlockManager().getInverseMass().Mult(x, y);
        }) / repeats;
        double const rate = local / whole;
        session.figure("evaluation_rate", rate / 1e6, "Munknowns/s/process");
        session.figure("field_operator_rate", local / (whole - inverse) / 1e6, "Munknowns/s/process");
        session.figure("inverse_mass_rate", local / inverse / 1e6, "Munknowns/s/process");
        // Least traffic of an evaluation: the state read and the rate written once.
        session.figure("evaluation_bandwidth_fraction", rate * 16.0 / bandwidth, "of bound");
        model.reset();
        simulation.reset();
    }
    return 0;
}
