// The far-field sensor end to end: the fields of a Hertzian dipole, written into the model's
// state one sample at a time over a period, are traced on the Huygens surface, transformed
// and integrated; the pattern must be eta0 k I l sin(theta) / (4 pi) per unit spectrum.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/Event.hpp"
#include "Core/Simulation/MonitorTrait.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"

#include "TimeDomainMaxwellSupport.hpp"

#include <complex>
#include <format>
#include <optional>
#include <string>
#include <vector>

using namespace vornel;
using namespace vornel::test::tdmaxwell;
using Complex = std::complex<double>;

namespace {

constexpr double eta = 376.730313412;

// Re(E e^{iwt}) and Re(H e^{iwt}) of a unit dipole along z at the origin, as one
// six-component function.
class DipoleFields : public mfem::VectorCoefficient
{
  public:
    DipoleFields(double k, double t) : mfem::VectorCoefficient(6), k_(k), wt_(k * c0 * t) {}
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        double xs[3];
        mfem::Vector x(xs, 3);
        T.Transform(ip, x);
        double const r = x.Norml2();
        double const ct = x(2) / r, st = std::sqrt(std::max(0.0, 1.0 - ct * ct));
        double const cp = st > 0 ? x(0) / (r * st) : 1.0, sp = st > 0 ? x(1) / (r * st) : 0.0;
        Complex const ik(0.0, k_);
        Complex const g = std::exp(Complex(0.0, wt_ - k_ * r)) / (4.0 * std::numbers::pi * r);
        Complex const Er = eta * 2.0 * ct * g * (1.0 / r + 1.0 / (ik * r * r));
        Complex const Et = eta * st * g * (ik + 1.0 / r + 1.0 / (ik * r * r));
        Complex const Hp = st * g * (ik + 1.0 / r);
        double const rh[3] = {st * cp, st * sp, ct}, th[3] = {ct * cp, ct * sp, -st}, ph[3] = {-sp, cp, 0.0};
        V.SetSize(6);
        for (int c = 0; c < 3; ++c)
        {
            V(c) = (Er * rh[c] + Et * th[c]).real();
            V(3 + c) = (Hp * ph[c]).real();
        }
    }
    using mfem::VectorCoefficient::Eval;

  private:
    double k_, wt_;
};

std::string boxMesh()
{
    return vornel::test::writeSharedMesh(std::format("tdmaxwell-farfield-np{}.mesh", vornel::test::worldSize()),
                                         []() -> mfem::Mesh const& {
                                             static mfem::Mesh mesh;
                                             mesh = mfem::Mesh::MakeCartesian3D(6, 6, 6, mfem::Element::HEXAHEDRON,
                                                                                2.0, 2.0, 2.0);
                                             mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
                                                 y = x;
                                                 y -= 1.0;
                                             });
                                             return mesh;
                                         });
}

// Which cells beside an interior surface are refined once, the partition then putting the
// cells inside it on the first processes and those outside on the last: the surface lies on
// faces between refinement levels that the partition cuts.
enum class Refined
{
    None,
    Inside,
    Outside,
};

void refineBesideTheCube(Simulation& simulation, std::string const& file, Refined refined)
{
    mfem::Mesh serial(file.c_str(), 1, 1);
    serial.EnsureNCMesh();
    auto inside = [](mfem::Mesh& mesh, int e) {
        mfem::Vector c(3);
        mesh.GetElementCenter(e, c);
        return std::abs(c(0)) < 1.0 && std::abs(c(1)) < 1.0 && std::abs(c(2)) < 1.0;
    };
    auto besideAFace = [](mfem::Mesh& mesh, int e) {
        mfem::Vector c(3);
        mesh.GetElementCenter(e, c);
        int out = 0;
        for (int k = 0; k < 3; ++k) out += std::abs(c(k)) > 1.0 ? 1 : 0;
        return out == 1;
    };
    mfem::Array<int> marked;
    for (int e = 0; e < serial.GetNE(); ++e)
        if (refined == Refined::Inside ? inside(serial, e) : besideAFace(serial, e)) marked.Append(e);
    serial.GeneralRefinement(marked, 1);
    int const ranks = vornel::test::worldSize();
    std::vector<int> partition(static_cast<std::size_t>(serial.GetNE()), ranks - 1);
    for (int e = 0; e < serial.GetNE(); ++e)
        if (ranks > 1 && inside(serial, e))
        {
            mfem::Vector c(3);
            serial.GetElementCenter(e, c);
            partition[static_cast<std::size_t>(e)] = c(0) < 0.0 ? 0 : ranks - 2;
        }
    simulation.getDomain()->getMesh()->swap(serial, {}, {}, Mesh::NonConformingOption::defaultOption(), &partition,
                                            MeshOrdering::NONE);
}

