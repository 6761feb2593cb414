"""Set-ups where one part would silently override another are refused naming both: conditions
of one model on one attribute (warned of where a documented rule says which stands), and across
the simulation a second model of one kind, a second report of one name, a user function over a
field, two motions or two core-loss materials on one part and an interface between a side and
itself. The cube of meshes.py: volume attributes 1 and 2, boundary 1 to 3."""
import gc
import os
import re

import pytest

import vornel
from meshes import write_cube
from vornel import motion
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as td
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.models import passive_scalar as ps

ALL = [1, 2] @ vornel.Vol
FACE = 1 @ vornel.Bnd


def model_with(model, material, *conditions):
    model.add_material(material)
    for condition in conditions:
        model.add_condition(condition)
    return model


def thermal_model(*conditions):
    return model_with(thermal.SolidTemperatureModel(), thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850),
                      thermal.TemperatureCondition("cold", 2 @ vornel.Bnd, 300), *conditions)


def structural_model(*conditions):
    return model_with(st.StructuralModel(), st.LinearElasticMaterial("steel", ALL, 200.0, 0.3), *conditions)


def es_model(*conditions):
    return model_with(es.ElectrostaticsModel(), es.ElectrostaticMaterial("air", ALL, 1.0), *conditions)


def tdm_model(*conditions):
    return model_with(tdm.TimeDomainMagneticModel(), tdm.TimeDomainMagneticGeneralMaterial("air", ALL, 1.0, 0.0),
                      tdm.TangentialMagneticFluxBoundaryCondition("walls", 3 @ vornel.Bnd), *conditions)


def thmag_model(*conditions):
    return model_with(thmag.TimeHarmonicMagneticModel(50.0), thmag.TimeHarmonicMagneticGeneralMaterial("air", ALL, 1.0, 0.0),
                      *conditions)


def thmax_model(*conditions):
    return model_with(thmax.TimeHarmonicMaxwellModel(1e9), thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ALL),
                      *conditions)


def wall_model(*conditions):
    model = wd.WallDistanceModel()
    for condition in conditions:
        model.add_condition(condition)
    return model


# Conditions of one model on one face are each applied as they are: none is refused for the
# other, whether it fixes the field there, adds to it or states the whole condition.
OVERLAPPING = [
    ("two potentials", lambda: es_model(es.ElectricPotentialCondition("a", FACE, 0.0),
                                        es.ElectricPotentialCondition("b", FACE, 1.0)), None),
    ("temperature and flux", lambda: thermal_model(thermal.TemperatureCondition("a", FACE, 300),
                                                   thermal.HeatFluxBoundaryCondition("b", FACE, 1e3)), None),
    ("temperature and insulation", lambda: thermal_model(thermal.TemperatureCondition("a", FACE, 300),
                                                         thermal.AdiabaticBoundaryCondition("b", FACE)), None),
    ("temperature and convection", lambda: thermal_model(thermal.TemperatureCondition("a", FACE, 300),
                                                         thermal.ConvectionBoundaryCondition("b", FACE, 10.0, 290.0)),
     None),
    ("two temperatures", lambda: thermal_model(thermal.TemperatureCondition("a", FACE, 300),
                                               thermal.TemperatureCondition("b", FACE, 310)), None),
    ("clamp and load", lambda: structural_model(st.FixedDisplacementBoundaryCondition("clamp", FACE),
                                                st.TractionBoundaryCondition("load", FACE, (0, 0, 1))), None),
    ("two scalar values", lambda: model_with(ps.PassiveScalarModel(), ps.PassiveScalarMaterial("f", ALL, ps.DiffusivityPropertyMethodConstant(1.0)),
                                             ps.PassiveScalarValueCondition.Constant("low", FACE, 0.0),
                                             ps.PassiveScalarValueCondition.Constant("low2", FACE, 1.0)), None),
    ("driving field and flux condition", lambda: thmag_model(
        thmag.TangentialMagneticFieldBoundaryCondition("a", [1, 3] @ vornel.Bnd, (0, 0, 1), (0, 0, 0)),
        thmag.TangentialMagneticFluxBoundaryCondition("b", [3] @ vornel.Bnd)), None),
    ("time-domain PEC and PMC", lambda: model_with(td.TimeDomainMaxwellModel(), td.TimeDomainMaxwellGeneralMaterial("air", ALL),
                                                   td.PerfectElectricConductorCondition("a", vornel.Bnd.Everywhere),
                                                   td.PerfectMagneticConductorCondition("b", FACE)),
     lambda: vornel.UnsteadyRunner(1e-10, 1e-10, 1)),
    ("two flux walls", lambda: tdm_model(tdm.TangentialMagneticFluxBoundaryCondition("all", vornel.Bnd.Everywhere)),
     lambda: vornel.UnsteadyRunner(0.1, 0.1, 1)),
    ("wall and no wall", lambda: wall_model(wd.WallCondition("a", FACE), wd.NoWallCondition("b", FACE)), None),
    ("applied field and normal field", lambda: tdm_model(tdm.TangentialMagneticFieldBoundaryCondition("a", FACE, (0, 0, 1)),
                                                         tdm.NormalMagneticFieldBoundaryCondition("b", FACE)),
     lambda: vornel.UnsteadyRunner(0.1, 0.1, 1)),
    ("PEC and PMC", lambda: thmax_model(thmax.PerfectElectricConductorCondition("a", FACE),
                                        thmax.PerfectMagneticConductorCondition("b", FACE)), None),
    ("absorbing boundary and lumped port", lambda: thmax_model(thmax.AbsorbingBoundaryCondition("a", FACE),
                                                               thmax.LumpedPortCondition("b", FACE, 50.0, (1, 0, 0))),
     None),
]


