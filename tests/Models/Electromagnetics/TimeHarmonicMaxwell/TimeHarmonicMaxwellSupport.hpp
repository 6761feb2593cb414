/*
 * Builds a box mesh one element wide, puts a time-harmonic Maxwell model with its side walls on
 * it, solves it once and reduces the field to single numbers for the tests. A test constructs a
 * Channel, adds a material and the two end conditions through `model`, calls run(), and then reads
 * relativeError() or meanOver(), which work on the solved field. Both reductions sum over MPI, so
 * every process has to call them, in the same order.
 */
#pragma once
// A straight channel along x, one element across: PEC walls at y = 0 and y = h (the field
// E_y stands normal to them), PMC walls at z = 0 and z = h. A wave E = y e(x) travels in it as
// in free space. Boundary attributes: 1 at x = 0, 2 at x = L, 3 the y walls, 4 the z walls.
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/SteadyRunner.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/TimeHarmonicMaxwellOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/conditions/TimeHarmonicMaxwellConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMaxwell/materials/TimeHarmonicMaxwellMaterials.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <format>
#include <functional>
#include <memory>
#include <numbers>

namespace vornel::test::thmaxwell {

using namespace vornel::Electromagnetics::TimeHarmonicMaxwell;
using Complex = std::complex<double>;

constexpr double c0 = 299792458.0;
constexpr double mu0 = 1.25663706212e-6;
constexpr double eps0 = 8.8541878128e-12;
// Equal to mu0 * c0 to the digits given; the closed forms mix these four constants, so they have
// to stay consistent.
constexpr double eta0 = 376.730313412;

// A material of relative permittivity `epsr`, vacuum permeability and conductivity sigma.
inline std::shared_ptr<TimeHarmonicMaxwellGeneralMaterial> medium(std::string const& name, Marker const& marker,
                                                                 double epsr = 1.0, double sigma = 0.0)
{
    std::shared_ptr<ComplexElectricConductivityPropertyTrait> conductivity;
    if (sigma == 0.0)
        conductivity = std::make_shared<ComplexElectricConductivityMethodInsulating>();
    else
        conductivity = std::make_shared<ComplexElectricConductivityMethodLinearIsotropic>(sigma);
    // The permeability trait is handed the reciprocal 1 / mu0, whereas the permittivity goes in as
    // the absolute value epsr * eps0.
    return std::make_shared<TimeHarmonicMaxwellGeneralMaterial>(
        name, marker, std::make_shared<ComplexMagneticPermeabilityMethodLinearIsotropic>(1.0 / mu0),
        std::make_shared<ComplexElectricPermittivityMethodLinearIsotropic>(epsr * eps0), conductivity);
}

// Volume attribute `near` where x < `split`, 3 - `near` beyond.
inline std::string channelMesh(int nx, double length, double h, double split, int near)
{
    // The cap on `split` keeps the cast in range: the default 1e9 would become 1e15, too large for
    // an int, while 1e3 gives 1e9. The name omits h, which Channel derives from length and nx.
    auto const name = std::format("thmaxwell-channel-{}-{}-{}-{}-np{}.mesh", nx, static_cast<int>(length * 1e6),
                                  static_cast<int>(std::min(split, 1e3) * 1e6), near, worldSize());
    return writeSharedMesh(name, [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(nx, 1, 1, mfem::Element::HEXAHEDRON, length, h, h);
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const c = boundaryElementCentre(mesh, b);
            // What the tests below leave over are the z walls. Side faces have their centres half
            // an element away from the ends, so the tiny relative tolerances only absorb rounding.
            int attribute = 4;
            if (c[0] < 1e-9 * length) attribute = 1;
            else if (c[0] > length * (1.0 - 1e-9)) attribute = 2;
            else if (c[1] < 1e-9 * h || c[1] > h * (1.0 - 1e-9)) attribute = 3;
            mesh.SetBdrAttribute(b, attribute);
        }
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mfem::Vector centre;
            mesh.GetElementCenter(e, centre);
            // With near = 1 the far part gets 2, with near = 2 it gets 1. An element cut by the
            // split goes by its centre.
            mesh.SetAttribute(e, centre(0) > split ? 3 - near : near);
        }
        // Rebuilds the mesh's lists of attributes in use, which setting them one by one leaves
        // stale.
        mesh.SetAttributes();
        return mesh;
    });
}

