"""Time-harmonic Maxwell bindings: model, conditions, the coercing material factory, the
far-field sensor and the S-parameter report, and the waveguide example against
transmission-line theory."""
import cmath
import gc
import math
import os
import re
import sys

import pytest

import vornel
from vornel.electromagnetics import timeharmonicmaxwell as thm

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from waveguide_section import solve, transmission_line_s21  # noqa: E402

MU0 = 1.25663706212e-6
EPS0 = 8.8541878128e-12


def test_submodule_model_and_condition_lists():
    assert thm.AngularGrid is vornel.electromagnetics.AngularGrid
    assert thm.FixedVector is vornel.FixedVector
    for trait in (thm.TimeHarmonicMaxwellConditionTrait, thm.TimeHarmonicMaxwellMaterialTrait,
                  thm.ComplexElectricPermittivityPropertyTrait):
        with pytest.raises(TypeError):
            trait()
    model = thm.TimeHarmonicMaxwellModel(1.0e9)
    assert model.get_frequency() == 1.0e9
    assert model.get_conditions() == [] and model.get_materials() == []
    model.set_frequency(2.0e9)
    assert model.get_frequency() == 2.0e9
    with pytest.raises(TypeError):
        thm.TimeHarmonicMaxwellModel(1.0e9, None)

    a = thm.AbsorbingBoundaryCondition("a", vornel.Bnd.Everywhere)
    b = thm.WaveguideOutputPortCondition("b", 2 @ vornel.Bnd)
    c = thm.RadiationBoundaryCondition("c", 1 @ vornel.Bnd, (0, 0, 1), (1, 0, 0), (0, 0, 0))
    model.add_condition(a)
    model.add_conditions([b, c])
    assert model.get_conditions() == [a, b, c]
    with pytest.raises(TypeError):
        model.add_conditions([a, 1.0])
    assert len(model.get_conditions()) == 3
    assert all(isinstance(x, thm.TimeHarmonicMaxwellConditionTrait) for x in model.get_conditions())


def test_condition_arguments():
    port = thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
    assert port.get_propagation_constant() == 0j
    assert thm.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd).get_name() == "out"
    with pytest.raises(TypeError):
        thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 2**31)
    thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, -1)
    with pytest.raises(TypeError):
        thm.SurfaceImpedanceCondition("s", vornel.Bnd.Everywhere, 1.0, 1.0, 0.0)
    thm.SurfaceImpedanceCondition.Constant("s", vornel.Bnd.Everywhere, 2, 3, 5)
    # Any finite constants are taken, and so are any functions: their values meet in the
    # complex arithmetic of the admittance.
    thm.SurfaceImpedanceCondition.Constant("s", vornel.Bnd.Everywhere, 1e11, 1e11, 1e13)
    thm.SurfaceImpedanceCondition.Constant("s", vornel.Bnd.Everywhere, 0.0, -1.0, -5.0)
    with pytest.raises(ValueError, match=r"^CffConstantScalar: value is nan; it must be a finite number\.$"):
        thm.SurfaceImpedanceCondition.Constant("s", vornel.Bnd.Everywhere, 1.0, 1.0, math.nan)
    one = vornel.CffConstantScalar(1.0)
    thm.SurfaceImpedanceCondition("s", vornel.Bnd.Everywhere, one, one, one)
    thm.LumpedPortCondition("l", 1 @ vornel.Bnd, 50.0, (0, 1, 0))
    with pytest.raises(TypeError):
        thm.PerfectElectricConductorCondition("p", None)


