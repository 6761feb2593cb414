import gc
import math
import os
import pathlib
import re

import numpy
import pytest

import vornel


def _register(simulation, **functions):
    manager = simulation.get_coefficient_manager()
    for name, cff in functions.items():
        manager.register_user(name, cff)


def test_integrals_over_the_unit_cube(simulation):
    _register(simulation, One=vornel.CffConstantScalar(1.0),
              Linear=vornel.CffExpressionScalar("2 * {Position}.x + {Position}.y"))
    reports = simulation.get_report_manager()
    reports.add_reports([vornel.VolumeIntegralReport("volume", cff_name="One"),
                         vornel.SurfaceIntegralReport("surface", cff_name="One"),
                         vornel.VolumeIntegralReport("linear", cff_name="Linear"),
                         vornel.VolumeAverageReport("left", 1 @ vornel.Vol, "One"),
                         vornel.SurfaceAverageReport("outlet", vornel.Bnd("outlet"), "Linear"),
                         vornel.MinMaxReport("max", cff_name="Linear"),
                         vornel.MinMaxReport("min", cff_name="Linear", mode=1)])
    expected = {"volume": 1.0, "surface": 6.0, "linear": 1.5, "left": 1.0, "outlet": 1.5, "max": 3.0, "min": 0.0}
    for name, value in expected.items():
        assert reports.get_report(name).evaluate() == pytest.approx(value, abs=1e-12), name


def test_a_report_read_without_a_mesh_says_so():
    sim = vornel.Simulation.New("no mesh", verbosity_level=vornel.Verbosity.ERROR)
    try:
        sim.get_coefficient_manager().register_user("One", vornel.CffConstantScalar(1.0))
        for report, owner in [(vornel.VolumeAverageReport("v", vornel.Vol.Everywhere, "One"), "Volume report"),
                              (vornel.SurfaceIntegralReport("s", 1 @ vornel.Bnd, "One"), "Surface report"),
                              (vornel.MinMaxReport("m", vornel.Vol.Everywhere, "One"), "MinMaxReport"),
                              (vornel.MinMaxReport("b", 1 @ vornel.Bnd, "One", 1), "MinMaxReport")]:
            with pytest.raises(RuntimeError, match=f"^{owner}: the simulation has no mesh loaded.$"):
                report.evaluate()
    finally:
        del sim
        gc.collect()


def test_report_defaults_and_errors(simulation, capfd):
    report = vornel.MinMaxReport("only a name")
    assert report.get_name() == "only a name"
    # A function it cannot find gives no value, and a warning the first time only.
    capfd.readouterr()
    assert [report.evaluate(), report.evaluate()] == [None, None]
    warned = capfd.readouterr().out
    assert warned == ("Warning: MinMaxReport 'only a name': coefficient function \"\" not found.\n"
                      if vornel.Machine.is_main_process() else ""), warned
    assert vornel.MinMaxReport.Mode(0) is vornel.MinMaxReport.Mode.Maximum
    assert vornel.MinMaxReport.Mode.Minimum.value == 1
    for cls in (vornel.VolumeIntegralReport, vornel.SurfaceIntegralReport):
        with pytest.raises(RuntimeError) as raised:
            cls("x").evaluate()
        assert str(raised.value) == "Coefficient function \"\" not found."
    for bad in (lambda: vornel.MinMaxReport("x", None), lambda: vornel.MinMaxReport("x", mode=2),
                lambda: vornel.VolumeAverageReport(1)):
        with pytest.raises(TypeError):
            bad()
    # A marker with no element of this mesh selects nothing: no average, and an integral of 0.
    _register(simulation, One=vornel.CffConstantScalar(1.0))
    assert vornel.VolumeAverageReport("empty", 7 @ vornel.Vol, "One").evaluate() is None
    assert vornel.VolumeIntegralReport("empty", 7 @ vornel.Vol, "One").evaluate() == 0.0


def test_report_manager(simulation):
    reports = simulation.get_report_manager()
    first, second = vornel.MinMaxReport("r"), vornel.MinMaxReport("r")
    reports.add_report(first)
    reports.add_report(first)
    assert reports.get_report("r") is first
    # A second of one name takes the first one's place.
    reports.add_report(second)
    assert reports.get_report("r") is second
    reports.add_reports([])
    with pytest.raises(TypeError):
        reports.add_reports([vornel.MinMaxReport("a"), vornel.MinMaxReport("b"), "c"])
    # None is refused before any report of the list is added.
    with pytest.raises(TypeError, match=r"^ReportManager.add_reports: reports\[1\] is None; it must be an object: "
                                        "reports takes objects only, and nothing of it was added.$"):
        reports.add_reports([vornel.MinMaxReport("a"), None])
    with pytest.raises(RuntimeError, match='^Report named: "a" not found$'):
        reports.get_report("a")
    with pytest.raises(TypeError):
        reports.get_report(b"r")
    reports.clear_reports()
    with pytest.raises(RuntimeError, match='^Report named: "r" not found$'):
        reports.get_report("r")
    for cls in (vornel.ReportTrait, vornel.MonitorTrait, vornel.ReportManager, vornel.MonitorManager):
        with pytest.raises(TypeError):
            cls()