struct Channel
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeHarmonicMaxwellModel> model;
    // Has to stay declared before `h`, whose initialiser divides it by nx to make the elements
    // cubes: 1 m and nx = 8 give h = 0.125 m.
    double length;
    double h;

    // Frequency c0: the free-space wavelength is 1 m. Walls only; the ends are the test's.
    Channel(int nx, int order, double lengthInWavelengths = 1.0, double frequency = c0, double split = 1e9,
            int near = 1)
        : length(lengthInWavelengths * c0 / frequency), h(length / nx)
    {
        simulation = Simulation::New("thmaxwell-channel", channelMesh(nx, length, h, split, near));
        model = std::make_shared<TimeHarmonicMaxwellModel>(frequency, Marker(Where::Volume, true), order);
        model->addCondition(std::make_shared<PerfectElectricConductorCondition>("y walls", Marker(Where::Boundary, {3})));
        model->addCondition(std::make_shared<PerfectMagneticConductorCondition>("z walls", Marker(Where::Boundary, {4})));
        simulation->getModelManager()->addModel(model);
    }
    ~Channel()
    {
        model.reset();
        simulation.reset();
    }

    double omega() const { return TimeHarmonicMaxwellModel::twoPi * model->getFrequency(); }

    void run()
    {
        simulation->setRunner(std::make_shared<SteadyRunner>(1u));
        // Discards the solver's output. GoogleTest allows one stdout capture at a time, so call
        // run() outside any other.
        testing::internal::CaptureStdout();
        simulation->run();
        testing::internal::GetCapturedStdout();
    }

    // ||E - y e(x)|| / ||y e(x)|| in L2 over the channel.
    double relativeError(std::function<Complex(double)> const& e) const
    {
        auto part = [&](bool imaginary) {
            // Captures by value, because the coefficient outlives this call and its `imaginary`
            // argument.
            return mfem::VectorFunctionCoefficient(3, [=](mfem::Vector const& x, mfem::Vector& V) {
                Complex const value = e(x(0));
                V = 0.0;
                V(1) = imaginary ? value.imag() : value.real();
            });
        };
        auto re = part(false), im = part(true);
        auto const& field = model->getElectricField().getGridFunction();
        double const errRe = field.real().ComputeL2Error(re);
        double const errIm = field.imag().ComputeL2Error(im);
        // The error of a zero field against the exact one is the exact one's norm. An `e` that
        // vanishes everywhere would make the quotient 0 / 0 or infinite, so it needs another
        // check.
        mfem::ParGridFunction zero(field.real());
        zero = 0.0;
        double const normRe = zero.ComputeL2Error(re);
        double const normIm = zero.ComputeL2Error(im);
        // Real and imaginary parts count together, so a phase error shows too: 0.01 rad alone
        // gives about 0.01.
        return std::sqrt((errRe * errRe + errIm * errIm) / (normRe * normRe + normIm * normIm));
    }

    // The mean over the channel of a vector output's component, over all processes.
    template <typename Engine>
    double meanOver(int component) const
    {
        Engine engine(*model);
        mfem::ParMesh& mesh = *model->getFeSpace().GetParMesh();
        // The integral of the component, then the volume.
        double sums[2] = {0.0, 0.0};
        mfem::Vector V(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto& T = *mesh.GetElementTransformation(e);
            // Degree 6 at order 2, enough for a product of two fields such as the Poynting vector
            // on these box elements.
            auto const& rule = mfem::IntRules.Get(T.GetGeometryType(), 2 * model->getOrder() + 2);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                auto const& ip = rule.IntPoint(q);
                // Must come before Eval and Weight, which depend on the transformation's current
                // point.
                T.SetIntPoint(&ip);
                engine.Eval(V, T, ip);
                sums[0] += V(component) * ip.weight * T.Weight();
                sums[1] += ip.weight * T.Weight();
            }
        }
        // Both sums are reduced before dividing, so each process counts by its volume.
        MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        return sums[0] / sums[1];
    }
};

} // namespace vornel::test::thmaxwell
