"""Points, probe reports and the probe monitor from a script."""
import pytest

import vornel


def test_point_is_a_plain_value():
    p = vornel.Point(0, 0, 0)
    assert repr(p) == "Point(x=0.000000, y=0.000000, z=0.000000)"
    assert repr(vornel.Point(1, 2.5, -3)) == "Point(x=1.000000, y=2.500000, z=-3.000000)"
    assert repr(vornel.Point(1e-7, 1e20, 0)) == "Point(x=0.000000, y=100000000000000000000.000000, z=0.000000)"
    p.x = 4
    assert p.x == 4.0 and isinstance(p.x, float)


def test_line_points_and_argument_errors(simulation):
    # A function that does not exist: one warning, then no value at any point.
    line = vornel.ProbeReport.Line("line", "absent", (0, 0, 0), [1, 0, 0], 5)
    assert line.get_name() == "line"
    for _ in range(2):
        assert [value for _, value in line.evaluate_all()] == [None] * 5
    ends = vornel.ProbeReport.Line("ends", "Position", (0, 0, 0), (1, 0, 0), 2).evaluate_all()
    assert [(p.x, p.y, p.z) for p, _ in ends] == [(0, 0, 0), (1, 0, 0)]

    # Below zero or beyond 32 bits the count fits no signature.
    for count in (0, 1):
        with pytest.raises(RuntimeError, match=r"^Number of points must be at least 2.$"):
            vornel.ProbeReport.Line("l", "absent", (0, 0, 0), (1, 0, 0), count)
    for count in (-1, 2**32):
        with pytest.raises(TypeError, match=r"^Line\(\): incompatible function arguments\."):
            vornel.ProbeReport.Line("l", "absent", (0, 0, 0), (1, 0, 0), count)
    with pytest.raises(RuntimeError, match=r"^ProbeReport::evaluate\(\): probe carries multiple points; use "
                                           r"evaluateAll\(\) instead.$"):
        line.evaluate()
    for bad in [lambda: vornel.ProbeReport.Line("l", "absent", (0, 0, 0), (1, 0, 0), 2.0),
                lambda: vornel.ProbeReport.Line("l", "absent", (0, 0), (1, 0, 0), 2),
                lambda: vornel.Probe(),
                lambda: vornel.ProbeMonitor("m", "line")]:
        with pytest.raises(TypeError):
            bad()


def test_line_values_follow_the_function(simulation):
    # The points cross cell faces (x = 0.5) and end on the cube's boundary.
    simulation.get_coefficient_manager().register_user("Ramp", vornel.CffExpressionScalar("2 * {Position}.x + {Position}.z"))
    pairs = vornel.ProbeReport.Line("line", "Ramp", (0, 0.5, 0.25), (1, 0.5, 0.25), 5).evaluate_all()
    assert [p.x for p, _ in pairs] == [0, 0.25, 0.5, 0.75, 1]
    assert [v for _, v in pairs] == pytest.approx([2 * x + 0.25 for x in (0, 0.25, 0.5, 0.75, 1)], abs=1e-12)


def test_single_point_values_inside_and_outside(simulation):
    vornel.UnsteadyRunner(1.0, 0.25, 1)
    inside = vornel.ProbeReport.SinglePoint("in", "Time", 0.5, 0.25, 0.75)
    assert isinstance(inside, vornel.ReportTrait)
    assert inside.evaluate() == 0.0
    outside = vornel.ProbeReport.SinglePoint("out", "Time", 2.0, 0.5, 0.5)
    assert outside.evaluate() is None
    [(point, value)] = outside.evaluate_all()
    assert value is None and point.x == 2.0

    # Results are copies: changing one does not reach the report.
    point.x = 0.5
    assert outside.evaluate_all()[0][0].x == 2.0


def test_a_point_outside_the_mesh_is_said_once_at_the_warning_level(cube_mesh, capfd):
    import gc

    sim = vornel.Simulation.New("warned", cube_mesh, verbosity_level=vornel.Verbosity.WARNING)
    vornel.UnsteadyRunner(1.0, 0.25, 1)
    outside = vornel.ProbeReport.SinglePoint("out", "Time", 2.0, 0.5, 0.5)
    capfd.readouterr()
    assert outside.evaluate() is None and outside.evaluate() is None
    said = [line for line in capfd.readouterr().out.splitlines() if "outside the mesh" in line]
    expected = ["Warning: ProbeReport 'out': point (2, 0.5, 0.5) is outside the mesh."]
    assert said == (expected if vornel.Machine.is_main_process() else [])
    del outside, sim
    gc.collect()


def test_probe_monitor_starts_empty_and_is_driven_by_events_only(simulation):
    report = vornel.ProbeReport.Line("line", "absent", (0, 0, 0), (1, 0, 0), 3)
    monitor = vornel.ProbeMonitor("probe", report)
    assert isinstance(monitor, vornel.MonitorTrait)
    assert monitor.get_name() == "probe"
    assert monitor.get_samples() == []
    assert vornel.ProbeMonitor("timed", report, [vornel.Event.TimeStep]).get_name() == "timed"
    with pytest.raises(AttributeError):
        monitor.evaluate(0.0)
    # Built in place: no factory of its own (as a class built by one has), and a subclass's
    # instance is the subclass's object.
    factory = type(vars(vornel.ComplexFixedVector)["__new__"])
    assert not isinstance(vars(vornel.ProbeReport)["__new__"], factory)
    assert not isinstance(vars(vornel.ProbeMonitor)["__new__"], factory)

    class Watched(vornel.ProbeMonitor):
        pass

    watched = Watched("watched", report)
    assert type(watched) is Watched and watched.get_name() == "watched"
