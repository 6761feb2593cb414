"""Time-harmonic Maxwell bindings: model, conditions, the coercing material factory, the
far-field sensor and the S-parameter report, and the waveguide example against
transmission-line theory."""
import cmath
import math
import os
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
    for index in (2**31, -1):
        with pytest.raises(ValueError, match=f"^WaveguideInputPortCondition.*: mode_index is {index}; it must be a "
                                             "whole number from 0 to 2147483647.$"):
            thm.WaveguideInputPortCondition("in", 1 @ vornel.Bnd, index)
    with pytest.raises(TypeError):
        thm.SurfaceImpedanceCondition("s", vornel.Bnd.Everywhere, 1.0, 1.0, 0.0)
    thm.SurfaceImpedanceCondition.Constant("s", vornel.Bnd.Everywhere, 2, 3, 5)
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
    owner = "^TimeHarmonicMaxwellGeneralMaterial.Constant: "
    with pytest.raises(TypeError, match=owner + r"relative_electric_permittivity is \(2\+1j\); it must be a number or a "
                                        r"FixedMatrix \(relative permittivity\).$"):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, 1.0, 2 + 1j)
    with pytest.raises(TypeError, match=owner + r"relative_magnetic_permeability is 'iron'; it must be a number or a "
                                        r"FixedMatrix \(relative permeability\).$"):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, "iron", 2 + 1j)
    with pytest.raises(TypeError, match=owner + r"electric_conductivity is \[\[1, 0, 0\], .*; it must be a number or a "
                                        r"FixedMatrix \(conductivity in S/m\).$"):
        thm.TimeHarmonicMaxwellGeneralMaterial.Constant("m", marker, 1.0, 1.0, [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    # The constructor takes property objects Python cannot make: its refusal points to Constant.
    with pytest.raises(TypeError, match=r"^TimeHarmonicMaxwellGeneralMaterial\(\): the three properties must be "
                                        r"property method objects, which Python cannot make; build a material of "
                                        r"given values with TimeHarmonicMaxwellGeneralMaterial\.Constant\(name, "
                                        r"marker, relative_magnetic_permeability, relative_electric_permittivity, "
                                        r"electric_conductivity\)\.$"):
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


def test_far_field_sensor_grids(simulation):
    model = thm.TimeHarmonicMaxwellModel(250e6, vornel.Vol.Everywhere, 1)
    model.add_material(thm.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    model.add_condition(thm.RadiationBoundaryCondition("rad", 1 @ vornel.Bnd, (0, 0, 1), (1, 0, 0), (0, 0, 0)))
    model.add_condition(thm.AbsorbingBoundaryCondition("abc", [2, 3] @ vornel.Bnd))
    simulation.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match=r"^FarFieldRadiationSensor polar angle: 'step' must be > 0"):
        thm.FarFieldRadiationSensor("far", 0.0, 90.0, 0.0, 0.0, 0.0, 0.0)
    sensor = thm.FarFieldRadiationSensor("far", 0.0, 180.0, 45.0, 0.0, 90.0, 90.0)
    assert len(sensor.get_polar_angles()) == 5 and sensor.get_polar_angles()[-1] == pytest.approx(math.pi)
    simulation.set_runner(vornel.SteadyRunner(1))
    simulation.run()
    intensity = sensor.get_radiation_intensity()
    assert intensity.get_values().shape == (5, 2) and intensity.dtype == "float64"
    pattern = sensor.get_radiation_pattern().get_values()
    assert intensity.get_values() == pytest.approx(0.5 * pattern ** 2 / 376.730313412)
    assert sensor.get_electric_field().get_values().shape == (5, 2, 3)
    sensor.evaluate()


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