// The surface is the outer boundary, or (`inner`) a cube of interior faces at |x| = 1 m in a
// larger box, which the partition cuts on more processes.
void dipoleThroughTheSensor(bool inner, Refined refined = Refined::None)
{
    std::string const file =
        inner ? vornel::test::tdmaxwell::boxWithInteriorFaces(
                    "tdmaxwell-huygens", 6, -1.5, 1.5,
                    [](int, double coordinate, double const* centre) {
                        bool const onCube = std::abs(std::abs(coordinate) - 1.0) < 1e-12;
                        bool const within = std::abs(centre[0]) < 1.0 + 1e-12 && std::abs(centre[1]) < 1.0 + 1e-12 &&
                                            std::abs(centre[2]) < 1.0 + 1e-12;
                        return onCube && within ? 3 : 0;
                    })
              : boxMesh();
    auto simulation = Simulation::New("tdmaxwell-farfield", file);
    if (refined != Refined::None) refineBesideTheCube(*simulation, file, refined);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 3, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());

    double const f = c0 / 1.5; // a wavelength of 1.5 m, the surface at |x| = 1 m
    double const k = 2.0 * std::numbers::pi * f / c0;
    // One frequency, polar 30..150 step 60 (3 angles), azimuth 0..270 step 90 (4 angles).
    FarFieldRadiationSensor sensor("dipole", inner ? Marker(Where::Boundary, {3}) : Marker(Where::Boundary, {1, 2, 3, 4, 5, 6}), f, f, 0.0, 30.0, 150.0, 60.0, 0.0, 270.0,
                                   90.0);
    EXPECT_THROW_MSG(sensor.getEfar(1), ApplicationException,
                     "FarFieldRadiationSensor \"dipole\": frequency index 1 is out of range - the sensor transforms at "
                     "1 frequencies.");
    int const N = 24;
    double const period = 1.0 / f;
    auto sampleOnePeriod = [&] {
        for (int n = 0; n <= N; ++n)
        {
            double const t = n * period / N;
            DipoleFields fields(k, t);
            model->getFields().getGridFunction().ProjectCoefficient(fields);
            sensor.evaluate(t);
        }
    };
    sampleOnePeriod();
    // A rerun (the monitor restarted, as a reset does) transforms anew rather than adding
    // onto the first run's transforms.
    if (!inner && refined == Refined::None)
    {
        auto const first = sensor.getRadiationPattern(0);
        sensor.restart();
        sampleOnePeriod();
        auto const again = sensor.getRadiationPattern(0);
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(again(j, i), first(j, i), 1e-12 * first(j, i));
    }
    auto const& grid = sensor.getEfar(0);
    ASSERT_EQ(grid.polarCount(), 3u);
    ASSERT_EQ(grid.azimuthalCount(), 4u);
    auto const pattern = sensor.getRadiationPattern(0);
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 4; ++i)
        {
            double const theta = grid.getX()[j];
            double const expected = eta * k * std::sin(theta) / (4.0 * std::numbers::pi);
            // The transform of a unit cosine over a whole period is half the period.
            EXPECT_NEAR(pattern(j, i) / (0.5 * period) / expected, 1.0, 1e-2) << "theta " << theta << " phi "
                                                                              << grid.getY()[i];
        }
    model.reset();
    simulation.reset();
}

} // namespace

TEST(TimeDomainMaxwellFarField, HertzianDipoleThroughTheWholeSensor)
{
    dipoleThroughTheSensor(false);
}

