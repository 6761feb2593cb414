#pragma once
// Meshes and a set-up for the coil tests: a time-domain magnetic model over the whole mesh
// with one copper material, and a coil model beside it, initialised by the model manager.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/MagneticBoundaryConditions.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/ConductivityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/MagnetizationMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/PermeabilityMethods.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/materials/TimeDomainMagneticGeneralMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicMagneticMaterial.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/materials/TimeHarmonicPropertyMethods.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <format>
#include <functional>

namespace vornel::test::coil {

using namespace vornel::Electromagnetics::ExcitationCoil;
using namespace vornel::Electromagnetics::TimeDomainMagnetic;

inline FixedVector cellCentre(mfem::Mesh& mesh, int e)
{
    mfem::Vector c;
    mesh.GetElementCenter(e, c);
    return {c(0), c(1), c(2)};
}

// A 1 cm x 1 cm copper bar 0.1 m long along z; its ends are the boundaries 1 (z = 0) and 6.
// Seven layers keep the vertex values of the current's potential off the scan levels.
inline std::string writeBar()
{
    return writeSharedMesh(std::format("coil-bar-np{}.mesh", worldSize()), [] {
        return mfem::Mesh::MakeCartesian3D(2, 2, 7, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.1);
    });
}

// A square ring 9 x 9 x 2 (unit cells) round a 3 x 3 hole of attribute 2; the ring is 1.
inline std::string writeRing()
{
    return writeSharedMesh(std::format("coil-ring-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(9, 9, 2, mfem::Element::HEXAHEDRON, 9.0, 9.0, 2.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto c = cellCentre(mesh, e);
            bool const hole = c(0) > 3.0 && c(0) < 6.0 && c(1) > 3.0 && c(1) < 6.0;
            mesh.SetAttribute(e, hole ? 2 : 1);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// Two bars along z side by side with air (2) between: x < 2 is attribute 1, x > 3 attribute
// 3, except that cells of the first bar above z = 2 take `upper`. Ends: 7 and 9 below and
// above the first bar, 8 and 10 below and above the second; with `sharedEnds`, 7 below and
// 9 above both bars.
inline std::string writeTwoBars(int upper, bool sharedEnds = false)
{
    return writeSharedMesh(std::format("coil-two-bars-{}{}-np{}.mesh", upper, sharedEnds ? "-shared-ends" : "",
                                       worldSize()),
                           [upper, sharedEnds] {
        auto mesh = mfem::Mesh::MakeCartesian3D(5, 2, 4, mfem::Element::HEXAHEDRON, 5.0, 2.0, 4.0);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto c = cellCentre(mesh, e);
            int attribute = c(0) < 2.0 ? (c(2) > 2.0 ? upper : 1) : (c(0) > 3.0 ? 3 : 2);
            mesh.SetAttribute(e, attribute);
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const c = vornel::test::boundaryElementCentre(mesh, b);
            bool const bottom = c[2] < 1e-9, top = c[2] > 4.0 - 1e-9;
            if ((bottom || top) && c[0] < 2.0) mesh.SetBdrAttribute(b, bottom ? 7 : 9);
            if ((bottom || top) && c[0] > 3.0) mesh.SetBdrAttribute(b, bottom ? (sharedEnds ? 7 : 8) : (sharedEnds ? 9 : 10));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

inline std::shared_ptr<TimeDomainMagneticGeneralMaterial> copper(Marker const& where = Marker(Where::Volume, true))
{
    return std::make_shared<TimeDomainMagneticGeneralMaterial>(
        "copper", where, std::make_shared<MagneticPermeabilityMethodLinearIsotropic>(1.0),
        std::make_shared<ElectricConductivityPropertyMethodConstant>(5.8e7),
        std::make_shared<MagnetizationPropertyMethodConstant>(0.0, 0.0, 0.0), true);
}

inline std::shared_ptr<Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticGeneralMaterial>
harmonicCopper(bool eddyCurrents = true)
{
    namespace TH = Electromagnetics::TimeHarmonicMagnetic;
    return std::make_shared<TH::TimeHarmonicMagneticGeneralMaterial>(
        "copper", Marker(Where::Volume, true), std::make_shared<TH::MagneticPermeabilityPropertyMethodConstant>(1.0),
        std::make_shared<TH::ElectricConductivityPropertyMethodConstant>(5.8e7), eddyCurrents);
}

// The bar of writeBar as one open coil from its In end (1) to its Out end (6).
inline std::shared_ptr<CoilSpecification> bar(std::shared_ptr<CoilType> type, std::shared_ptr<CoilExcitation> excitation)
{
    return std::make_shared<CoilSpecification>(
        "bar", Marker(Where::Volume, {1}),
        std::make_shared<CoilTopologyOpen>(Marker(Where::Boundary, {1}), Marker(Where::Boundary, {6})),
        std::move(type), std::move(excitation));
}

inline std::shared_ptr<CoilExcitationCurrent> current(double amperes)
{
    return std::make_shared<CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(amperes));
}

// The drive a time-harmonic circuit reads: a phasor, here of zero phase.
inline std::shared_ptr<CoilExcitationCurrent> phasorCurrent(double amperes)
{
    return std::make_shared<CoilExcitationCurrent>(std::make_shared<CffConstantScalar>(amperes),
                                                   std::make_shared<CffConstantScalar>(0.0));
}

struct CoilRun
{
    std::shared_ptr<Simulation> simulation;
    std::shared_ptr<TimeDomainMagneticModel> magnetic;
    std::shared_ptr<Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel> harmonic;
    std::shared_ptr<ExcitationCoilModel> model;

    // The magnetic models and the coil model exist before the coils are built, as a script
    // must have them. Stranded coils need the time-harmonic model: it keeps the cells
    // without eddy currents that they mark.
    // Without eddy currents the time-harmonic system is real. Open coils need their
    // terminals covered by tangential flux: the time-domain model has it on its whole
    // surface unless `fluxOnSurface` is false.
    CoilRun(std::string const& name, std::string const& meshPath, bool timeDomain = true, bool timeHarmonic = false,
            int order = 1, bool eddyCurrents = true, bool fluxOnSurface = true,
            Electromagnetics::Common::Formulation harmonicFormulation = Electromagnetics::Common::Formulation::A)
    {
        simulation = Simulation::New(name, meshPath);
        if (timeDomain)
        {
            magnetic = std::make_shared<TimeDomainMagneticModel>(Marker(Where::Volume, true), order, false, true,
                                                                 Electromagnetics::Common::Formulation::A);
            magnetic->addMaterial(copper());
            if (fluxOnSurface)
                magnetic->addCondition(std::make_shared<TangentialMagneticFluxBoundaryCondition>(
                    "surface", Marker(Where::Boundary, true)));
            simulation->getModelManager()->addModel(magnetic);
        }
        if (timeHarmonic)
        {
            harmonic = std::make_shared<Electromagnetics::TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(
                50.0, Marker(Where::Volume, true), order, harmonicFormulation);
            harmonic->addMaterial(harmonicCopper(eddyCurrents));
            simulation->getModelManager()->addModel(harmonic);
        }
        model = std::make_shared<ExcitationCoilModel>();
    }
    ~CoilRun()
    {
        model.reset();
        magnetic.reset();
        harmonic.reset();
        simulation.reset();
    }

    void add(std::shared_ptr<CoilSpecification> const& coil) { model->addCoilSpecification(coil); }
    // What the initialisation printed.
    std::string initialize()
    {
        test::OutputCapture capture;
        simulation->getModelManager()->addModel(model);
        simulation->getModelManager()->initialize();
        return capture.text();
    }
    mfem::ParMesh& pmesh() const { return *simulation->getDomain()->getMesh()->getParMesh(); }
};

// The integral over the local cells that `select` accepts, summed over all processes.
inline double integrate(mfem::ParMesh& mesh, std::function<bool(int)> const& select,
                        std::function<double(mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& f)
{
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!select(e)) continue;
        auto* T = mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(mesh.GetElementBaseGeometry(e), 4);
        for (int k = 0; k < rule.GetNPoints(); ++k)
        {
            auto const& ip = rule.IntPoint(k);
            T->SetIntPoint(&ip);
            sum += ip.weight * T->Weight() * f(*T, ip);
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return sum;
}

// `f` at the centre of every local cell that `select` accepts.
inline void atCentres(mfem::ParMesh& mesh, std::function<bool(int)> const& select,
                      std::function<void(int, mfem::ElementTransformation&, mfem::IntegrationPoint const&)> const& f)
{
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (!select(e)) continue;
        auto* T = mesh.GetElementTransformation(e);
        auto const& ip = mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e));
        T->SetIntPoint(&ip);
        f(e, *T, ip);
    }
}

inline double globalMin(double v)
{
    MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    return v;
}

inline double globalMax(double v)
{
    MPI_Allreduce(MPI_IN_PLACE, &v, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return v;
}

} // namespace vornel::test::coil

namespace vornel::test::coil {

// The bar of writeBar on a block of air (attribute 2) 0.02 m deep; the face between them is
// the boundary 7.
inline std::string writeBarOnAir()
{
    return writeSharedMesh(std::format("coil-bar-on-air-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(2, 2, 9, mfem::Element::HEXAHEDRON, 0.01, 0.01, 0.12);
        for (int v = 0; v < mesh.GetNV(); ++v) mesh.GetVertex(v)[2] -= 0.02;
        for (int e = 0; e < mesh.GetNE(); ++e) mesh.SetAttribute(e, cellCentre(mesh, e)(2) < 0.0 ? 2 : 1);
        for (int f = 0; f < mesh.GetNumFaces(); ++f)
        {
            int first = -1, second = -1;
            mesh.GetFaceElements(f, &first, &second);
            if (second < 0 || mesh.GetAttribute(first) == mesh.GetAttribute(second)) continue;
            mfem::Array<int> vertices;
            mesh.GetFaceVertices(f, vertices);
            mesh.AddBdrElement(new mfem::Quadrilateral(vertices.GetData(), 7));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// Conductors that touch one another, in unit cells on 15 x 15 x 4: two square rings in the
// middle two layers (1 < z < 3), the inner one 1 round the square 6 < x, y < 9 and the outer
// one 5 round the inner, sharing its outer faces; in that square two bars through the whole
// height, 3 (x < 7) and 4 beside it, which share a face with each other and with the inner
// ring. Air is 2. The bars' ends are 7 and 9 (below and above bar 3), 8 and 10 (bar 4).
inline std::string writeTouchingConductors()
{
    return writeSharedMesh(std::format("coil-touching-np{}.mesh", worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(15, 15, 4, mfem::Element::HEXAHEDRON, 15.0, 15.0, 4.0);
        auto inSquare = [](FixedVector const& c, double low, double high) {
            return c(0) > low && c(0) < high && c(1) > low && c(1) < high;
        };
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            auto const c = cellCentre(mesh, e);
            bool const middle = c(2) > 1.0 && c(2) < 3.0;
            int attribute = 2;
            if (inSquare(c, 6.0, 9.0))
                attribute = c(0) < 7.0 ? 3 : 4;
            else if (middle)
                attribute = inSquare(c, 3.0, 12.0) ? 1 : 5;
            mesh.SetAttribute(e, attribute);
        }
        for (int b = 0; b < mesh.GetNBE(); ++b)
        {
            auto const c = vornel::test::boundaryElementCentre(mesh, b);
            bool const bottom = c[2] < 1e-9, top = c[2] > 4.0 - 1e-9;
            bool const hole = c[0] > 6.0 && c[0] < 9.0 && c[1] > 6.0 && c[1] < 9.0;
            if ((bottom || top) && hole) mesh.SetBdrAttribute(b, (c[0] < 7.0 ? 7 : 8) + (top ? 2 : 0));
        }
        mesh.SetAttributes();
        return mesh;
    });
}

} // namespace vornel::test::coil