def test_python_report_lives_while_the_manager_holds_it(simulation):
    _register(simulation, One=vornel.CffConstantScalar(1.0))
    simulation.get_report_manager().add_report(vornel.VolumeIntegralReport("held", cff_name="One"))
    gc.collect()
    report = simulation.get_report_manager().get_report("held")
    assert type(report) is vornel.VolumeIntegralReport and report.evaluate() == pytest.approx(1.0)


def test_monitor_histories_during_an_unsteady_run(simulation):
    # The built-in "Time" over the unit cube integrates to the time itself.
    simulation.get_report_manager().add_report(vornel.VolumeIntegralReport("one", cff_name="Time"))
    monitors = simulation.get_monitor_manager()
    history = vornel.ReportMonitor("history", "one")
    strided = vornel.ReportMonitor("strided", "one", [vornel.Event.TimeStep(2)])
    average = vornel.AverageMonitor("average", "one", 0.05, 0.35)
    integral = vornel.TimeIntegrationMonitor("integral", "one", 0.0, 0.4)
    assert integral.get_value() is None
    for monitor in (history, strided, average, integral):
        monitors.add_monitor(monitor)
    vornel.UnsteadyRunner(0.4, 0.1, 1)
    simulation.run()
    times = [t for t, _ in history.get_values()]
    assert times == pytest.approx([0.0, 0.1, 0.2, 0.3, 0.4])
    assert [v for _, v in history.get_values()] == pytest.approx(times, abs=1e-12)
    assert [t for t, _ in strided.get_values()] == pytest.approx([0.2, 0.4])
    assert average.get_value() == pytest.approx(0.2)
    assert integral.get_value() == pytest.approx(0.08)
    assert monitors.get_monitor("history") is history


def test_monitor_management_errors(simulation):
    with pytest.raises(RuntimeError, match='^Report named: "missing" not found$'):
        vornel.ReportMonitor("m", "missing")
    with pytest.raises(RuntimeError, match='^Report named: "missing" not found$'):
        vornel.AverageMonitor("m", "missing", 0.0, 1.0)
    _register(simulation, One=vornel.CffConstantScalar(1.0))
    simulation.get_report_manager().add_report(vornel.VolumeAverageReport("r", 1 @ vornel.Vol, "One"))
    monitors = simulation.get_monitor_manager()
    first = vornel.ReportMonitor("m", "r")
    first.set_events([vornel.Event.Iteration])
    monitors.add_monitor(first)
    with pytest.raises(RuntimeError, match="^Monitor with name 'm' already exists.$"):
        monitors.add_monitor(vornel.ReportMonitor("m", "r"))
    assert monitors.get_monitor("m") is first
    with pytest.raises(RuntimeError, match="^Monitor with name 'x' not found.$"):
        monitors.get_monitor("x")
    with pytest.raises(RuntimeError, match="^MonitorTrait::setEvents must be called before the monitor is added to "
                                           "MonitorManager.$"):
        first.set_events([vornel.Event.TimeStep])
    first.evaluate(0.5)
    assert first.get_values()[-1] == pytest.approx((0.5, 1.0))


def test_average_monitor_window(simulation):
    _register(simulation, One=vornel.CffConstantScalar(1.0), Linear=vornel.CffExpressionScalar("{Position}.x"))
    simulation.get_report_manager().add_report(vornel.VolumeIntegralReport("r", cff_name="One"))
    average = vornel.AverageMonitor("a", "r", 1.0, 2.0)
    # Values outside the window, NaN and the infinities among them, add nothing.
    for outside in (0.5, math.nan, math.inf, -math.inf):
        average.evaluate(outside)
    assert average.get_value() is None
    average.evaluate(1.0)
    average.evaluate(2.0)
    assert average.get_value() == pytest.approx(1.0)
    for monitor in (vornel.TimeIntegrationMonitor("t", "r", 0.0, 1.0), ):
        assert not hasattr(monitor, "evaluate")