TEST(TimeDomainMaxwellFarField, HertzianDipoleOnAnInteriorSurfaceCutByThePartition)
{
    dipoleThroughTheSensor(true);
}

TEST(TimeDomainMaxwellFarField, HertzianDipoleOnASurfaceBetweenRefinementLevelsCutByThePartition)
{
    for (Refined const refined : {Refined::Inside, Refined::Outside})
    {
        SCOPED_TRACE(refined == Refined::Inside ? "finer cells inside" : "finer cells outside");
        dipoleThroughTheSensor(true, refined);
    }
}

TEST(TimeDomainMaxwellFarField, RangesAreRefusedAndARecordListsTheSweepsButNeverLoads)
{
    Marker const surface(Where::Boundary, true);
    EXPECT_THROW_MSG(FarFieldRadiationSensor("s", surface, 0.0, 1e9, 1e8, 0, 180, 90, 0, 0, 0), ApplicationException,
                     "FarFieldRadiationSensor \"s\": every frequency must be > 0, got 0 Hz.");
    EXPECT_THROW_MSG(FarFieldRadiationSensor("s", surface, 1e9, 1e9, 0, -10, 180, 90, 0, 0, 0), ApplicationException,
                     "FarFieldRadiationSensor polar angle: 'start' must be >= 0.");
    EXPECT_THROW_MSG(FarFieldRadiationSensor("s", surface, 1e8, 1e9, 0, 0, 180, 90, 0, 0, 0), ApplicationException,
                     "FarFieldRadiationSensor frequency: 'step' must be > 0 when 'stop' > 'start'.");
    // A NaN fails the order of the values, in the sweep's own words.
    EXPECT_THROW_MSG(FarFieldRadiationSensor("s", surface, std::nan(""), 1e9, 1e8, 0, 180, 90, 0, 0, 0),
                     std::invalid_argument, "Stop must be >= start.");
    FarFieldRadiationSensor sensor("s", surface, 1e9, 2e9, 1e9, 0, 180, 90, 0, 0, 0, Marker(Where::Boundary, {4}));
    EXPECT_EQ(sensor.getFrequencies().size(), 2u);
    ASSERT_EQ(sensor.getPolarAngles().size(), 3u);
    EXPECT_DOUBLE_EQ(sensor.getPolarAngles()[2], std::numbers::pi);
    // Before any sample the patterns are the zero grids, read without a collective step.
    auto const unsampled = sensor.getRadiationPattern(1);
    for (std::size_t j = 0; j < unsampled.getX().size(); ++j)
        for (std::size_t i = 0; i < unsampled.getY().size(); ++i) EXPECT_EQ(unsampled(j, i), 0.0);

    // The record lists what the sensor transforms at, in Hz and radians, and not its events.
    sensor.setEvents({std::make_shared<StrideEvent>(Event::Kind::TimeStep, 2)});
    FarFieldRadiationSensor const open("o", surface, 1e9, 1e9, 0, 90, 90, 0, 0, 270, 90);
    auto const json = [](FarFieldRadiationSensor const& object) {
        Properties record;
        object.save(record);
        return record.getJson();
    };
    auto const grounded = json(sensor), unbounded = json(open);
    std::vector<std::string> keys;
    for (auto const& [key, value] : grounded.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ClassName", "Frequencies", "ImagePlaneMarker", "Marker", "Name", "Phis",
                                              "Thetas"}));
    EXPECT_EQ(grounded["ClassName"], "TimeDomainMaxwellFarFieldRadiationSensor");
    EXPECT_EQ(grounded["Frequencies"].get<std::vector<double>>(), (std::vector<double>{1e9, 2e9}));
    EXPECT_EQ(grounded["Thetas"].get<std::vector<double>>(), sensor.getPolarAngles());
    EXPECT_EQ(grounded["Phis"].get<std::vector<double>>(), (std::vector<double>{0.0}));
    EXPECT_FALSE(grounded["ImagePlaneMarker"].is_null());
    EXPECT_TRUE(unbounded["ImagePlaneMarker"].is_null());
    EXPECT_EQ(unbounded["Thetas"].get<std::vector<double>>(), (std::vector<double>{std::numbers::pi / 2}));
    EXPECT_EQ(unbounded["Phis"].get<std::vector<double>>().size(), 4u);

    // Its running transforms are not kept, so no record of it loads, whatever it holds.
    auto changed = unbounded;
    changed["Name"] = "far";
    changed["Frequencies"] = nlohmann::json::array();
    for (auto const& record : {unbounded, changed})
        EXPECT_THROW_MSG(Serialization::getInstance().create(record["ClassName"], Properties(record)),
                         ApplicationException,
                         std::format("FarFieldRadiationSensor \"{}\": cannot be restored from a checkpoint. The "
                                     "running Fourier transform accumulates over the whole run and is not serialized, "
                                     "so a continued run would report the transform of the post-restart window only. "
                                     "Run the far field from t = 0, or drop the sensor from the continuation.",
                                     record["Name"].get<std::string>()));
}