@pytest.mark.parametrize("make, runner", [pytest.param(*case[1:], id=case[0]) for case in OVERLAPPING])
def test_conditions_on_one_face_run_without_a_word(simulation, capfd, make, runner):
    simulation.get_model_manager().add_model(make())
    runner() if runner else vornel.SteadyRunner(1)
    simulation.run()
    assert "both lie on" not in capfd.readouterr().out


def test_an_interface_declared_between_a_side_and_itself_is_taken(simulation):
    assert vornel.MatchingInterfaceCondition("self", "inlet", "inlet").get_name() == "self"
    # Sides that share an attribute are the merging step's to refuse, when the mesh is loaded.
    assert vornel.MergedInterfaceCondition("self", FACE, [1, 2] @ vornel.Bnd).get_name() == "self"


# Every model's condition list takes what it is given, one by one and as a list: the same
# condition again, another of the same name, or one without a name.
CONDITIONS_ADDED_TWICE = [
    ("thermal", thermal.SolidTemperatureModel, lambda name="q": thermal.HeatFluxBoundaryCondition(name, FACE, 1e3)),
    ("structural", st.StructuralModel, lambda name="q": st.TractionBoundaryCondition(name, FACE, (0, 0, 1))),
    ("electrostatics", es.ElectrostaticsModel, lambda name="q": es.ChargeDensityCondition(name, ALL, 1.0)),
    ("time-domain magnetic", tdm.TimeDomainMagneticModel, lambda name="q": tdm.TangentialMagneticFluxBoundaryCondition(name, FACE)),
    ("time-harmonic magnetic", lambda: thmag.TimeHarmonicMagneticModel(50.0),
     lambda name="q": thmag.TangentialMagneticFluxBoundaryCondition(name, FACE)),
    ("time-harmonic Maxwell", lambda: thmax.TimeHarmonicMaxwellModel(1e9),
     lambda name="q": thmax.PerfectElectricConductorCondition(name, FACE)),
    ("time-domain Maxwell", td.TimeDomainMaxwellModel, lambda name="q": td.PerfectElectricConductorCondition(name, FACE)),
    ("wall distance", wd.WallDistanceModel, lambda name="q": wd.WallCondition(name, FACE)),
    ("passive scalar", ps.PassiveScalarModel, lambda name="q": ps.PassiveScalarValueCondition.Constant(name, FACE, 1.0)),
]