def test_field_exporter_writes_a_series_vtk_reads(simulation, shared_dir):
    exporter = simulation.get_field_exporter()
    with pytest.raises(TypeError):
        exporter.set_active(1)
    _register(simulation, Linear=vornel.CffExpressionScalar("{Position}.x"))
    directory = os.path.join(shared_dir, "VisualizationOutput")
    exporter.set_output_directory(pathlib.Path(directory))
    exporter.add_field_output("Linear")
    exporter.add_field_output("Linear")
    exporter.set_events([vornel.Event.Initialization, vornel.Event.TimeStep(2)])
    vornel.UnsteadyRunner(0.4, 0.1, 1)
    simulation.run()
    exporter.set_order(2)
    exporter.save()
    series = os.path.join(directory, "Output.vtpc.series")
    assert os.path.isfile(series)
    if vornel.Machine.is_main_process():
        import json
        files = json.load(open(series))["files"]
        assert len(files) == 4  # initialisation, t = 0.2, t = 0.4 and the explicit save
        reader_module = pytest.importorskip("vtkmodules.vtkIOXML")
        reader = reader_module.vtkXMLPartitionedDataSetCollectionReader()
        reader.SetFileName(os.path.join(directory, files[-1]["name"]))
        reader.Update()
        grid = reader.GetOutput().GetPartitionedDataSet(0).GetPartition(0)
        x = numpy.array([grid.GetPoint(k)[0] for k in range(grid.GetNumberOfPoints())])
        values = numpy.array([grid.GetPointData().GetArray("Linear").GetTuple1(k)
                              for k in range(grid.GetNumberOfPoints())])
        numpy.testing.assert_allclose(values, x, atol=1e-12)


@pytest.mark.parametrize("where, reason", [
    ("a-file", "Not a directory"),
    ("a-file/below", "Not a directory"),
])
def test_an_output_directory_that_cannot_be_made_raises_the_file_systems_error(simulation, shared_dir, where, reason):
    from mpi4py import MPI
    if MPI.COMM_WORLD.rank == 0:
        with open(os.path.join(shared_dir, "a-file"), "w") as f:
            f.write("in the way")
    MPI.COMM_WORLD.Barrier()
    directory = os.path.join(shared_dir, where)
    exporter = simulation.get_field_exporter()
    _register(simulation, Linear=vornel.CffExpressionScalar("{Position}.x"))
    exporter.set_output_directory(directory)
    exporter.add_field_output("Linear")
    vornel.SteadyRunner(1)
    simulation.run()
    with pytest.raises(RuntimeError, match=f"^filesystem error: cannot create directories: {reason} \\[") as raised:
        exporter.save()
    assert directory in str(raised.value)


def test_model_manager(simulation):
    models = simulation.get_model_manager()
    assert models.list_models() == [] and models.get_residuals() == {}
    with pytest.raises(RuntimeError, match="^ModelManager: No model with name Absent found.$"):
        models.get_model("Absent")
    with pytest.raises(RuntimeError, match="^ModelManager: No residuals found for model Absent"):
        models.get_model_residuals("Absent")
    with pytest.raises(TypeError):
        models.add_model(vornel.MinMaxReport("not a model"))
    with pytest.raises(TypeError):
        vornel.ModelTrait()


def test_electromagnetics_formulation():
    formulation = vornel.electromagnetics.Formulation
    assert repr(formulation.TOmega) == "Formulation.TOmega" and formulation.A.value == 0
    assert not hasattr(vornel.electromagnetics, "TOmega")
    with pytest.raises(TypeError):
        vornel.electromagnetics.AngularGrid()


@pytest.mark.parametrize("make", [
    lambda events: vornel.ReportMonitor("m", "one", events),
    lambda events: vornel.ReportMonitor("m", "one").set_events(events),
    lambda events: vornel.ProbeMonitor("m", vornel.ProbeReport.Line("l", "absent", (0, 0, 0), (1, 0, 0), 2), events),
])
def test_none_in_an_event_list_is_refused(simulation, make):
    simulation.get_report_manager().add_report(vornel.MinMaxReport("one"))
    with pytest.raises(TypeError, match=r"^\w+(.set_events)?( 'm')?: events\[1\] is None; it must be an object: "
                                        "events takes objects only, and nothing of it was added.$"):
        make([vornel.Event.TimeStep, None])


def test_none_in_the_exporters_event_list_is_refused(simulation):
    with pytest.raises(TypeError, match=r"events\[1\] is None; it must be an object: "
                                        "events takes objects only, and nothing of it was added.$"):
        simulation.get_field_exporter().set_events([vornel.Event.TimeStep, None])