namespace {

// A z-dipole at height h over a conductor at z = 0: the field of the half-space z >= 0 is
// that of the dipole and its image at -h, and the pattern is the single dipole's times
// |2 cos(k h cos(theta))|. The Huygens surface is the box [-1, 1]^2 x [0, 1] without its
// floor, which the image plane closes.
class DipoleOverConductor : public mfem::VectorCoefficient
{
  public:
    DipoleOverConductor(double k, double t, double h) : mfem::VectorCoefficient(6), real_(k, t), image_(k, t), h_(h)
    {
    }
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        Shifted up(T, h_), down(T, -h_);
        mfem::Vector a(6), b(6);
        real_.Eval(a, up, ip);
        image_.Eval(b, down, ip);
        V.SetSize(6);
        add(a, b, V);
    }
    using mfem::VectorCoefficient::Eval;

  private:
    // The element's map moved down by `shift`, so that the dipole sits at (0, 0, shift).
    class Shifted : public mfem::IsoparametricTransformation
    {
      public:
        Shifted(mfem::ElementTransformation& T, double shift) : T_(T), shift_(shift) {}
        void Transform(mfem::IntegrationPoint const& ip, mfem::Vector& x) override
        {
            T_.Transform(ip, x);
            x(2) -= shift_;
        }
        using mfem::IsoparametricTransformation::Transform;

      private:
        mfem::ElementTransformation& T_;
        double shift_;
    };
    DipoleFields real_, image_;
    double h_;
};

std::string halfBoxMesh()
{
    return vornel::test::writeSharedMesh(std::format("tdmaxwell-halfbox-np{}.mesh", vornel::test::worldSize()),
                                         []() -> mfem::Mesh const& {
                                             static mfem::Mesh mesh;
                                             mesh = mfem::Mesh::MakeCartesian3D(6, 6, 3, mfem::Element::HEXAHEDRON,
                                                                                2.0, 2.0, 1.0);
                                             mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
                                                 y = x;
                                                 y(0) -= 1.0;
                                                 y(1) -= 1.0;
                                             });
                                             return mesh;
                                         });
}

} // namespace