def test_constant_material_coercion():
    marker = vornel.Vol.Everywhere
    for value in (2, True, 1.5, vornel.FixedMatrix.Isotropic(2.0)):
        material = thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, value, value, value)
        assert material.get_name() == "m"
    thm.TimeHarmonicMaxwellGeneralMaterial.Constant("vacuum", marker)
    # A resonant medium's negative permeability and a dense one's large constants are taken; a
    # permeability of zero has no reluctivity.
    thm.TimeHarmonicMaxwellGeneralMaterial.Constant("resonant", marker, -2.0, 1e11, 1e13)
    # So is a gain medium's negative conductivity, scalar or a tensor of any sign.
    thm.TimeHarmonicMaxwellGeneralMaterial.Constant("gain", marker, 1.0, 1.0, -1.0)
    thm.TimeHarmonicMaxwellGeneralMaterial.Constant("gain", marker, 1.0, 1.0, vornel.FixedMatrix.Isotropic(-1.0))
    thm.TimeHarmonicMaxwellGeneralMaterial.Constant("gain", marker, 1.0, 1.0,
                                                    vornel.FixedMatrix.SymmetricTensor(1.0, 1.0, 1.0, 2.0, 0.0, 0.0))
    with pytest.raises(ValueError, match=r"reluctivity is inf; it must be a finite number\.$"):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, 0.0)
    with pytest.raises(ValueError, match=r"^Matrix is singular and cannot be inverted\.$"):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, vornel.FixedMatrix.Isotropic(0.0))
    # The first argument refused is the one told.
    for arguments, message in [((1.0, 2 + 1j), "Expected relative electric permittivity as float | FixedMatrix"),
                               (("iron", 2 + 1j), "Expected relative magnetic permeability as float | FixedMatrix"),
                               ((1.0, 1.0, [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
                                "Expected electric conductivity as float | FixedMatrix")]:
        with pytest.raises(TypeError) as raised:
            thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, *arguments)
        assert str(raised.value) == message
    # Plain numbers fit no signature of the constructor.
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        thm.TimeHarmonicMaxwellGeneralMaterial("m", marker, 1.0, 1.0, 0.0)


def guide(simulation, frequency=250e6):
    model = thm.TimeHarmonicMaxwellModel(frequency, vornel.Vol.Everywhere, 2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    model.add_condition(thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    port = thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
    model.add_condition(port)
    model.add_condition(thm.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd))
    simulation.get_model_manager().add_model(model)
    return model, port


def test_a_mode_beyond_the_port_problem_is_refused_in_the_eigensolvers_words_alone(simulation):
    model = thm.TimeHarmonicMaxwellModel(250e6, vornel.Vol.Everywhere, 2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    model.add_condition(thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    model.add_condition(thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 99))
    simulation.get_model_manager().add_model(model)
    simulation.set_runner(vornel.SteadyRunner(1))
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    assert re.fullmatch(r"solveGeneralizedShiftInvert: requested 101 eigenpairs but the operator has only \d+ global "
                        r"rows\.", str(raised.value)), str(raised.value)


def test_an_order_without_a_space_is_taken_and_named_before_the_run(simulation):
    model = thm.TimeHarmonicMaxwellModel(250e6, vornel.Vol.Everywhere, 0)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    simulation.get_model_manager().add_model(model)
    simulation.set_runner(vornel.SteadyRunner(1))
    with pytest.raises(RuntimeError, match=r"TimeHarmonicMaxwellModel 'Time-Harmonic Maxwell': the element order 0 is "
                                           r"not a whole number of at least 1\."):
        simulation.run()


def test_s_parameters_report_returns_one_row_per_port(simulation):
    model, port = guide(simulation)
    with pytest.raises(RuntimeError,
                       match=r"^FarFieldRadiationSensor: No AbsorbingBoundaryCondition found in model conditions\.$"):
        thm.FarFieldRadiationSensor("far", 0.0, 90.0, 45.0, 0.0, 0.0, 0.0)
    simulation.set_runner(vornel.SteadyRunner(1))
    simulation.run()
    beta = port.get_propagation_constant()
    k = 2 * math.pi * 250e6 * math.sqrt(MU0 * EPS0)
    assert beta.real == pytest.approx(math.sqrt(k * k - math.pi ** 2), rel=0.02)
    report = thm.SParametersReport("S", port, 2)
    result = report.evaluate()
    assert isinstance(result, vornel.ComplexMatrix)
    assert (result.real().Height(), result.real().Width()) == (1, 2)
    assert report.get_name() == "S"
    with pytest.raises(TypeError):
        thm.SParametersReport("S", None, 1)
    simulation.get_report_manager().add_report(thm.SParametersReport("T", model.get_conditions()[2], 1, 0.01))


def radiating_cube(directory, closing):
    """The unit cube with a sheet at x = 0.5 that drives a field (a lumped port), the outer faces
    given absorbing conditions except z = 1, which takes `closing`; a sensor over them."""
    from meshes import write_cube

    path = write_cube(os.path.join(directory, "sheet-cube.mesh"), n=2, interior=True)
    sim = vornel.Simulation.New("radiating", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMaxwellModel(250e6, vornel.Vol.Everywhere, 1)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    model.add_condition(thm.LumpedPortCondition("sheet", 4 @ vornel.Bnd, 50.0, (0, 1, 0)))
    model.add_condition(thm.AbsorbingBoundaryCondition("abc", [1, 3] @ vornel.Bnd))
    model.add_condition(closing)
    sim.get_model_manager().add_model(model)
    sensor = thm.FarFieldRadiationSensor("far", 0.0, 180.0, 45.0, 0.0, 90.0, 90.0)
    sim.set_runner(vornel.SteadyRunner(1))
    return sim, model, sensor


def test_far_field_sensor_grids_and_a_field_to_transform(shared_dir):
    with pytest.raises(RuntimeError, match=r"^FarFieldRadiationSensor polar angle: 'step' must be > 0"):
        thm.FarFieldRadiationSensor("far", 0.0, 90.0, 0.0, 0.0, 0.0, 0.0)
    sim, model, sensor = radiating_cube(str(shared_dir), thm.AbsorbingBoundaryCondition("top", 2 @ vornel.Bnd))
    assert len(sensor.get_polar_angles()) == 5 and sensor.get_polar_angles()[-1] == pytest.approx(math.pi)
    # Before a solution and at a new frequency the field is zero, not a solution; a reset keeps
    # the solution of the run.
    solution = r"^FarFieldRadiationSensor 'far': the (.* model is not initialised|field of the .* has not been solved)"
    with pytest.raises(RuntimeError, match=solution):
        sensor.get_radiation_pattern()
    sim.run()
    intensity = sensor.get_radiation_intensity()
    assert intensity.get_values().shape == (5, 2) and intensity.dtype == "float64"
    pattern = sensor.get_radiation_pattern().get_values()
    assert pattern.max() > 0.0
    assert intensity.get_values() == pytest.approx(0.5 * pattern ** 2 / 376.730313412)
    assert sensor.get_electric_field().get_values().shape == (5, 2, 3)
    sensor.evaluate()
    sim.reset()
    assert sensor.get_radiation_pattern().get_values() == pytest.approx(pattern, rel=1e-12)
    sim.run()
    assert sensor.get_radiation_pattern().get_values() == pytest.approx(pattern, rel=1e-9)
    model.set_frequency(300e6)
    with pytest.raises(RuntimeError, match=solution):
        sensor.get_radiation_intensity()


def test_far_field_sensor_refuses_absorbing_faces_that_leave_the_surface_open(shared_dir):
    """A face closed by a vacuum impedance instead absorbs as well, but the absorbing faces
    alone do not enclose the source."""
    sim, model, sensor = radiating_cube(str(shared_dir),
                                        thm.SurfaceImpedanceCondition.Constant("top", 2 @ vornel.Bnd, 1, 1, 0))
    sim.run()
    for read in (sensor.get_radiation_pattern, sensor.evaluate):
        with pytest.raises(RuntimeError, match=r"^FarFieldRadiationSensor 'far': the faces of the model's absorbing "
                                               r"boundary conditions are not closed - their vector area is 1 m\^2 "
                                               r"against a total area of 5 m\^2"):
            read()


def test_waveguide_section_example_follows_transmission_line_theory_over_a_sweep(shared_dir):
    """The example's filled section, and the sweep its docstring shows: each frequency solved
    afresh after set_frequency and reset."""
    sim, model, s21 = solve(str(shared_dir))
    assert abs(transmission_line_s21()) == pytest.approx(0.7932, abs=1e-4)
    for frequency in (10e9, 9e9, 11e9):
        if frequency != 10e9:
            model.set_frequency(frequency)
            sim.reset()
            sim.run()
        computed, theory = s21.evaluate()[0, 0], transmission_line_s21(frequency)
        assert abs(computed) == pytest.approx(abs(theory), rel=2e-3), frequency
        assert abs(cmath.phase(computed / theory)) < math.radians(1.0), frequency


def write_guide_mesh(path, length, width, height, nx, ny, nz, hole=None):
    """A guide along x over [0, length] x [0, width] x [0, height] in hexahedra, without the
    cells whose centre (y, z) `hole` takes (an inner conductor). Boundary attributes: 1 the
    face at x = 0, 2 the one at x = length, 3 every other face (outer and inner walls)."""
    from box_mesh import spaced, write_mesh

    xs, ys, zs = spaced(0.0, length, nx), spaced(0.0, width, ny), spaced(0.0, height, nz)
    kept = {(i, j, k) for i in range(nx) for j in range(ny) for k in range(nz)
            if hole is None or not hole(0.5 * (ys[j] + ys[j + 1]), 0.5 * (zs[k] + zs[k + 1]))}
    numbers = {}

    def v(i, j, k):
        return numbers.setdefault((i, j, k), len(numbers))

    elements, boundary = [], []
    # Each face with its outward direction and its corners in the order that points out.
    faces = (((-1, 0, 0), ((0, 0, 0), (0, 0, 1), (0, 1, 1), (0, 1, 0))),
             ((1, 0, 0), ((1, 0, 0), (1, 1, 0), (1, 1, 1), (1, 0, 1))),
             ((0, -1, 0), ((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1))),
             ((0, 1, 0), ((0, 1, 0), (0, 1, 1), (1, 1, 1), (1, 1, 0))),
             ((0, 0, -1), ((0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 0, 0))),
             ((0, 0, 1), ((0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1))))
    for (i, j, k) in sorted(kept, key=lambda c: (c[2], c[1], c[0])):
        corners = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
        elements.append("1 5 " + " ".join(str(v(i + a, j + b, k + c)) for a, b, c in corners))
        for (di, dj, dk), quad in faces:
            if (i + di, j + dj, k + dk) in kept:
                continue
            attribute = 1 if (di, i) == (-1, 0) else 2 if (di, i) == (1, nx - 1) else 3
            boundary.append(f"{attribute} 3 " + " ".join(str(v(i + a, j + b, k + c)) for a, b, c in quad))
    vertices = [None] * len(numbers)
    for (i, j, k), n in numbers.items():
        vertices[n] = f"{xs[i]!r} {ys[j]!r} {zs[k]!r}"
    return write_mesh(path, elements, boundary, vertices)


WR90 = (22.86e-3, 10.16e-3)


def propagation_constant(frequency, eps_r, sigma, cutoff_squared):
    """gamma = sqrt(kc^2 - omega^2 mu eps_c), eps_c = eps - i sigma / omega: the wave goes as
    exp(-gamma x)."""
    omega = 2 * math.pi * frequency
    return cmath.sqrt(cutoff_squared - omega ** 2 * MU0 * (eps_r * EPS0 - 1j * sigma / omega))


def through_guide(directory, length, eps_r, sigma, frequency=10e9, coaxial=False):
    """S11 and S21 of mode 0 along a uniformly filled guide between matched ports: a WR-90
    guide, or a square coaxial line (outer 12 mm, inner 4 mm) carrying its TEM mode."""
    if coaxial:
        side = 12e-3
        path = write_guide_mesh(os.path.join(directory, "coax.mesh"), length, side, side, 4, 6, 6,
                                hole=lambda y, z: abs(y - side / 2) < side / 6 and abs(z - side / 2) < side / 6)
    else:
        path = write_guide_mesh(os.path.join(directory, "guide.mesh"), length, *WR90, 4, 4, 2)
    sim = vornel.Simulation.New("guide", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMaxwellModel(frequency, vornel.Vol.Everywhere, 2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("fill", vornel.Vol.Everywhere, 1.0, eps_r,
                                                                       sigma))
    model.add_condition(thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    source = thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
    sink = thm.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd, 0)
    model.add_conditions([source, sink])
    sim.get_model_manager().add_model(model)
    s11, s21 = thm.SParametersReport("S11", source, 1), thm.SParametersReport("S21", sink, 1)
    sim.set_runner(vornel.SteadyRunner(1))
    sim.run()
    return s11.evaluate()[0, 0], s21.evaluate()[0, 0]


@pytest.mark.parametrize("coaxial", [False, True], ids=["rectangular", "coaxial"])
@pytest.mark.parametrize("eps_r, sigma", [(1.0, 0.0), (2.0, 0.0), (2.0, 0.5), (2.0, 2.0), (2.0, 5.0)])
def test_guides_between_matched_ports_are_passive_and_follow_the_closed_form(shared_dir, coaxial, eps_r, sigma):
    """Mode 0 of a filled guide is its fundamental however lossy the filling: the wave crosses
    as exp(-gamma L), gamma of TE10 (or of TEM), nothing comes back, and the ports take no more
    power than they give."""
    length = 5e-3 if sigma > 2.0 else 10e-3
    cutoff_squared = 0.0 if coaxial else (math.pi / WR90[0]) ** 2
    s11, s21 = through_guide(str(shared_dir), length, eps_r, sigma, coaxial=coaxial)
    expected = cmath.exp(-propagation_constant(10e9, eps_r, sigma, cutoff_squared) * length)
    assert abs(s21 - expected) < 0.01 * abs(expected), (s21, expected)
    assert abs(s11) < 0.01
    power = abs(s11) ** 2 + abs(s21) ** 2
    if sigma == 0.0:
        assert power == pytest.approx(1.0, abs=1e-3)
    else:
        assert power <= abs(expected) ** 2 * 1.03 < 1.0


# Level sets whose cut cells are refined on the guide of 10 mm (cells of 2.5 mm along x): one
# keeps the refinement off both port faces, the others refine part of one port face, so that
# the port's faces are of different levels.
LENGTH = 10e-3
CUT = f"{{Position}}.y - {0.37 * WR90[0]!r}"
PARTLY_REFINED_GUIDES = {
    "inside": f"max(abs({{Position}}.x - 0.005) - 0.0022, {CUT})",
    "input face": f"max({{Position}}.x - 0.001, {CUT})",
    "output face": f"max(0.009 - {{Position}}.x, {CUT})",
}


@pytest.mark.parametrize("where", PARTLY_REFINED_GUIDES)
def test_a_guide_refined_in_part_follows_the_closed_form_wherever_the_refinement_meets_its_ports(
        shared_dir, where):
    """A port face whose faces are of different levels carries the guide's mode, not one guided
    along the edges where finer faces meet coarser ones."""
    path = write_guide_mesh(os.path.join(str(shared_dir), "guide.mesh"), LENGTH, *WR90, 4, 4, 2)
    sim = vornel.Simulation.New("guide", verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(True))
    model = thm.TimeHarmonicMaxwellModel(10e9, vornel.Vol.Everywhere, 2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    model.add_condition(thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    source = thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, 0)
    sink = thm.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd, 0)
    model.add_conditions([source, sink])
    sim.get_model_manager().add_model(model)
    refinement = vornel.RefinementModel()
    sim.get_model_manager().add_model(refinement)
    cells = sim.get_domain().get_mesh().get_total_number_cells()
    refinement.refine_along_interface(vornel.CffExpressionScalar(PARTLY_REFINED_GUIDES[where]))
    assert sim.get_domain().get_mesh().get_total_number_cells() > cells
    s11, s21 = thm.SParametersReport("S11", source, 1), thm.SParametersReport("S21", sink, 1)
    sim.set_runner(vornel.SteadyRunner(1))
    sim.run()
    expected = cmath.exp(-propagation_constant(10e9, 1.0, 0.0, (math.pi / WR90[0]) ** 2) * LENGTH)
    transmitted, reflected = s21.evaluate()[0, 0], s11.evaluate()[0, 0]
    assert abs(transmitted - expected) < 0.01, (transmitted, expected)
    assert abs(reflected) < 0.01


Z0 = math.sqrt(MU0 / EPS0)


def lumped_line(directory, load, surface_impedance, sigma=0.0, length=0.1, frequency=1e9):
    """A parallel-plate line along x (conducting plates z = 0 and z = h, magnetic walls y = 0
    and y = w), so that its TEM wave is uniform across it: a lumped port of surface impedance
    Z_s at x = 0 driving E along z, `load` at x = length. Returns the reflection at the port,
    (mean E_z - E_inc) / E_inc, E_inc the port's incident field scaled to 1 W of vacuum wave
    power, and the power the port delivers into the line, the Poynting flux through it."""
    from box_mesh import spaced, write_box

    w, h = 0.02, 0.02
    path = write_box(os.path.join(directory, "plates.mesh"), spaced(0.0, length, 8), spaced(0.0, w, 2),
                     spaced(0.0, h, 2), faces=(1, 2, 3, 3, 4, 4))
    sim = vornel.Simulation.New("plates", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thm.TimeHarmonicMaxwellModel(frequency, vornel.Vol.Everywhere, 2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("fill", vornel.Vol.Everywhere, 1.0, 1.0,
                                                                       sigma))
    model.add_conditions([thm.PerfectMagneticConductorCondition("sides", 3 @ vornel.Bnd),
                          thm.PerfectElectricConductorCondition("plates", 4 @ vornel.Bnd),
                          thm.LumpedPortCondition("port", 1 @ vornel.Bnd, surface_impedance,
                                                  vornel.FixedVector(0.0, 0.0, 1.0))])
    if load is not None:
        model.add_condition(load(2 @ vornel.Bnd))
    sim.get_model_manager().add_model(model)
    sim.set_runner(vornel.SteadyRunner(1))
    sim.run()

    def integral(field):
        value = vornel.SurfaceIntegralReport(field, 1 @ vornel.Bnd, field).evaluate()
        return [value[i] for i in range(3)]

    area = w * h
    mean = complex(integral("Electric Field-Real")[2], integral("Electric Field-Imag")[2]) / area
    incident = math.sqrt(2.0 * Z0 / area)
    return (mean - incident) / incident, integral("Poynting Vector")[0]


LOADS = {
    # (the load at x = L, its reflection, 0 when it absorbs all)
    "matched": (lambda m: thm.AbsorbingBoundaryCondition("load", m), 0.0),
    "short": (lambda m: thm.PerfectElectricConductorCondition("load", m), -1.0),
    "open": (lambda m: thm.PerfectMagneticConductorCondition("load", m), 1.0),
    # A face onto a half-space of eps_r = 4: the real impedance Z0 / 2.
    "resistive": (lambda m: thm.SurfaceImpedanceCondition.Constant("load", m, 1.0, 4.0, 0.0), -1.0 / 3.0),
}


@pytest.mark.parametrize("surface_impedance", [Z0, 100.0], ids=["Z0", "100"])
@pytest.mark.parametrize("load", LOADS)
def test_lumped_port_reflects_as_its_line_and_load_and_never_gains_power(shared_dir, load, surface_impedance):
    """The port is a source behind its surface impedance Z_s: into a line of impedance Z0 ended
    by a load of reflection G_L at distance L, it sees Z_in, the reflection against Z_s is
    (Z_in - Z_s) / (Z_in + Z_s), and the power it delivers is (Z0 / Z_s)(1 - |G|^2), its
    available power times what is not reflected: never negative, none into a reactive load."""
    make, load_reflection = LOADS[load]
    length, frequency = 0.1, 1e9
    k = 2 * math.pi * frequency / 299792458.0
    line = load_reflection * cmath.exp(-2j * k * length)
    z_in = Z0 * (1 + line) / (1 - line) if line != 1 else math.inf
    expected = 1.0 if z_in == math.inf else (z_in - surface_impedance) / (z_in + surface_impedance)
    reflection, power = lumped_line(str(shared_dir), make, surface_impedance, length=length, frequency=frequency)
    assert abs(reflection - expected) < 0.01, (reflection, expected)
    assert power == pytest.approx(Z0 / surface_impedance * (1 - abs(reflection) ** 2), rel=0.01, abs=0.01)
    assert power > -1e-3 and abs(reflection) < 1 + 1e-3
    if load in ("short", "open"):
        assert abs(reflection) == pytest.approx(1.0, abs=1e-3)


def test_lumped_port_into_a_lossy_line_delivers_what_is_not_reflected(shared_dir):
    """A conducting filling before a short: the port delivers 1 - |G|^2 of its available power,
    what the filling dissipates, and the reflection stays inside the unit circle."""
    reflection, power = lumped_line(str(shared_dir), LOADS["short"][0], Z0, sigma=0.005)
    assert 0.05 < abs(reflection) < 0.95
    assert power == pytest.approx(1 - abs(reflection) ** 2, abs=0.01)


def test_a_reloaded_mesh_gives_the_field_of_that_mesh(shared_dir):
    """A reloaded mesh is no refinement of the old one: the field and space are carried over by
    the reload's own rules, and the next run solves on the new mesh as a fresh one would."""
    from meshes import write_cube

    coarse = write_cube(os.path.join(str(shared_dir), "reload-2.mesh"), n=2, interior=True)
    fine = write_cube(os.path.join(str(shared_dir), "reload-3.mesh"), n=3, interior=True)

    def pattern(path, reload=None):
        sim = vornel.Simulation.New("reload", path, verbosity_level=vornel.Verbosity.ERROR)
        model = thm.TimeHarmonicMaxwellModel(250e6, vornel.Vol.Everywhere, 1)
        model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
        model.add_condition(thm.LumpedPortCondition("sheet", 4 @ vornel.Bnd, 50.0, (0, 1, 0)))
        model.add_condition(thm.AbsorbingBoundaryCondition("abc", [1, 2, 3] @ vornel.Bnd))
        sim.get_model_manager().add_model(model)
        sensor = thm.FarFieldRadiationSensor("far", 0.0, 180.0, 45.0, 0.0, 90.0, 90.0)
        sim.set_runner(vornel.SteadyRunner(1))
        sim.run()
        if reload:
            sim.get_domain().load_mesh(reload)
            sim.reset()
            sim.run()
        values = sensor.get_radiation_pattern().get_values().copy()
        del sim, model, sensor
        gc.collect()
        return values

    fresh = pattern(fine)
    assert pattern(coarse, reload=fine) == pytest.approx(fresh, rel=1e-10, abs=1e-10 * abs(fresh).max())


def split_into_tetrahedra(lines, nx=16, ny=4):
    """The guide's hexahedra, each cut into six tetrahedra around the diagonal from its lowest
    corner to its highest, and its faces into two triangles along the matching diagonals."""
    def height(v):  # i + j + k of a vertex of the (nx + 1) x (ny + 1) x ... grid
        return v % (nx + 1) + (v // (nx + 1)) % (ny + 1) + v // ((nx + 1) * (ny + 1))

    def section(name):
        start = lines.index(name) + 2
        return start, start + int(lines[start - 1])

    first, last = section("elements")
    tets = []
    for line in lines[first:last]:
        attribute, _, *v = line.split()
        for a, b in ((1, 2), (2, 3), (3, 7), (7, 4), (4, 5), (5, 1)):
            tets.append(f"{attribute} 4 {v[0]} {v[a]} {v[b]} {v[6]}")
    lines[first - 1:last] = [str(len(tets)), *tets]
    first, last = section("boundary")
    triangles = []
    for line in lines[first:last]:
        attribute, _, *q = line.split()
        p = min(range(4), key=lambda n: height(int(q[n])))
        q = q[p:] + q[:p]
        triangles += [f"{attribute} 2 {q[0]} {q[1]} {q[2]}", f"{attribute} 2 {q[0]} {q[2]} {q[3]}"]
    lines[first - 1:last] = [str(len(triangles)), *triangles]
    return lines


def turned_guide(path, degrees, axis, uneven=False, tetrahedra=False):
    """The example's guide turned about its own axis (x, through its centre) or about z.

    With `uneven`, the middle row of the cross-section's vertices leans along the narrow side,
    one way at the input and the other at the output: the two port faces are meshed as mirror
    images, and their modes carry discretisation errors of opposite sign.
    """
    import waveguide_section as ws
    # Every process writes the file: each reads the example's guide from a copy of its own, not
    # from the path another may already have replaced with its turned guide.
    straight = f"{path}.{os.getpid()}.straight"
    ws.write_guide(straight)
    with open(straight) as f:
        lines = f.read().split("\n")
    os.remove(straight)
    angle = math.radians(degrees)
    c, s = math.cos(angle), math.sin(angle)
    if tetrahedra:
        lines = split_into_tetrahedra(lines)
    first = lines.index("vertices") + 3
    for i in range(first, first + int(lines[first - 2])):
        x, y, z = map(float, lines[i].split())
        if uneven and 0.0 < y < ws.A and 0.0 < z < ws.B:
            side = (y > ws.A / 2) - (y < ws.A / 2) or 0.5
            z -= 0.15 * ws.B * (2.0 * x / ws.LENGTH - 1.0) * side
        if axis == "x":
            y, z = y - ws.A / 2, z - ws.B / 2
            y, z = c * y - s * z, s * y + c * z
        else:
            x, y = c * x - s * y, s * x + c * y
        lines[i] = f"{x!r} {y!r} {z!r}"
    partial = f"{path}.{os.getpid()}"
    with open(partial, "w") as f:
        f.write("\n".join(lines))
    os.replace(partial, path)
    return path


# The mode's sign is fixed from its own field and the port's own frame: turning the guide about
# its axis or off the coordinate planes, loading it nonconforming, cutting it into tetrahedra or
# meshing its two ends differently must not turn one port's mode by half a period against the
# other's. At 45 degrees about the axis the field's components cancel in pairs, which leaves each
# port its own discretisation error to decide by; turned about z, a port's bounding box has its
# two widest axes along the broad side.
@pytest.mark.parametrize("axis, degrees, uneven", [
    pytest.param(axis, degrees, uneven, id=f"{axis}{degrees}{'-uneven-ends' if uneven else ''}")
    for axis, degrees, uneven in [("x", d, u) for u in (False, True) for d in (0, 30, 45, 90)] + [("z", 30, False),
                                                                                                   ("z", 45, False)]])
@pytest.mark.parametrize("tetrahedra", [False, True], ids=["hexahedra", "tetrahedra"])
@pytest.mark.parametrize("nonconforming", [False, True], ids=["conforming", "nonconforming"])
def test_a_turned_guide_passes_its_wave_with_the_phase_of_the_straight_one(shared_dir, axis, degrees, uneven,
                                                                           tetrahedra, nonconforming):
    import waveguide_section as ws
    gc.collect()
    name = f"turned-{axis}{degrees}{'-uneven' if uneven else ''}{'-tets' if tetrahedra else ''}.mesh"
    path = turned_guide(os.path.join(str(shared_dir), name), degrees, axis, uneven, tetrahedra)
    sim = vornel.Simulation.New("turned", verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption(nonconforming))
    model = thm.TimeHarmonicMaxwellModel(ws.FREQUENCY, vornel.Vol.Everywhere, 2)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ vornel.Vol))
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("dielectric", 2 @ vornel.Vol, 1.0, ws.EPS_R))
    model.add_conditions([thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd),
                          thm.WaveguideInputPortCondition("input", 1 @ vornel.Bnd, 0)])
    output = thm.WaveguideOutputPortCondition("output", 2 @ vornel.Bnd, 0)
    model.add_condition(output)
    sim.get_model_manager().add_model(model)
    s21 = thm.SParametersReport("S21", output, 1)
    vornel.SteadyRunner(1)
    sim.run()
    value, theory = s21.evaluate()[0, 0], transmission_line_s21()
    assert abs(value) == pytest.approx(abs(theory), rel=5e-3)
    assert abs(math.degrees(cmath.phase(value / theory))) < 1.0
    del sim, model, s21, output


# The model on the half x < 1/2 of the unit cube, a guide of side 1 m shorted by a conducting
# wall where the model ends (faces inside the mesh): the edges only the other half's cells
# carry have empty rows in both parts of the complex system. TE10 at 250 MHz comes back
# whole, turned by the round trip and the short: S11 = -exp(-2 i beta L), L = 1/2.
@pytest.mark.parametrize("order, cells, degrees", [(1, 8, 5.0), (2, 4, 0.5), (3, 4, 0.05)],
                         ids=["order1", "order2", "order3"])
@pytest.mark.parametrize("nonconforming", [False, True], ids=["conforming", "nonconforming"])
def test_a_guide_on_part_of_the_mesh_shorted_where_it_ends_reflects_as_the_closed_form(shared_dir, order, cells,
                                                                                     degrees, nonconforming):
    from meshes import write_split_box
    frequency = 250e6
    beta = math.sqrt((2 * math.pi * frequency / 299792458.0) ** 2 - math.pi ** 2)
    sim = vornel.Simulation.New("shorted", verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(write_split_box(os.path.join(str(shared_dir), f"shorted-{cells}.mesh"), cells),
                               nonconforming=vornel.NonConformingOption(nonconforming))
    model = thm.TimeHarmonicMaxwellModel(frequency, 1 @ vornel.Vol, order)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ vornel.Vol))
    model.add_condition(thm.PerfectElectricConductorCondition("walls and short", [3, 4] @ vornel.Bnd))
    port = thm.WaveguideInputPortCondition("input", 1 @ vornel.Bnd, 0)
    model.add_condition(port)
    sim.get_model_manager().add_model(model)
    s11 = thm.SParametersReport("S11", port, 1)
    vornel.SteadyRunner(1)
    sim.run()
    value, theory = s11.evaluate()[0, 0], -cmath.exp(-1j * beta)
    assert abs(value) == pytest.approx(1.0, abs=1e-4)
    assert abs(math.degrees(cmath.phase(value / theory))) < degrees
    del sim, model, port, s11


# A port near a discontinuity absorbs wrongly what reaches it of the cut-off modes the
# discontinuity stirs, which decay along the guide as exp(-alpha d): the power the ports lose
# falls as exp(-2 alpha d), alpha = 178 /m for TE20 in WR-90 at 10 GHz. A dielectric block over
# half the broad wall stirs TE20; one over the whole cross-section stirs no higher mode.
def test_what_a_port_near_a_block_loses_falls_with_its_distance_as_the_first_cut_off_mode(shared_dir):
    import waveguide_section as ws
    from box_mesh import spaced, write_box
    block = 10e-3

    def lost(distance, width):
        length = 2 * distance + block
        path = os.path.join(str(shared_dir), f"block-{distance}-{width}.mesh")
        write_box(path, spaced(0.0, length, round(length / 2.5e-3)), spaced(0.0, ws.A, 4), spaced(0.0, ws.B, 2),
                  lambda x, y, z: 2 if distance < x < distance + block and y < width * ws.A else 1,
                  faces=(1, 2, 3, 3, 3, 3))
        sim = vornel.Simulation.New("block", path, verbosity_level=vornel.Verbosity.ERROR)
        model = thm.TimeHarmonicMaxwellModel(ws.FREQUENCY, vornel.Vol.Everywhere, 2)
        model.add_materials([thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ vornel.Vol),
                             thm.TimeHarmonicMaxwellGeneralMaterial.Constant("block", 2 @ vornel.Vol, 1.0, ws.EPS_R)])
        ports = [thm.WaveguideInputPortCondition("input", 1 @ vornel.Bnd, 0),
                 thm.WaveguideOutputPortCondition("output", 2 @ vornel.Bnd, 0)]
        model.add_conditions([thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd), *ports])
        sim.get_model_manager().add_model(model)
        reports = [thm.SParametersReport(f"S{k}1", port, 1) for k, port in enumerate(ports, 1)]
        vornel.SteadyRunner(1)
        sim.run()
        loss = 1.0 - sum(abs(report.evaluate()[0, 0]) ** 2 for report in reports)
        del sim, model, ports, reports
        gc.collect()
        return loss

    near, farther = lost(10e-3, 0.5), lost(15e-3, 0.5)
    k0 = 2 * math.pi * ws.FREQUENCY / 299792458.0
    alpha = math.sqrt((2 * math.pi / ws.A) ** 2 - k0 ** 2)
    assert alpha == pytest.approx(178.0, abs=0.5)
    assert near > 0.05
    assert farther / near == pytest.approx(math.exp(-2 * alpha * 5e-3), rel=0.1)
    assert abs(lost(10e-3, 1.0)) < 1e-10