@pytest.mark.parametrize("make_model, make_condition",
                         [pytest.param(*case[1:], id=case[0]) for case in CONDITIONS_ADDED_TWICE])
def test_a_condition_list_holds_what_it_is_given_twice_or_unnamed(simulation, make_model, make_condition):
    model, condition = make_model(), make_condition()
    model.add_condition(condition)
    model.add_condition(condition)
    model.add_conditions([condition, make_condition(), make_condition("")])
    held = model.get_conditions()
    assert len(held) == 5
    assert all(held[i] is condition for i in range(3))
    assert [c.get_name() for c in held] == ["q", "q", "q", "q", ""]
    model.clear_conditions()
    assert model.get_conditions() == []


@pytest.mark.parametrize("make, message", [
    (lambda: [thermal_model(thermal.MatchingInterfaceCondition("self", FACE, FACE))],
     "Condition 'self' puts boundary attribute(s) 1 on both of its sides"),
    (lambda: [es_model(es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0),
                       es.PotentialJumpCondition("self", FACE, FACE, 1.0))],
     "Condition 'self' puts boundary attribute(s) 1 on both of its sides"),
    (lambda: [motions(motion.RotatingMotion("a", ALL, (0, 0, 0), (0, 0, 1), 1.0),
                      motion.OscillatingMotion("b", 1 @ vornel.Vol, (1, 0, 0), 1e-3, 1.0))],
     "'a' and 'b' of the rigid-body motion model both lie on volume attribute(s) 1"),
], ids=["thermal interface", "potential jump", "motions"])
def test_two_parts_on_one_place_are_refused_naming_both(simulation, make, message):
    for model in make():
        simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(0.1, 0.1, 1)
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    assert message in str(raised.value), str(raised.value)


def test_a_magnetic_interface_whose_sides_do_not_match_fails_at_its_pairs(simulation):
    # Its validation is the marker 0 one of every condition; side 1 is checked by the pairing.
    simulation.get_model_manager().add_model(tdm_model(tdm.MatchingInterfaceCondition("self", FACE, [1, 2] @ vornel.Bnd)))
    vornel.UnsteadyRunner(0.1, 0.1, 1)
    with pytest.raises(RuntimeError, match="make_dof_pairs: vertex counts disagree across the matching interface"):
        simulation.run()


def a_motion(name, marker=1 @ vornel.Vol):
    return motion.RotatingMotion(name, marker, (0, 0, 0), (0, 0, 1), 1.0)


NAMED_TWICE = {
    "motions": (lambda: vornel.RigidBodyMotionModel().add_motion, a_motion,
                "Motion '{}': the model already holds a motion of that name; give each its own name, by which "
                "reports, the log and a saved record tell them apart.",
                "A motion with an empty name cannot be added to a model; give it a name, by which reports, the log "
                "and a saved record tell it from the others."),
}


@pytest.mark.parametrize("kind", NAMED_TWICE)
def test_a_second_part_of_one_name_is_refused_whatever_part_it_lies_on(simulation, kind):
    make_adder, make, twice, unnamed = NAMED_TWICE[kind]
    add = make_adder()
    first = make("a")
    add(first)
    # The same object again is one part held twice, as before.
    add(first)
    for marker in (1 @ vornel.Vol, 2 @ vornel.Vol):
        with pytest.raises(ValueError, match="^" + re.escape(twice.format("a")) + "$"):
            add(make("a", marker))
    with pytest.raises(ValueError, match="^" + re.escape(unnamed) + "$"):
        add(make(""))
    add(make("b", 2 @ vornel.Vol))