TEST(TimeDomainMaxwellFarField, DipoleOverAConductorPlaneGivesTheImagePattern)
{
    auto simulation = Simulation::New("tdmaxwell-image", halfBoxMesh());
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 3, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    // Boundary attributes: 1 z=0 (the conductor), 2 y=-1, 3 x=1, 4 y=1, 5 x=-1, 6 z=1.
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("ground", Marker(Where::Boundary, {1})));
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());

    double const f = c0 / 1.5, h = 0.25;
    double const k = 2.0 * std::numbers::pi * f / c0;
    Marker const surface(Where::Boundary, {2, 3, 4, 5, 6});
    // Open without its image; an image plane on a face without a conductor has no image.
    FarFieldRadiationSensor open("open", surface, f, f, 0.0, 30.0, 150.0, 60.0, 0.0, 270.0, 90.0);
    EXPECT_THROW(open.evaluate(0.0), ApplicationException);
    FarFieldRadiationSensor wrong("wrong", Marker(Where::Boundary, {2, 3, 4, 5}), f, f, 0.0, 30.0, 150.0, 60.0, 0.0,
                                  270.0, 90.0, Marker(Where::Boundary, {6}));
    std::ostringstream text;
    text << Marker(Where::Boundary, {6});
    EXPECT_THROW_MSG(wrong.evaluate(0.0), ApplicationException,
                     std::format("HuygensSurface \"wrong\": the image plane marker {} covers boundary attribute 6, "
                                 "which carries no PerfectElectricConductorCondition. Only a perfect electric "
                                 "conductor has an image.",
                                 text.str()));

    FarFieldRadiationSensor sensor("image", surface, f, f, 0.0, 30.0, 150.0, 60.0, 0.0, 270.0, 90.0,
                                   Marker(Where::Boundary, {1}));
    int const N = 24;
    double const period = 1.0 / f;
    for (int n = 0; n <= N; ++n)
    {
        double const t = n * period / N;
        DipoleOverConductor fields(k, t, h);
        model->getFields().getGridFunction().ProjectCoefficient(fields);
        sensor.evaluate(t);
    }
    auto const pattern = sensor.getRadiationPattern(0);
    auto const& polar = sensor.getPolarAngles();
    for (std::size_t i = 0; i < 4; ++i)
    {
        for (std::size_t j = 0; j < 2; ++j)
        {
            double const theta = polar[j];
            double const expected = eta * k * std::sin(theta) / (4.0 * std::numbers::pi) *
                                    std::abs(2.0 * std::cos(k * h * std::cos(theta)));
            EXPECT_NEAR(pattern(j, i) / (0.5 * period) / expected, 1.0, 1e-2) << "theta " << theta;
        }
        // Below the plane, the mirror of the pattern above.
        EXPECT_NEAR(pattern(2, i), pattern(0, i), 1e-12 * pattern(0, i));
    }
    model.reset();
    simulation.reset();
}

// A surface that cannot hold the Stratton-Chu integral is refused at the first sample, with
// the figures that show why. The half box [-1, 1]^2 x [0, 1] with conductors on its floor and
// its lid: its side walls have area 2 each, floor and lid 4.
TEST(TimeDomainMaxwellFarField, SurfacesThatDoNotCloseAreRefusedWithTheirFigures)
{
    auto simulation = Simulation::New("tdmaxwell-huygens-refusals", halfBoxMesh());
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    // Boundary attributes: 1 z=0, 2 y=-1, 3 x=1, 4 y=1, 5 x=-1, 6 z=1.
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("ground", Marker(Where::Boundary, {1})));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("lid", Marker(Where::Boundary, {6})));
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());

    struct Case
    {
        std::string name;
        std::vector<int> surface;
        std::vector<int> image; // empty: no image plane
        std::string message;    // the whole text, or its beginning where a rounding residue follows
    };
    std::vector<Case> const cases = {
        // No floor and no image: only the lid's 4 m^2 is left over.
        {"bottomless", {2, 3, 4, 5, 6}, {},
         "HuygensSurface \"bottomless\": the marked surface is not closed - its vector area is 4 m^2 against a total "
         "area of 12 m^2, where a closed surface would give zero."},
        // The floor's image closes the floor, not the missing y = -1 wall, which the mirror doubles.
        {"three walls", {3, 4, 5, 6}, {1},
         "HuygensSurface \"three walls\": the marked surface does not close against its image plane - the vector area "
         "of the surface and its mirror is 4 m^2 against a surface area of 10 m^2, where a closing pair gives zero. "
         "The surface is left open in some direction other than the plane's."},
        // Floor and lid face opposite ways: no one plane to mirror in.
        {"two planes", {2, 3, 4, 5}, {1, 6},
         "HuygensSurface \"two planes\": the image plane marker's faces are not all parallel - their normals sum to "},
    };
    double const f = c0 / 1.5;
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::optional<Marker> image;
        if (!c.image.empty()) image = Marker(Where::Boundary, c.image);
        FarFieldRadiationSensor sensor(c.name, Marker(Where::Boundary, c.surface), f, f, 0.0, 30.0, 150.0, 60.0, 0.0,
                                       270.0, 90.0, image);
        try
        {
            sensor.evaluate(0.0);
            ADD_FAILURE() << "the surface was accepted";
        }
        catch (ApplicationException const& e)
        {
            std::string const text = e.what();
            EXPECT_EQ(text.substr(0, c.message.size()), c.message);
            if (c.image.size() > 1)
            {
                EXPECT_NE(text.find(" m^2 against a total area of 8 m^2"), std::string::npos) << text;
            }
        }
    }
    model.reset();
    simulation.reset();
}

