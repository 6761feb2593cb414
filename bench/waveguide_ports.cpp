// A straight WR-90 section at 10 GHz between a waveguide input and output port, Nedelec
// order 2 on (8 s) x (4 s) x (2 s) hexahedra for s = 1, 2, 3: the time of one port-mode
// solve against the whole steady run (both ports' mode solves, assembly, factorisation and
// the solve of the 3-D system), the run's time per thousand complex unknowns, and the peak
// resident memory after each run. The port solve should stay a small part of the run.
#include "BenchSupport.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/WaveguidePortConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"

#include <mfem.hpp>
#include <sys/resource.h>

#include <format>
#include <fstream>
#include <iostream>

namespace {

using namespace vornel;
using namespace vornel::Electromagnetics::TimeHarmonicMaxwell;

// Free-space permeability and permittivity in SI units, so lengths are in metres and frequency in
// hertz. Together they give a wave speed of about 2.998e8 m/s, hence a free-space wavelength near
// 30 mm at 10 GHz.
constexpr double mu0 = 1.25663706212e-6;
constexpr double eps0 = 8.8541878128e-12;

// Sums the resident high-water marks of all ranks. Linux reports ru_maxrss in KiB, hence the
// division by 1024. The mark never falls during a process's life, so a later reading also covers
// earlier work. The reduction is collective, so every rank must call this.
double peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    MPI_Allreduce(MPI_IN_PLACE, &mb, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return mb;
}

} // namespace

int main(int argc, char** argv)
{
    vornel::bench::Session session(argc, argv);
    // Volume elements grow as 64 s^3 (64, 512, 1728) but the faces of one port only as 8 s^2 (8,
    // 32, 72). Sizes run upwards because the memory mark cannot drop between runs.
    for (int s = 1; s <= 3; ++s)
    {
        auto const path = session.scratchFile(std::format("wr90-{}.mesh", s));
        // One rank writes the file. The inner scope closes the stream before the barrier, so no
        // rank opens a partly written mesh.
        if (session.rank() == 0)
        {
            auto mesh = mfem::Mesh::MakeCartesian3D(8 * s, 4 * s, 2 * s, mfem::Element::HEXAHEDRON, 50e-3, 22.86e-3,
                                                    10.16e-3);
            std::ofstream out(path);
            mesh.Print(out);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        auto simulation = Simulation::New("waveguide-bench", path);
        auto model = std::make_shared<TimeHarmonicMaxwellModel>(10e9, Marker(Where::Volume, true), 2);
        // The magnetic argument is the reciprocal 1/mu0, about 7.96e5 m/H, whereas the
        // permittivity is passed directly as eps0.
        model->addMaterial(std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
            "air", Marker(Where::Volume, true), std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0 / mu0),
            std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(eps0),
            std::make_shared<ComplexElectricConductivityMethodInsulating>()));
        // MFEM numbers the box faces 1 and 6 for z, 2 and 4 for y, 5 for x = 0 and 3 for the far x
        // end. The ports therefore face each other across the 50 mm length.
        model->addCondition(
            std::make_shared<PerfectElectricConductorCondition>("walls", Marker(Where::Boundary, {1, 2, 4, 6})));
        model->addCondition(std::make_shared<WaveguideInputPortCondition>("in", Marker(Where::Boundary, {5}), 0));
        model->addCondition(std::make_shared<WaveguideOutputPortCondition>("out", Marker(Where::Boundary, {3}), 0));
        simulation->getModelManager()->addModel(model);
        simulation->setRunner(std::make_shared<SteadyRunner>(1));
        // With a null buffer the solver's console output is discarded. Putting the old buffer back
        // also clears the stream's error state, so later printing works.
        std::streambuf* quiet = std::cout.rdbuf(nullptr);
        double const run = vornel::bench::bestSeconds(1, [&] { simulation->run(); });
        std::cout.rdbuf(quiet);
        // Read before the separate port solves below, so those of this size do not count towards
        // its figure.
        double const megabytes = peakMegabytes();

        std::shared_ptr<mfem::MatrixCoefficient const> const eps =
            std::make_shared<vornel::Electromagnetics::Common::CffComplexElectricPermittivity::CffEngine>(*model);
        std::shared_ptr<mfem::MatrixCoefficient const> const sigma =
            std::make_shared<vornel::Electromagnetics::Common::CffComplexElectricConductivity::CffEngine>(*model);
        std::shared_ptr<mfem::MatrixCoefficient const> const nu =
            std::make_shared<vornel::Electromagnetics::Common::CffComplexMagneticReluctivity::CffEngine>(*model);
        // Every outer face except the port's own 5; unlike the wall condition above, this list
        // includes 3.
        mfem::Array<int> walls({1, 2, 3, 4, 6});
        double const port = vornel::bench::bestSeconds(3, [&] {
            vornel::Electromagnetics::Common::WaveguidePort solve(1, Marker(Where::Boundary, {5}), walls, 10e9, eps, sigma, nu,
                                        model->getFeSpace(), 2);
        });
        // True degrees of freedom count shared ones once across ranks. The call is collective, so
        // it stays outside any rank test.
        double const unknowns = static_cast<double>(model->getFeSpace().GlobalTrueVSize());
        session.problem(std::format("WR-90 section, {} x {} x {} hexahedra, order 2, {} complex unknowns", 8 * s,
                                    4 * s, 2 * s, unknowns));
        // One port solve against a run that contains two: 0.2 s against 10 s gives 2 %.
        session.figure(std::format("port_solve_share_s{}", s), 100.0 * port / run, "%");
        // For example, 10 s on 20000 unknowns gives 0.5 s per thousand.
        session.figure(std::format("run_time_per_kunknown_s{}", s), 1000.0 * run / unknowns, "s");
        session.figure(std::format("peak_memory_s{}", s), megabytes, "MB");
        model.reset();
        simulation.reset();
    }
    return 0;
}