@pytest.mark.parametrize("sigma", [0.0, 2.0], ids=["lossless", "lossy"])
def test_a_guide_round_a_block_off_its_axis_passes_the_same_wave_either_way(shared_dir, sigma):
    """Reciprocity: a block of its own permeability and permittivity, nearer one port and off
    the guide's axis, transmits S12 = S21, whichever port drives; neither port gets back more
    than it gives."""
    import waveguide_section as ws
    from box_mesh import spaced, write_box
    path = os.path.join(str(shared_dir), "off-axis-block.mesh")
    write_box(path, spaced(0.0, 20e-3, 8), spaced(0.0, ws.A, 6), spaced(0.0, ws.B, 2),
              lambda x, y, z: 2 if 5e-3 < x < 10e-3 and y < 0.45 * ws.A else 1, faces=(1, 2, 3, 3, 3, 3))

    def drive(source, sink):
        sim = vornel.Simulation.New("block", path, verbosity_level=vornel.Verbosity.ERROR)
        model = thm.TimeHarmonicMaxwellModel(ws.FREQUENCY, vornel.Vol.Everywhere, 2)
        model.add_materials([thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ vornel.Vol),
                             thm.TimeHarmonicMaxwellGeneralMaterial.Constant("block", 2 @ vornel.Vol, 1.5, 3.0, sigma)])
        ports = [thm.WaveguideInputPortCondition("input", source @ vornel.Bnd, 0),
                 thm.WaveguideOutputPortCondition("output", sink @ vornel.Bnd, 0)]
        model.add_conditions([thm.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd), *ports])
        sim.get_model_manager().add_model(model)
        reports = [thm.SParametersReport(f"S{k}", port, 1) for k, port in enumerate(ports)]
        vornel.SteadyRunner(1)
        sim.run()
        reflected, transmitted = (complex(report.evaluate()[0, 0]) for report in reports)
        del sim, model, ports, reports
        gc.collect()
        return reflected, transmitted

    s11, s21 = drive(1, 2)
    s22, s12 = drive(2, 1)
    # The block reflects differently seen from either side, and passes a wave of its own.
    assert abs(s11 - s22) > 0.1 and abs(s21) > 0.05
    assert abs(s12 - s21) < 1e-8 * abs(s21), (s12, s21)
    for reflected in (s11, s22):
        assert abs(reflected) ** 2 + abs(s21) ** 2 < 1.0