// A conducting sheet inside the mesh has a domain on both sides: no half-space to image into.
// The sheet z = 0 of a 6^3 box of side 3 has 36 faces, however the partition cuts it.
TEST(TimeDomainMaxwellFarField, AConductingSheetInsideTheMeshIsNoImagePlane)
{
    std::string const file = vornel::test::tdmaxwell::boxWithInteriorFaces(
        "tdmaxwell-huygens-sheet", 6, -1.5, 1.5, [](int axis, double coordinate, double const* centre) {
            bool const onCube = std::abs(std::abs(coordinate) - 1.0) < 1e-12;
            bool const within = std::abs(centre[0]) < 1.0 + 1e-12 && std::abs(centre[1]) < 1.0 + 1e-12 &&
                                std::abs(centre[2]) < 1.0 + 1e-12;
            if (axis == 2 && std::abs(coordinate) < 1e-12) return 4;
            return onCube && within ? 3 : 0;
        });
    auto simulation = Simulation::New("tdmaxwell-huygens-sheet", file);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), 1, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    model->addCondition(std::make_shared<PerfectElectricConductorCondition>("sheet", Marker(Where::Boundary, {4})));
    simulation->getModelManager()->addModel(model);
    model->initialize(*simulation->getDomain());

    double const f = c0 / 1.5;
    FarFieldRadiationSensor sensor("sheet", Marker(Where::Boundary, {3}), f, f, 0.0, 30.0, 150.0, 60.0, 0.0, 270.0,
                                   90.0, Marker(Where::Boundary, {4}));
    EXPECT_THROW_MSG(sensor.evaluate(0.0), ApplicationException,
                     "HuygensSurface \"sheet\": the image plane marker covers 36 face(s) interior to the mesh. An "
                     "infinite conductor bounding the modelled half-space terminates the domain; an embedded sheet has "
                     "a domain on both sides and so no half-space to image into.");
    model.reset();
    simulation.reset();
}