@pytest.mark.parametrize("volume_sets, materials, names", [
    # The materials name no body: a mesh's named sets do, else the attribute's number.
    (False, [("thermal", "steel", [1, 2]), ("electrostatics", "dielectric", [1, 2])], ["Body_1", "Body_2"]),
    (False, [], ["Body_1", "Body_2"]),
    (True, [("thermal", "steel", [1, 2])], ["left", "right"]),
])
def test_exported_bodies_are_named_by_the_meshs_sets_or_their_attribute(shared_dir, volume_sets, materials, names):
    import xml.etree.ElementTree as ElementTree
    from meshes import write_cube
    from vornel import thermal
    from vornel.electromagnetics import electrostatics as es
    path = write_cube(os.path.join(shared_dir, "unnamed.mesh"), volume_sets=volume_sets)
    sim = vornel.Simulation.New("bodies", path, verbosity_level=vornel.Verbosity.ERROR)
    models = {"thermal": thermal.SolidTemperatureModel(), "electrostatics": es.ElectrostaticsModel()}
    models["electrostatics"].add_condition(es.ElectricPotentialCondition("ground", 1 @ vornel.Bnd, 0.0))
    models["thermal"].add_condition(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0))
    for kind, name, attributes in materials:
        if kind == "thermal":
            models[kind].add_material(thermal.SolidTemperatureMaterial(name, attributes @ vornel.Vol, 1.0, 1.0, 1.0))
        else:
            models[kind].add_material(es.ElectrostaticMaterial(name, attributes @ vornel.Vol, 1.0))
    for kind in {kind for kind, _, _ in materials}:
        sim.get_model_manager().add_model(models[kind])
    vornel.SteadyRunner(0)
    sim.initialize()
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(os.path.join(shared_dir, "bodies"))
    exporter.save()
    if vornel.Machine.is_main_process():
        index = ElementTree.parse(os.path.join(shared_dir, "bodies", "Output_0.vtpc"))
        assert [p.get("name") for p in index.getroot().iter("Partitions")] == names
    del exporter, sim, models
    gc.collect()


def test_fields_of_a_refined_and_rebalanced_mesh_are_exported(simulation, shared_dir):
    from vornel.electromagnetics import electrostatics as es
    from meshes import write_cube
    simulation.get_domain().load_mesh(write_cube(os.path.join(shared_dir, "cube4.mesh"), n=4),
                                      nonconforming=vornel.NonConformingOption(True))
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("air", [1, 2] @ vornel.Vol))
    model.add_conditions([es.ElectricPotentialCondition("bottom", "inlet" @ vornel.Bnd, 0.0),
                          es.ElectricPotentialCondition("top", "outlet" @ vornel.Bnd, 2.0)])
    refinement, partition = vornel.RefinementModel(), vornel.PartitionModel()
    for added in (model, refinement, partition):
        simulation.get_model_manager().add_model(added)
    vornel.SteadyRunner(1)
    simulation.run()
    # Hanging faces where the cells cut by x = 0.35 meet their neighbours, then a new partition.
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.35"))
    partition.rebalance()
    simulation.run()
    cells = simulation.get_domain().get_mesh().get_total_number_cells()
    assert cells == 64 + 16 * 7

    directory = os.path.join(shared_dir, "refined")
    exporter = simulation.get_field_exporter()
    exporter.set_output_directory(directory)
    for name in ("Electric Potential", "Electric Field", "Cell Attribute"):
        exporter.add_field_output(name)
    exporter.save()
    if not vornel.Machine.is_main_process():
        return
    reader_module = pytest.importorskip("vtkmodules.vtkIOXML")
    reader = reader_module.vtkXMLPartitionedDataSetCollectionReader()
    reader.SetFileName(os.path.join(directory, "Output_0.vtpc"))
    reader.Update()
    collection = reader.GetOutput()
    exported = 0
    for body in range(collection.GetNumberOfPartitionedDataSets()):
        partitioned = collection.GetPartitionedDataSet(body)
        for piece in range(partitioned.GetNumberOfPartitions()):
            grid = partitioned.GetPartition(piece)
            if grid is None or grid.GetNumberOfPoints() == 0:
                continue
            exported += grid.GetNumberOfCells()
            data = grid.GetPointData()
            points = numpy.array([grid.GetPoint(k) for k in range(grid.GetNumberOfPoints())])
            for name, expected in (("Electric Potential", 2.0 * points[:, 2:3]),
                                   ("Electric Field", numpy.tile([0.0, 0.0, -2.0], (len(points), 1))),
                                   ("Cell Attribute", numpy.full((len(points), 1), body + 1.0))):
                array = data.GetArray(name)
                values = numpy.array([array.GetTuple(k) for k in range(array.GetNumberOfTuples())])
                numpy.testing.assert_allclose(values, expected, atol=1e-6, err_msg=name)
    assert exported == cells
