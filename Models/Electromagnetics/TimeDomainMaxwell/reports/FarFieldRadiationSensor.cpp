/*
 * Turns one transient run into far-field patterns at a list of frequencies. evaluate reads the
 * fields at the points of a Huygens surface, feeds their tangential parts into running transforms
 * and marks the patterns as stale. getEfar and getRadiationPattern integrate over the surface only
 * if samples are pending, and otherwise return the stored grids. The surface is built on first
 * use, because it needs the model's mesh, and holds the transforms, so clearSamples discards both
 * together. This state is mutable because sampling and reading are const calls.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/reports/FarFieldRadiationSensor.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellOutputs.hpp"
#include "Numerics/Math/Sequence.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <string_view>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

namespace {

constexpr double pi = 3.141592653589793;

// Returns n x v, the part of v tangential to the surface turned by a quarter turn about n; the
// component along n drops out.
FixedVector crossWith(FixedVector const& n, mfem::Vector const& v)
{
    return FixedVector(n(1) * v(2) - n(2) * v(1), n(2) * v(0) - n(0) * v(2), n(0) * v(1) - n(1) * v(0));
}

} // namespace

// Angles are turned into radians before the sweeps are built, so the grids hold radians: a step of
// 90 degrees is stored as about 1.5708. Frequencies stay in Hz.
FarFieldRadiationSensor::FarFieldRadiationSensor(std::string name, Marker const& marker, double frequency_start,
                                                 double frequency_stop, double frequency_step, double polar_start,
                                                 double polar_stop, double polar_step, double azimuthal_start,
                                                 double azimuthal_stop, double azimuthal_step,
                                                 std::optional<Marker> image_plane)
    : name_(std::move(name)), marker_(marker), image_plane_(std::move(image_plane))
{
    using Numerics::Sequence;
    frequencies_ = Sequence::arange_positive_with_message(frequency_start, frequency_stop, frequency_step,
                                                          "FarFieldRadiationSensor frequency:");
    // Testing the first entry covers an ascending list. Written as !(x > 0), the test refuses NaN
    // as well.
    if (!(frequencies_.front() > 0.0))
        throw ApplicationException("FarFieldRadiationSensor \"{}\": every frequency must be > 0, got {:.6g} Hz.", name_,
                                   frequencies_.front());
    auto polar = Sequence::arange_positive_with_message(polar_start * pi / 180, polar_stop * pi / 180,
                                                        polar_step * pi / 180, "FarFieldRadiationSensor polar angle:");
    auto azimuthal =
        Sequence::arange_positive_with_message(azimuthal_start * pi / 180, azimuthal_stop * pi / 180,
                                               azimuthal_step * pi / 180, "FarFieldRadiationSensor azimuthal angle:");
    // One grid per frequency, all on the same axes, which is why the getters and save can read the
    // angles from the first grid.
    grids_.assign(frequencies_.size(), Common::AngularGrid<ComplexFixedVector>(std::move(polar), std::move(azimuthal)));
}

FarFieldRadiationSensor::FarFieldRadiationSensor(Properties const& properties) : SerializableObject(properties)
{
    // Loaded before the throw so that the message can name the sensor.
    properties.load(name_, "Name");
    throw ApplicationException(
        "FarFieldRadiationSensor \"{}\": cannot be restored from a checkpoint. The running Fourier transform "
        "accumulates over the whole run and is not serialized, so a continued run would report the transform of the "
        "post-restart window only. Run the far field from t = 0, or drop the sensor from the continuation.",
        name_);
}

void FarFieldRadiationSensor::save(Properties& properties) const
{
    // The lists it transforms at, neither its events nor what it sampled: no record of the
    // sensor is ever loaded.
    saveClassName(properties);
    properties.save("Name", name_);
    properties.save("Marker", marker_);
    // The key is written either way, with null standing for no image plane.
    if (image_plane_)
        properties.save("ImagePlaneMarker", *image_plane_);
    else
        properties.save("ImagePlaneMarker", nlohmann::json(nullptr));
    properties.save("Frequencies", frequencies_);
    // These are the grid axes, in radians, whereas the constructor takes degrees.
    properties.save("Thetas", grids_.front().getX());
    properties.save("Phis", grids_.front().getY());
}

// Building reads the running simulation and its mesh, so it cannot happen in the constructor. It
// is also collective, so the first call has to be made on every process. Later calls return the
// same surface, whose accumulators hold the run's transforms.
HuygensSurface& FarFieldRadiationSensor::buildSurface() const
{
    if (!surface_) surface_.emplace(name_, marker_, frequencies_, image_plane_);
    return *surface_;
}

// The running transforms start again with the run; the patterns follow its first sample.
void FarFieldRadiationSensor::clearSamples()
{
    // Drops the accumulators with the geometry; the next sample builds the surface again from the
    // mesh of that moment.
    surface_.reset();
    pending_ = false;
    warned_ = false;
    // Fresh grids on the old axes. As nothing is pending now, getEfar returns them as they stand
    // until a new sample arrives.
    for (auto& grid : grids_) grid = Common::AngularGrid<ComplexFixedVector>(grid.getX(), grid.getY());
}

void FarFieldRadiationSensor::evaluate(double time) const
{
    auto const& models = *Simulation::getInstance().getModelManager();
    models.requireInitializationSucceeded(std::format("FarFieldRadiationSensor \"{}\"", name_));
    auto const model = models.has<TimeDomainMaxwellModel>(true);
    // The sensor samples on the run's events; before the first run there are no fields.
    if (!model->getFESpace())
        throw ApplicationException("FarFieldRadiationSensor \"{}\": the time-domain Maxwell model has no fields before "
                                   "the simulation is initialised; add the sensor to the monitor manager and run.",
                                   name_);
    // Comes after the check above because building the surface needs the model's spaces.
    auto& surface = buildSurface();
    auto& mesh = *model->getFESpace()->GetParMesh();
    CffElectricField::CffEngine electric(*model);
    CffMagneticField::CffEngine magnetic(*model);
    mfem::Vector value(3);
    for (std::size_t i = 0; i < surface.points.size(); ++i)
    {
        auto const& point = surface.points[i];
        // The mesh hands out one transformation object that it reuses for each element, so both
        // fields are evaluated before the loop moves on.
        auto& T = *mesh.GetElementTransformation(point.element);
        T.SetIntPoint(&point.reference);
        // The fields can jump across a face, so the value depends on which element is asked. The
        // surface has already chosen that element and the matching reference point.
        electric.evaluate(value, T, point.reference);
        surface.electric_samples[i] = crossWith(point.normal, value);
        magnetic.evaluate(value, T, point.reference);
        surface.magnetic_samples[i] = crossWith(point.normal, value);
    }
    surface.electric.accumulate(time, surface.electric_samples);
    surface.magnetic.accumulate(time, surface.magnetic_samples);
    warnIfUndersampled();
    // Only marks the patterns as stale. The integral costs frequencies times directions times
    // points, too much to repeat on each event.
    pending_ = true;
}

// Compares the highest requested frequency with the one the widest sampling gap can resolve: a gap
// of 1e-10 s reaches 5 GHz, so a request for 6 GHz warns. It warns once until clearSamples, and
// says nothing while there is no gap yet.
void FarFieldRadiationSensor::warnIfUndersampled() const
{
    auto& surface = buildSurface();
    if (warned_) return;
    double const dt = surface.electric.largest_step;
    if (!(dt > 0.0)) return;
    double const fMax = *std::max_element(frequencies_.begin(), frequencies_.end());
    double const nyquist = 0.5 / dt;
    if (fMax > nyquist)
    {
        warned_ = true;
        Logger::log(Verbosity::WARNING,
                    "FarFieldRadiationSensor \"{}\": sampled every {:.4g} s, which reaches only {:.6g} Hz, but {:.6g} "
                    "Hz was requested. Register the sensor on more frequent events.",
                    name_, dt, nyquist, fMax);
    }
}

void FarFieldRadiationSensor::checkFrequencyIndex(std::size_t index) const
{
    if (index >= frequencies_.size())
        throw ApplicationException("FarFieldRadiationSensor \"{}\": frequency index {} is out of range - the sensor "
                                   "transforms at {} frequencies.",
                                   name_, index, frequencies_.size());
}

void FarFieldRadiationSensor::transformIfPending() const
{
    if (pending_) transform();
}

// Recomputes the patterns of all frequencies, so asking for a second frequency costs nothing until
// the next sample. Each process sums over its own surface points.
void FarFieldRadiationSensor::transform() const
{
    pending_ = false;
    auto& surface = buildSurface();
    for (std::size_t f = 0; f < frequencies_.size(); ++f)
    {
        // The wavenumber 2 pi f / c, about 20.96 rad/m at 1 GHz.
        double const k = 6.283185307179586 * frequencies_[f] / Common::speedOfLight;
        auto& grid = grids_[f];
        auto const& polar = grid.getX();
        auto const& azimuthal = grid.getY();
        for (std::size_t j = 0; j < polar.size(); ++j)
            for (std::size_t i = 0; i < azimuthal.size(); ++i)
            {
                // Unit vector with the polar angle measured from the z axis; at polar angle 0 it
                // is (0, 0, 1) for every azimuth.
                FixedVector const direction(std::sin(polar[j]) * std::cos(azimuthal[i]),
                                            std::sin(polar[j]) * std::sin(azimuthal[i]), std::cos(polar[j]));
                ComplexFixedVector sum;
                for (std::size_t p = 0; p < surface.points.size(); ++p)
                {
                    auto term = Common::stratton_chu_integrand(direction, surface.points[p].position,
                                                               surface.electric.accumulators[f][p],
                                                               surface.magnetic.accumulators[f][p], k,
                                                               Common::freeSpaceImpedance);
                    term *= surface.points[p].weight;
                    sum += term;
                    if (!surface.image_plane) continue;
                    // The image currents of a perfect electric conductor: mirrored n x E, negated
                    // mirrored n x H, at the mirrored point.
                    auto const& plane = *surface.image_plane;
                    ComplexFixedVector imageH = plane.mirror(surface.magnetic.accumulators[f][p]);
                    imageH *= -1.0;
                    auto image = Common::stratton_chu_integrand(
                        direction, plane.imageOfPosition(surface.points[p].position),
                        plane.mirror(surface.electric.accumulators[f][p]), imageH, k, Common::freeSpaceImpedance);
                    // The image takes the same weight, since a reflection keeps areas.
                    image *= surface.points[p].weight;
                    sum += image;
                }
                // Assigned, not added: the accumulators already hold the whole run, so a later
                // transform replaces the pattern. Rows are polar angles, columns azimuthal ones.
                grid(j, i) = sum;
            }
    }
    // Every process has to get here, one without surface points included, as the partial sums are
    // put together across processes.
    for (auto& grid : grids_) grid.collect();
}

// The index is checked first, so a bad one fails before the costly integration. The reference
// points into the sensor's own grids, whose values change with a later transform.
Common::AngularGrid<ComplexFixedVector> const& FarFieldRadiationSensor::getEfar(std::size_t frequency_index) const
{
    checkFrequencyIndex(frequency_index);
    transformIfPending();
    return grids_[frequency_index];
}

// Goes through getEfar, so the index check and the pending integration apply here too; the result
// is a separate grid.
Common::AngularGrid<double> FarFieldRadiationSensor::getRadiationPattern(std::size_t frequency_index) const
{
    return Common::radiation_pattern(getEfar(frequency_index));
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell

VORNEL_REGISTER_CLASS(vornel::Electromagnetics::TimeDomainMaxwell::FarFieldRadiationSensor)