namespace {

// A short z-directed current J = I(t) g(x) at the centre of a box of n elements of 0.25 m a
// side, inside a Huygens cube of 1 m: I the derivative of a Gaussian (it leaves no charge
// behind), g a Gaussian blob. Seen from afar it is a Hertzian dipole, whose pattern at
// frequency f is eta k |I(f)| G sin(theta) / (4 pi) per metre of distance, with I(f) the
// pulse's spectrum and G the blob's form factor. Returns the largest relative departure of
// the sensor's pattern from it.
double simulatedDipoleError(int order, int n)
{
    double const half = 0.125 * n;
    std::string const file = vornel::test::tdmaxwell::boxWithInteriorFaces(
        std::format("tdmaxwell-dipole-{}", n), n, -half, half, [](int, double coordinate, double const* centre) {
            bool const onCube = std::abs(std::abs(coordinate) - 0.5) < 1e-12;
            bool const within = std::abs(centre[0]) < 0.5 + 1e-12 && std::abs(centre[1]) < 0.5 + 1e-12 &&
                                std::abs(centre[2]) < 0.5 + 1e-12;
            return onCube && within ? 3 : 0;
        });
    auto simulation = Simulation::New("tdmaxwell-dipole", file);
    auto model = std::make_shared<TimeDomainMaxwellModel>(Marker(Where::Volume, true), order, TimeSteppingScheme::RK4);
    model->addMaterial(std::make_shared<TimeDomainMaxwellGeneralMaterial>(
        "vacuum", Marker(Where::Volume, true), std::make_shared<ElectricPermittivityMethodLinearIsotropic>(1.0),
        nullptr));
    double const f = c0; // a wavelength of 1 m
    double const k = 2.0 * std::numbers::pi * f / c0;
    double const tau = 0.25 / f, t0 = 5.0 * tau, sigma = 0.06;
    auto pulse = [=](double t) { return -2.0 * (t - t0) / tau * std::exp(-((t - t0) / tau) * ((t - t0) / tau)); };
    auto blob = [=](mfem::Vector const& x) { return std::exp(-(x * x) / (2.0 * sigma * sigma)); };
    auto runner = std::make_shared<UnsteadyRunner>(1.0, 0.02 / c0, 1);
    // eps dE/dt = curl H - J.
    model->setSourceElectricField(std::make_shared<CffLambdaVector>([=, &runner](mfem::Vector const& x, mfem::Vector& E) {
        E = 0.0;
        E(2) = -pulse(runner->getTime()) * blob(x) / vacuumPermittivity;
    }));
    simulation->getModelManager()->addModel(model);
    simulation->setRunner(runner);
    FarFieldRadiationSensor sensor("dipole", Marker(Where::Boundary, {3}), f, f, 0.0, 30.0, 90.0, 60.0, 0.0, 90.0,
                                   90.0);
    testing::internal::CaptureStdout();
    runner->advance(0);
    sensor.evaluate(runner->getTime());
    double const end = t0 + 4.0 * tau + 3.0 / c0;
    while (runner->getTime() < end)
    {
        runner->advance(1);
        sensor.evaluate(runner->getTime());
    }
    testing::internal::GetCapturedStdout();

    // The source the model sees is g as projected into its space; from the direction d its
    // moment is |integral of g exp(i k d.x)|, less than its integral by about exp(-(k sigma)^2 / 2).
    mfem::ParGridFunction g(model->getFESpaceComponent().get());
    mfem::FunctionCoefficient shape([&](mfem::Vector const& x) { return blob(x); });
    g.ProjectCoefficient(shape);
    auto formFactor = [&](double theta, double phi) {
        double const d[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
        double parts[2];
        for (int part = 0; part < 2; ++part)
        {
            mfem::FunctionCoefficient wave([&](mfem::Vector const& x) {
                double const phase = k * (d[0] * x(0) + d[1] * x(1) + d[2] * x(2));
                return part == 0 ? std::cos(phase) : std::sin(phase);
            });
            mfem::ParLinearForm load(model->getFESpaceComponent().get());
            load.AddDomainIntegrator(new mfem::DomainLFIntegrator(wave));
            load.Assemble();
            parts[part] = load(g); // summed over the processes
        }
        return std::hypot(parts[0], parts[1]);
    };
    double const spectrum = 2.0 * std::numbers::pi * f * tau * tau * std::sqrt(std::numbers::pi) *
                            std::exp(-std::pow(std::numbers::pi * f * tau, 2));
    auto const pattern = sensor.getRadiationPattern(0);
    double worst = 0.0;
    for (std::size_t j = 0; j < pattern.polarCount(); ++j)
        for (std::size_t i = 0; i < pattern.azimuthalCount(); ++i)
        {
            double const theta = pattern.getX()[j], phi = pattern.getY()[i];
            double const expected =
                eta * k * spectrum * formFactor(theta, phi) * std::sin(theta) / (4.0 * std::numbers::pi);
            double const error = pattern(j, i) / expected - 1.0;
            if (std::abs(error) > std::abs(worst)) worst = error;
        }
    model.reset();
    simulation.reset();
    return worst;
}

} // namespace

// A run, not projected fields: the sensor reads what the model computed on a surface it
// cuts through, within 0.4 % at order 2 on elements of 0.25 m (0.1 % at order 3).
TEST(TimeDomainMaxwellFarField, SimulatedHertzianDipoleMatchesItsClosedForm)
{
    double const error = simulatedDipoleError(2, 6);
    std::printf("simulated dipole: pattern off the closed form by %.5f at most\n", error);
    EXPECT_LT(std::abs(error), 1e-2);
}