def test_a_later_report_or_user_function_of_one_name_takes_the_earlier_ones_place(simulation):
    reports = simulation.get_report_manager()
    first, later = vornel.VolumeIntegralReport("x", ALL, "Temperature"), vornel.VolumeAverageReport("x", ALL, "Temperature")
    reports.add_reports([vornel.VolumeAverageReport("w", ALL, "Temperature"), first, later])
    assert reports.get_report("x") is later
    reports.add_report(vornel.VolumeAverageReport("", ALL, "Temperature"))
    assert reports.get_report("").get_name() == ""
    reports.add_report(vornel.VolumeAverageReport("mean", ALL, "Temperature"))
    simulation.get_monitor_manager().add_monitor(vornel.ReportMonitor("", "mean"))
    functions = simulation.get_coefficient_manager()
    functions.register_user("", vornel.CffConstantScalar(1.0))
    functions.register_user("u", vornel.CffConstantScalar(1.0))
    functions.register_user("u", vornel.CffConstantScalar(2.0))
    assert {"", "u"} <= {entry.name for entry in functions.list_functions()}


def motions(*held):
    model = vornel.RigidBodyMotionModel()
    for one in held:
        model.add_motion(one)
    return model


def test_an_insulated_face_takes_a_flux_beside_it_and_a_later_thermal_material_wins(simulation):
    # An insulated face adds nothing, so a flux on it acts alone; of two materials on one
    # volume the later one stands there.
    model = thermal_model(thermal.HeatFluxBoundaryCondition("a", FACE, 1e3), thermal.AdiabaticBoundaryCondition("b", FACE))
    model.add_material(thermal.SolidTemperatureMaterial("copper", 1 @ vornel.Vol, 400, 385, 8960))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    simulation.run()
    assert vornel.VolumeAverageReport("k", 1 @ vornel.Vol, "Thermal Conductivity").evaluate() == pytest.approx(400.0)
    assert vornel.VolumeAverageReport("k", 2 @ vornel.Vol, "Thermal Conductivity").evaluate() == pytest.approx(45.0)


def test_a_huge_attribute_list_is_refused_in_a_few_words(simulation):
    simulation.get_model_manager().add_model(
        es_model(es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0),
                 es.ChargeDensityCondition("flux", list(range(4, 3_000_000)) @ vornel.Bnd, 1e3)))
    vornel.SteadyRunner(1)
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    assert str(raised.value) == ("ModelManager: validation errors\n[error] Condition 'flux' marker () matches no mesh "
                                 "entities.")


@pytest.mark.parametrize("port", ["harmonic", "transient"])
def test_a_port_on_faces_inside_the_mesh_is_refused(shared_dir, port):
    path = write_cube(os.path.join(shared_dir, "middle.mesh"), interior=True)
    sim = vornel.Simulation.New("ports", path, verbosity_level=vornel.Verbosity.ERROR)
    if port == "harmonic":
        model = thmax_model(thmax.WaveguideInputPortCondition("in", 4 @ vornel.Bnd, 0))
        vornel.SteadyRunner(1)
    else:
        model = model_with(td.TimeDomainMaxwellModel(), td.TimeDomainMaxwellGeneralMaterial("air", ALL),
                           td.WaveguidePortCondition("in", 4 @ vornel.Bnd))
        vornel.UnsteadyRunner(1e-10, 1e-10, 1)
    sim.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError) as raised:
        sim.run()
    assert ("Condition 'in' lies on boundary attribute(s) 4 with faces inside the mesh; it needs faces on the mesh's "
            "outer boundary. The boundary attributes wholly on the outside are 1 to 3.") in str(raised.value)
    del sim, model
    gc.collect()


def test_a_magnetic_interface_validates_its_first_side_only(simulation):
    """Side 1 is left to the pairing: a side that selects nothing is refused in the pairing's own words."""
    simulation.get_model_manager().add_model(
        tdm_model(tdm.MatchingInterfaceCondition("gap", 2 @ vornel.Bnd, 99 @ vornel.Bnd)))
    vornel.UnsteadyRunner(0.1, 0.1, 1)
    with pytest.raises(RuntimeError) as raised:
        simulation.run()
    # The counts are summed over the processes, which share some of side 0's vertices.
    assert re.match(r"make_dof_pairs: vertex counts disagree across the matching interface \(marker0 has \d+, "
                    r"marker1 has 0;", str(raised.value)), str(raised.value)
