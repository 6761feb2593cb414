"""The control server and a script working on the same objects at once."""
import http.client
import json
import os
import signal
import subprocess
import sys
import copy
import gc
import textwrap
import threading
import time

import pytest

import vornel
from mpi4py import MPI


PORT = 18080


def _serve(mesh, runtime):
    """A simulation with its control server, and the server's token (main process); skips the
    test where another program holds the port."""
    sim = vornel.Simulation.New("served", mesh, enable_server_mode=True, verbosity_level=vornel.Verbosity.ERROR)
    # The token file is written only by a server that listens.
    token_file = runtime / "vornel" / f"server-{PORT}.token"
    token = token_file.read_text().strip() if MPI.COMM_WORLD.rank == 0 and token_file.exists() else None
    if not MPI.COMM_WORLD.bcast(token is not None):
        del sim
        pytest.skip(f"port {PORT} is held by another program")
    return sim, token


@pytest.fixture
def runtime(tmp_path, monkeypatch):
    """A private runtime directory for the token file."""
    path = tmp_path / "runtime"
    path.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(path))
    return path


@pytest.fixture
def served(cube_mesh, runtime):
    """A simulation with its control server, and the server's port and token (main process).

    The server listens on its fixed port: tests/CMakeLists.txt runs this file apart from the
    rest of the suite and one process count at a time."""
    sim, token = _serve(cube_mesh, runtime)
    yield sim, PORT, token
    del sim


def _get(port, token, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path, headers={"Authorization": f"Bearer {token}"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def test_a_client_reads_the_configuration_while_the_script_changes_it(served):
    sim, port, token = served
    replies = []
    failures = []
    done = threading.Event()

    def client():
        try:
            while not done.is_set() and len(replies) < 200:
                status, body = _get(port, token, "/config")
                assert status == 200, body
                replies.append(json.loads(body))
        except Exception as error:  # reported by the test thread
            failures.append(error)

    reader = threading.Thread(target=client) if MPI.COMM_WORLD.rank == 0 else None
    if reader:
        reader.start()
    reports = sim.get_report_manager()
    models = sim.get_model_manager()
    # The main process changes the objects until the client has read them often enough;
    # nothing here is collective, so the other processes need not keep step.
    deadline = time.monotonic() + 30
    round = 0
    while (len(replies) < 200 and not failures and time.monotonic() < deadline) if reader else round < 300:
        reports.add_reports([vornel.MinMaxReport(f"r{k}") for k in range(20)])
        if round == 10:
            models.add_model(vornel.PartitionModel())
        if round == 20:
            models.add_model(vornel.RefinementModel())
        reports.clear_reports()
        round += 1
    done.set()
    if reader:
        reader.join(timeout=60)
        assert not reader.is_alive()
        assert not failures, failures
        assert replies
        # Every reply is one consistent state: all twenty reports of a round or none.
        assert {len(reply["ReportManager"]["Reports"]) for reply in replies} <= {0, 20}


def _post(port, token, record):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=90)
    try:
        connection.request("POST", "/update", body=json.dumps(record),
                           headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


SERIAL = pytest.mark.skipif(int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1")) > 1,
                            reason="with more processes an update waits for a run; the Core tests cover that path")


def magnetic_model(sim):
    from vornel.electromagnetics import timedomainmagnetic as tdm
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", vornel.Vol.Everywhere))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", vornel.Bnd.Everywhere))
    sim.get_model_manager().add_model(model)
    return model


def magnetic_record(port, token):
    config = json.loads(_get(port, token, "/config")[1])
    return next(record for record in config["ModelManager"]["Models"]
                if record["ClassName"] == "electromagnetic.TimeDomainMagneticModel")


def test_every_object_listed_in_the_configuration_answers_its_query(served):
    sim, port, token = served
    magnetic_model(sim)
    if MPI.COMM_WORLD.rank != 0:
        return
    magnetic = magnetic_record(port, token)
    listed = [magnetic["ID"]] + [condition["ID"] for condition in magnetic["Conditions"]]
    for identifier in listed:
        status, body = _get(port, token, f"/query?ID={identifier}&data=true")
        assert status == 200, body
        assert json.loads(body)["ID"] == identifier
        status, body = _get(port, token, f"/query?ID={identifier}")
        assert status == 200, body
    # An identifier is read from its leading digits, as the standard conversion reads it; one
    # that names no object, or text without digits, is the HTTP library's 500.
    first = str(listed[0])
    for text in (first + "junk", "+" + first, "%20" + first):
        assert _get(port, token, f"/query?ID={text}&data=true") == _get(port, token, f"/query?ID={first}&data=true")
    for text in ("999999999", "", "junk", "99999999999999999999999"):
        status, body = _get(port, token, f"/query?ID={text}")
        assert status == 500, (text, body)


def test_every_model_is_listed_and_answers_to_the_id_its_record_holds(served):
    sim, port, token = served
    from model_setups import FIELD_MODELS
    from vornel.electromagnetics import coil, core_loss
    kinds = [make()[0][0] for make in FIELD_MODELS.values()]
    kinds += [coil.ExcitationCoilModel(), core_loss.CoreLossModel(), vornel.RigidBodyMotionModel()]
    for model in kinds:
        sim.get_model_manager().add_model(model)
    if MPI.COMM_WORLD.rank != 0:
        return
    config = json.loads(_get(port, token, "/config")[1])
    records = config["ModelManager"]["Models"]
    assert len(records) == len(kinds)
    for record in records:
        status, body = _get(port, token, f"/query?ID={record['ID']}&data=true")
        assert status == 200, body
        assert json.loads(body) == record


@SERIAL
def test_an_update_is_the_record_the_magnetic_model_loads(served):
    sim, port, token = served
    model = magnetic_model(sim)
    record = magnetic_record(port, token)

    def update(**keys):
        return _post(port, token, {**record, **keys})

    def order():
        return magnetic_record(port, token)["Order"]

    assert update(DoMagnetostaticInitialization=True) == (200, "OK")
    assert magnetic_record(port, token)["DoMagnetostaticInitialization"] is True
    # The body alone is the record: a key the model reads must be in it.
    assert _post(port, token, {"ID": record["ID"], "Order": 2}) == (
        500, 'Exception caught: Unknown key "DoMagnetostaticInitialization" encountered during deserialization.')
    assert update(Order=-3) == (500, 'Exception caught: TimeDomainMagneticModel: order (record key "Order") is -3; it '
                                     'must be a whole number of at least 1.')
    assert update(Order="two") == (500, "Exception caught: [json.exception.type_error.302] type must be number, but "
                                        "is string")
    assert update(DoMagnetostaticInitialization="yes") == (
        500, "Exception caught: [json.exception.type_error.302] type must be boolean, but is string")
    assert magnetic_record(port, token)["DoMagnetostaticInitialization"] is True
    # A number where a whole one belongs reads as its whole part, as a saved record's does.
    assert update(Order=2.5) == (200, "OK")
    assert order() == 2
    assert magnetic_record(port, token)["DoMagnetostaticInitialization"] is False
    vornel.SteadyRunner(1)
    sim.run()
    assert model.number_of_dofs() == 300  # second-order edges and faces of the 2x2x2 cube
    assert update(Order=1) == (500, 'Exception caught: TimeDomainMagneticModel: the element order ("Order") cannot '
                                    'change from 2 to 1 once the model\'s spaces exist; set it before the run.')
    assert order() == 2
    assert update(Order=2) == (200, "OK")


SERVING = textwrap.dedent("""
    import sys
    import time
    import vornel
    sim = vornel.Simulation.New("ending", sys.argv[1], enable_server_mode=True,
                                verbosity_level=vornel.Verbosity.ERROR)
    print("serving", flush=True)
    time.sleep(120)
""")


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_the_token_file_goes_with_a_server_ended_by_a_signal(cube_mesh, tmp_path, ending):
    from test_console_output import job_environment, single_process_only
    single_process_only()
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    script = tmp_path / "serve.py"
    script.write_text(SERVING)
    token_file = runtime / "vornel" / f"server-{PORT}.token"
    process = subprocess.Popen([sys.executable, str(script), cube_mesh], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env={**job_environment(), "XDG_RUNTIME_DIR": str(runtime)})
    try:
        for line in process.stdout:
            if line.strip() == b"serving":
                break
        if not token_file.exists():
            pytest.skip(f"port {PORT} is held by another program")
        process.send_signal(ending)
        process.wait(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 128 + ending, process.stderr.read().decode()
    assert not token_file.exists()


# Each class the server reaches, by the "ClassName" of its record: models, materials and
# conditions of every model, and the model manager. For an object whose `load` reads its keys,
# the key an update changes and the value it takes; None for one whose `load` reads none of them
# (its record is read when it is built), which refuses every update.
ON_FACE_2 = {"Attributes": [2], "Everywhere": False, "Where": "Boundary"}
UPDATES = {
    "ModelManager": None,
    "Models.PassiveScalar.PassiveScalarModel": ("Order", 2),
    "electromagnetic.TimeDomainMagneticModel": ("Order", 2),
    "Thermal.MushyZoneCondition": ("LatentHeat", 2e5),
    "thermal.SolidTemperatureMaterial": ("Marker", {"Attributes": [1], "Everywhere": False, "Where": "Volume"}),
    "model.passive_scalar.PassiveScalarMaterial": (
        "DiffusivityPropertyMethod", {"ClassName": "PassiveScalar.DiffusivityPropertyMethodConstant", "Value": 2.0}),
    "Models.PassiveScalar.PassiveScalarAdvectionCondition": (
        "CffVector", {"ClassName": "CffConstantVector", "X": 2.0, "Y": 0.0, "Z": 0.0}),
    "Models.PassiveScalar.PassiveScalarSourceCondition": ("CffSource", {"ClassName": "CffConstantScalar", "Value": 2.0}),
    "Models.PassiveScalar.PassiveScalarValueCondition": ("CffScalar", {"ClassName": "CffConstantScalar", "Value": 2.0}),
    "SteinmetzModelMaterial": ("K", 2.0),
    **dict.fromkeys([
        "electromagnetics.TimeHarmonicMagnetic.NormalMagneticFieldBoundaryCondition",
        "electromagnetics.TimeHarmonicMagnetic.SurfaceImpedanceBoundaryCondition",
        "electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFieldBoundaryCondition",
        "electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFluxBoundaryCondition"], ("Marker", ON_FACE_2)),
    **dict.fromkeys([
        "thermal.SolidTemperatureModel", "Thermal.TemperatureCondition", "Thermal.AdiabaticBoundaryCondition",
        "Thermal.HeatFluxBoundaryCondition", "Thermal.ConvectionBoundaryCondition",
        "Thermal.RadiationBoundaryCondition", "Thermal.VolumetricHeatSourceCondition",
        "Thermal.MatchingInterfaceCondition",
        "Structural.StructuralModel", "structural.LinearElasticMaterial", "Structural.FixedDisplacementBoundaryCondition",
        "Structural.TractionBoundaryCondition",
        "walldistance.WallDistanceModel", "walldistance.WallCondition",
        "electromagnetics.electrostatics.ElectrostaticsModel", "thermal.ElectrostaticMaterial",
        "Electromagnetics.Electrostatic.ElectricPotentialCondition", "Electromagnetics.Electrostatic.ChargeDensityCondition",
        "Electromagnetics.Electrostatic.ElectricDisplacementFieldBoundaryCondition",
        "Electromagnetics.Electrostatic.FloatingPotentialCondition", "Electromagnetics.Electrostatic.PotentialJumpCondition",
        "Electromagnetics.Electrostatic.SinglePointGroundedCondition",
        "electromagnetic.TimeHarmonicMagneticModel", "TimeHarmonicMagneticGeneralMaterial",
        "electromagnetic.TimeHarmonicMaxwellModel",
        "electromagnetism.TimeHarmonicMaxwell.TimeHarmonicMaxwellGeneralMaterial",
        "electromagnetics.PerfectElectricConductorCondition", "electromagnetics.PerfectMagneticConductorCondition",
        "electromagnetics.LumpedPortCondition", "electromagnetics.AbsorbingBoundaryCondition",
        "electromagnetics.WaveguideInputPortCondition", "electromagnetics.WaveguideOutputPortCondition",
        "electromagnetic.TimeDomainMaxwellModel", "TimeDomainMaxwellGeneralMaterial", "TimeDomainMaxwellPmlMaterial",
        "electromagnetics.TimeDomainMaxwell.PerfectElectricConductorCondition",
        "electromagnetics.TimeDomainMaxwell.PerfectMagneticConductorCondition",
        "electromagnetics.TimeDomainMaxwell.WaveguidePortCondition",
        "TimeDomainMagneticGeneralMaterial",
        "electromagnetics.TangentialMagneticFluxBoundaryCondition", "TangentialMagneticFieldBoundaryCondition",
        "electromagnetics.NormalMagneticFieldBoundaryCondition",
        "Electromagnetics.TimeDomainMagnetic.MatchingInterfaceCondition", "electromagnetics.VirtualAirGapCondition",
        "electromagnetic.ExcitationCoilModel", "electromagnetic.CoreLossModel", "vornel.Models.RigidBodyMotionModel",
        "vornel.Models.PartitionModel", "vornel.Models.RefinementModel"]),
}


def _every_object(node, found):
    if isinstance(node, dict):
        if "ID" in node:
            found.setdefault(node.get("ClassName"), node)
        for value in node.values():
            _every_object(value, found)
    elif isinstance(node, list):
        for value in node:
            _every_object(value, found)
    return found


def _with_every_material_and_condition(models):
    """Every model of FIELD_MODELS, given one of each of its kinds of material and condition
    beyond those it has, and a core-loss model with its material."""
    from vornel import thermal
    from vornel.electromagnetics import core_loss
    from vornel.electromagnetics import electrostatics as es
    from vornel.electromagnetics import timedomainmagnetic as tdm
    from vornel.electromagnetics import timedomainmaxwell as td
    from vornel.electromagnetics import timeharmonicmagnetic as thmag
    from vornel.electromagnetics import timeharmonicmaxwell as thmax
    from vornel.electromagnetics.module import special
    from vornel.models import passive_scalar as ps
    face, volume = 1 @ vornel.Bnd, [1, 2] @ vornel.Vol
    models["thermal"].add_conditions([
        thermal.AdiabaticBoundaryCondition("insulated", face),
        thermal.HeatFluxBoundaryCondition("sun", face, 1000.0),
        thermal.ConvectionBoundaryCondition("air", face, 5.0, 300.0),
        thermal.RadiationBoundaryCondition("sky", face, 0.5, 300.0),
        thermal.MushyZoneCondition("melt", volume, 1e5, 900.0, 1000.0),
        thermal.MatchingInterfaceCondition("tie", face, 2 @ vornel.Bnd)])
    models["passive_scalar"].add_conditions([
        ps.PassiveScalarAdvectionCondition("wind", volume, vornel.CffConstantVector(1, 0, 0)),
        ps.PassiveScalarSourceCondition("spring", volume, vornel.CffConstantScalar(1.0)),
        ps.PassiveScalarValueCondition("inlet", face, vornel.CffConstantScalar(1.0))])
    models["electrostatics"].add_conditions([
        es.ChargeDensityCondition("charge", volume, 1e-9),
        es.ElectricDisplacementFieldBoundaryCondition("flux", face, vornel.CffConstantVector(0, 0, 1)),
        es.FloatingPotentialCondition("float", 3 @ vornel.Bnd),
        es.PotentialJumpCondition("jump", face, 2 @ vornel.Bnd, 1.0),
        es.SinglePointGroundedCondition("ground point")])
    models["td_magnetic"].add_conditions([
        tdm.TangentialMagneticFieldBoundaryCondition("field", face, (0, 0, 1)),
        tdm.NormalMagneticFieldBoundaryCondition("normal", face),
        tdm.MatchingInterfaceCondition("tie", face, 2 @ vornel.Bnd),
        special.VirtualAirGapCondition.Constant("gap", face, 1e-3)])
    models["th_magnetic"].add_conditions([
        thmag.NormalMagneticFieldBoundaryCondition("normal", face),
        thmag.SurfaceImpedanceBoundaryCondition("skin", face, 1.0, 1e6),
        thmag.TangentialMagneticFieldBoundaryCondition("field", face, (0, 0, 1), (0, 0, 0))])
    models["td_maxwell"].add_material(td.TimeDomainMaxwellPmlMaterial("absorber", volume))
    models["td_maxwell"].add_conditions([
        td.PerfectMagneticConductorCondition("pmc", face),
        td.WaveguidePortCondition("port", face)])
    models["th_maxwell"].add_conditions([
        thmax.PerfectMagneticConductorCondition("pmc", face),
        thmax.WaveguideInputPortCondition("in", face, 0),
        thmax.WaveguideOutputPortCondition("out", 2 @ vornel.Bnd)])
    losses = core_loss.CoreLossModel()
    losses.add_materials([core_loss.SteinmetzModelMaterial("core", volume, 1.0, 1.5, 2.0, 7650.0)])
    return [*models.values(), losses]


def _reach_every_object(sim, port, token):
    """Adds every model with every kind of material and condition to `sim`; on the main
    process, the first object the server answers for each "ClassName", with its identifier."""
    from model_setups import FIELD_MODELS
    from vornel.electromagnetics import coil
    models = {name: make()[0][0] for name, make in FIELD_MODELS.items()}
    for model in [*_with_every_material_and_condition(models), coil.ExcitationCoilModel(),
                  vornel.RigidBodyMotionModel(), vornel.PartitionModel(), vornel.RefinementModel()]:
        sim.get_model_manager().add_model(model)
    if MPI.COMM_WORLD.rank != 0:
        return None
    # The configuration lists every model, material and condition with the identifier it
    # answers to, and no other record carries one.
    configuration = json.loads(_get(port, token, "/config")[1])
    manager = configuration["ModelManager"]
    served = [manager, *(record for model in manager["Models"]
                         for record in (model, *model.get("Materials", []), *model.get("Conditions", [])))]
    assert [r.get("ClassName") for r in served if "ID" not in r] == []

    def identified(node):
        if isinstance(node, dict):
            return ("ID" in node) + sum(identified(value) for value in node.values())
        return sum(identified(value) for value in node) if isinstance(node, list) else 0
    assert identified(configuration) == len(served)
    reached = {}
    for record in served:
        status, body = _get(port, token, f"/query?ID={record['ID']}&data=true")
        assert (status, json.loads(body)) == (200, record), record.get("ClassName")
        reached.setdefault(record["ClassName"], (record["ID"], record))
    return reached


def test_every_model_material_and_condition_answers_its_query(served):
    # Each answers with the record the configuration lists, and with its properties panel.
    # The reports, monitors, runners and coils are no client-server objects.
    sim, port, token = served
    reached = _reach_every_object(sim, port, token)
    if reached is None:
        return
    assert set(reached) == set(UPDATES), "\n".join(sorted(map(str, set(reached) ^ set(UPDATES))))
    for class_name, (identifier, record) in reached.items():
        status, body = _get(port, token, f"/query?ID={identifier}")
        assert status == 200 and isinstance(json.loads(body), list), (class_name, body)


@SERIAL
def test_every_object_the_server_reaches_takes_an_update_or_refuses_it(served):
    sim, port, token = served
    reached = _reach_every_object(sim, port, token)

    def record(identifier):
        status, body = _get(port, token, f"/query?ID={identifier}&data=true")
        assert status == 200, body
        return json.loads(body)

    for class_name, (identifier, before) in reached.items():
        change = UPDATES[class_name]
        if change is None:
            # Any value the record holds, changed: a number raised by one.
            key = next((k for k, v in sorted(before.items())
                        if k != "ID" and isinstance(v, (int, float)) and not isinstance(v, bool)), None)
            change = (key, before[key] + 1) if key else ("Name", "renamed")
        body = {**before, "ID": identifier, change[0]: change[1]}
        reply = _post(port, token, body)
        after = record(identifier)
        if UPDATES[class_name] is not None:
            assert reply == (200, "OK"), class_name
            assert after == {**before, change[0]: change[1]}, class_name
            continue
        # A name is saved as its text or as a record of its own.
        name = before.get("Name", {}).get("Name") if isinstance(before.get("Name"), dict) else before.get("Name")
        named = class_name + (f" '{name}'" if isinstance(name, str) else "")
        keys = ", ".join(f'"{key}"' for key in sorted(body) if key != "ID")
        assert reply == (500, f"Exception caught: {named} (ID {identifier}) does not take the keys {keys} from an "
                              "update: its load reads none of them, so nothing was changed."), class_name
        assert after == before, class_name


@SERIAL
def test_an_update_of_a_value_the_forms_took_reaches_the_next_step(served):
    # The heat a step releases in the mushy zone is built into the forms when they are
    # registered: an update of the latent heat must reach the next step, as it does where the
    # script sets it before the run. Uniform heating of an insulated body, rho c = 1750 J/(m^3 K),
    # a mushy range of 1000 K: each 1 s step of 1750 W/m^3 heats it by 1750 / (1750 + L / 1000).
    from vornel import thermal
    sim, port, token = served
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("body", vornel.Vol.Everywhere, 1.0, 1750.0, 1.0))
    mush = thermal.MushyZoneCondition("mush", vornel.Vol.Everywhere, 1e5, 0.0, 1000.0)
    model.add_conditions([mush, thermal.VolumetricHeatSourceCondition("heat", vornel.Vol.Everywhere, 1750.0)])
    model.get_initial_condition().set_constant(300.0)
    sim.get_model_manager().add_model(model)
    mean = vornel.VolumeAverageReport("mean", vornel.Vol.Everywhere, "Temperature")
    runner = vornel.UnsteadyRunner(1.0, 1.0, 1)
    sim.run()
    first = mean.evaluate()
    assert first - 300.0 == pytest.approx(1750 / (1750 + 100), rel=1e-9)
    identifier, record = _record_of(token, "Thermal.MushyZoneCondition")
    record = {**record, "ID": identifier, "LatentHeat": 1.75e6}
    assert _post(port, token, record) == (200, "OK")
    runner.advance(1)
    assert mean.evaluate() - first == pytest.approx(0.5, rel=1e-9)


def _magnet_in_iron(order=1, magnetostatic_initialization=False):
    # A magnet beside conducting iron inside a flux wall, switched on at the first step: eddy
    # currents hold the field back unless the run starts from its magnetostatic state.
    from vornel.electromagnetics import timedomainmagnetic as tdm
    model = tdm.TimeDomainMagneticModel(order=order, magnetostatic_initialization=magnetostatic_initialization)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", 1 @ vornel.Vol, 1.05, 1e6, (0.0, 0.0, 1.2)))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", 2 @ vornel.Vol, 100.0, 1e6))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("wall", [1, 2, 3] @ vornel.Bnd))
    return model, lambda: vornel.VolumeAverageReport("w", 2 @ vornel.Vol, "Magnetic Energy Density")


def _spreading_scalar(order=1):
    from vornel.models import passive_scalar as ps
    model = ps.PassiveScalarModel(order=order)
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 0.1))
    model.get_initial_condition().set(vornel.CffExpressionScalar("exp({Position}.x + 2 * {Position}.z)"))
    return model, lambda: vornel.VolumeAverageReport("c", 1 @ vornel.Vol, "PassiveScalar")


# By a model's class: a set-up whose first step each key its `load` reads changes, and those
# keys with the script's argument that sets the same.
RELOADING = {
    "electromagnetic.TimeDomainMagneticModel": (
        _magnet_in_iron, {"DoMagnetostaticInitialization": "magnetostatic_initialization", "Order": "order"}),
    "Models.PassiveScalar.PassiveScalarModel": (_spreading_scalar, {"Order": "order"}),
}


def _single_changes(record):
    """The record with one of its values changed, for each value but the "ID" that names the
    object, by the value's path: a number raised by one, a flag turned, a text lengthened, an
    empty list given an element."""
    def walk(node, path):
        if isinstance(node, dict) and node:
            for key, value in sorted(node.items()):
                yield from walk(value, path + (key,))
        elif isinstance(node, list) and node:
            for index, value in enumerate(node):
                yield from walk(value, path + (index,))
        elif isinstance(node, bool):
            yield path, not node
        elif isinstance(node, (int, float)):
            yield path, node + 1
        elif isinstance(node, str):
            yield path, node + "x"
        else:
            yield path, [1]

    for path, value in walk(record, ()):
        if path == ("ID",):
            continue
        changed = copy.deepcopy(record)
        parent = changed
        for step in path[:-1]:
            parent = parent[step]
        parent[path[-1]] = value
        yield path, changed


def _model_record(token, class_name):
    config = json.loads(_get(PORT, token, "/config")[1])
    return next(record for record in config["ModelManager"]["Models"] if record["ClassName"] == class_name)


def _not_taken(before, keys, read):
    return (500, f"Exception caught: {before['ClassName']} '{before['Name']}' (ID {before['ID']}) does not take the "
                 f"keys {keys} from an update: its load reads only {read}, so nothing was changed.")


@SERIAL
@pytest.mark.parametrize("class_name", sorted(RELOADING))
def test_every_single_change_of_a_model_record_reaches_the_run_or_is_refused(cube_mesh, runtime, class_name):
    # A model's load re-reads some keys of its record; an update that changes any other (a
    # material, a condition, a solver setting, the initial value) would be answered "OK" and
    # change nothing, so it is refused. Each value of the record is changed alone before the
    # run: the update is refused and the record stays as it was, or the record reads back
    # changed and the first step gives what a script that set the same gives.
    make, reloaded = RELOADING[class_name]
    read = ", ".join(f'"{key}"' for key in sorted(reloaded))

    def first_step(update=None, **arguments):
        # One step in a simulation of its own, served where an update is posted before the run.
        if update:
            sim, token = _serve(cube_mesh, runtime)
        else:
            sim = vornel.Simulation.New("direct", cube_mesh, verbosity_level=vornel.Verbosity.ERROR)
        model, report = make(**arguments)
        sim.get_model_manager().add_model(model)
        if update:
            update(token)
        vornel.UnsteadyRunner(0.02, 0.01, 1)
        sim.run()
        value = report().evaluate()
        del sim, model
        gc.collect()
        return value

    as_made = first_step()

    def refuse_every_other(token):
        before = _model_record(token, class_name)
        changes = list(_single_changes(before))
        assert {path[0] for path, _ in changes} == set(before) - {"ID"}
        assert set(reloaded) < set(before)
        for path, changed in changes:
            if path[0] in reloaded:
                continue
            assert _post(PORT, token, changed) == _not_taken(before, f'"{path[0]}"', read), path
            assert _model_record(token, class_name) == before, path
        # Taken keys do not carry one that is not: the whole update is refused.
        materials = next(changed for path, changed in changes if path[0] == "Materials")
        assert _post(PORT, token, {**materials, "Order": 2}) == _not_taken(before, '"Materials"', read)
        assert _model_record(token, class_name) == before

    assert first_step(update=refuse_every_other) == pytest.approx(as_made, rel=1e-12)

    for key, argument in reloaded.items():
        def take(token):
            before = _model_record(token, class_name)
            changed = next(changed for path, changed in _single_changes(before) if path == (key,))
            assert _post(PORT, token, changed) == (200, "OK"), key
            assert _model_record(token, class_name) == changed, key
            taken[argument] = changed[key]

        taken = {}
        updated = first_step(update=take)
        assert updated != pytest.approx(as_made, rel=1e-6), key
        assert updated == pytest.approx(first_step(**taken), rel=1e-12), key


def _during_a_run(runner, client):
    """What `client` returns on a thread of the main process while every process steps
    `runner` one step at a time, until the client has ended; None on the other processes.

    The run steps on for as long as the client may wait for an update to be taken, however
    slowly its thread gets on: it always ends, each of its requests having a time limit. The
    main process decides when the run stops and whether the client failed, for all."""
    outcome = []

    def call():
        try:
            outcome.append(client())
        except Exception as error:  # raised on the test's thread
            outcome.append(error)

    posting = threading.Thread(target=call) if MPI.COMM_WORLD.rank == 0 else None
    if posting:
        posting.start()
    while not MPI.COMM_WORLD.bcast(posting is not None and not posting.is_alive()):
        runner.advance(1)
        # The broadcast lets go of the interpreter lock and takes it straight back, before the
        # client's thread, woken to take it, gets there; the lock having changed hands, that
        # thread never asks for it either, and waited seconds at a time: a connection it had
        # opened then sent nothing for longer than the server waits for a request, which the
        # server closed unanswered. A moment's wait here hands it the lock every step.
        if posting:
            posting.join(0.001)
    failed = MPI.COMM_WORLD.bcast(posting is not None and isinstance(outcome[0], Exception))
    if posting and failed:
        raise outcome[0]
    if failed:
        pytest.fail("the client on the main process failed")
    return outcome[0] if posting else None


@pytest.mark.parametrize("class_name", sorted(RELOADING))
def test_a_model_refuses_on_every_process_what_it_does_not_take_during_a_run(cube_mesh, runtime, class_name):
    # With more processes an update waits for the run's next iteration; the refusal is agreed
    # on every process and the run goes on.
    make, reloaded = RELOADING[class_name]
    sim, token = _serve(cube_mesh, runtime)
    model, report = make()
    sim.get_model_manager().add_model(model)
    runner = vornel.UnsteadyRunner(2.0, 0.01, 1)
    runner.advance(1)

    def client():
        before = _model_record(token, class_name)
        material = next(changed for path, changed in _single_changes(before) if path[0] == "Materials")
        replies = [_post(PORT, token, changed) for changed in ({**before, "Order": 2}, material)]
        return before, replies, _model_record(token, class_name)

    replies = _during_a_run(runner, client)
    runner.advance(1)
    assert report().evaluate() > 0
    del sim, model
    # Checked on the main process once every process is done with the simulation.
    if replies:
        before, (order, material), after = replies
        name = class_name.rsplit(".", 1)[1]
        assert order == (500, f'Exception caught: {name}: the element order ("Order") cannot change from 1 to 2 once '
                              "the model's spaces exist; set it before the run.")
        assert material == _not_taken(before, '"Materials"', ", ".join(f'"{key}"' for key in sorted(reloaded)))
        assert after == before


def _record_of(token, class_name):
    """The identifier and record of the first object of `class_name` the configuration lists,
    as the server answers for that identifier.

    Identifiers count on through the whole process: a search through all of them made hundreds of
    requests, each of which a client thread of the script makes between the script's calls, and
    took minutes on a busy machine."""
    listed = _every_object(json.loads(_get(PORT, token, "/config")[1]), {})
    assert class_name in listed, f"no {class_name} is listed"
    identifier = listed[class_name]["ID"]
    status, body = _get(PORT, token, f"/query?ID={identifier}&data=true")
    assert status == 200 and json.loads(body).get("ClassName") == class_name, (class_name, status, body)
    return identifier, json.loads(body)


def test_a_material_or_condition_takes_an_update_during_a_run_as_its_model_checks_it(cube_mesh, runtime):
    # A uniform scalar in a closed box with a uniform source S gains S dt each step. The source
    # raised from 1 to 3 during the run makes the next step gain 3 dt. A material moved onto
    # faces, or the source onto faces, is refused in the words of the model's checks before the
    # run, and changes nothing: past its set-up the model would take it unchecked.
    from vornel.models import passive_scalar as ps
    sim, token = _serve(cube_mesh, runtime)
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 0.1))
    model.add_condition(ps.PassiveScalarSourceCondition("spring", [1, 2] @ vornel.Vol, vornel.CffConstantScalar(1.0)))
    model.get_initial_condition().set_constant(1.0)
    sim.get_model_manager().add_model(model)
    mean = vornel.VolumeAverageReport("c", [1, 2] @ vornel.Vol, "PassiveScalar")
    runner = vornel.UnsteadyRunner(100.0, 0.1, 1)
    runner.advance(1)
    assert mean.evaluate() == pytest.approx(1.1, rel=1e-12)

    def client():
        source, material = ("Models.PassiveScalar.PassiveScalarSourceCondition",
                            "model.passive_scalar.PassiveScalarMaterial")
        replies = []
        for class_name, key, value in [(material, "Marker", ON_FACE_2), (source, "Marker", ON_FACE_2),
                                       (source, "CffSource", {"ClassName": "CffConstantScalar", "Value": 3.0})]:
            identifier, before = _record_of(token, class_name)
            reply = _post(PORT, token, {**before, "ID": identifier, key: value})
            replies.append((reply, before, _record_of(token, class_name)[1], value))
        return replies

    replies = _during_a_run(runner, client)
    before = mean.evaluate()
    runner.advance(1)
    gained = mean.evaluate() - before
    del sim, model
    assert gained == pytest.approx(0.3, rel=1e-9)
    if replies:
        (material, material_before, material_after, _), (moved, source_before, source_after, _), (raised, _, raised_after, value) = replies
        refused = "Exception caught: ModelManager: validation errors\n[error] "
        assert material == (500, refused + "Material 'fluid' is given a Boundary marker; it lies on volume attributes, "
                                           "so give it a volume marker (@ vornel.Vol).")
        assert material_after == material_before
        assert moved == (500, refused + "The marker is not supported by the condition spring")
        assert source_after == source_before
        assert raised == (200, "OK") and raised_after["CffSource"] == value


ON_VOLUME_7 = {"Attributes": [7], "Everywhere": False, "Where": "Volume"}
NO_CELL = " has no material on any cell of the mesh, so it has no equation to solve anywhere"
# Each kind of object the server takes an update of, with a change that the checks of a script
# that built the object so refuse: the class of its record, the keys changed with their
# values, and a part of the refusal.
REFUSED_UPDATES = [
    ("thermal.SolidTemperatureMaterial", {"Marker": ON_VOLUME_7}, "Model 'Temperature'" + NO_CELL),
    ("model.passive_scalar.PassiveScalarMaterial", {"Marker": ON_VOLUME_7},
     "Model 'Models.PassiveScalar.PassiveScalarModel'" + NO_CELL),
    ("model.passive_scalar.PassiveScalarMaterial",
     {"DiffusivityPropertyMethod": {"ClassName": "PassiveScalar.DiffusivityPropertyMethodConstant", "Value": "one"}},
     "type must be number, but is string"),
    ("Models.PassiveScalar.PassiveScalarSourceCondition", {"CffSource": {"ClassName": "CffNoSuchScalar"}},
     'Unknown class name encountered during deserialization: "CffNoSuchScalar".'),
    # A text stops a script's run where it starts; taken, it ended the run at the next step.
    ("Models.PassiveScalar.PassiveScalarSourceCondition",
     {"CffSource": {"ClassName": "CffExpressionScalar", "Expression": "1 +"}},
     "PassiveScalarSourceCondition 'spring': CffSource: Failed to compile scalar expression."),
    ("Models.PassiveScalar.PassiveScalarSourceCondition",
     {"CffSource": {"ClassName": "CffExpressionScalar", "Expression": "{Nowhere}"}},
     "PassiveScalarSourceCondition 'spring': CffSource: Unknown name 'Nowhere' in expression"),
    ("Models.PassiveScalar.PassiveScalarModel", {"Order": -1},
     'order (record key "Order") is -1; it must be a whole number from 0 to 2147483647.'),
    # A change the load takes beside one it refuses: neither is taken.
    ("Thermal.MushyZoneCondition", {"LatentHeat": 2e5, "Marker": ON_FACE_2},
     "The marker is not supported by the condition melt"),
    ("SteinmetzModelMaterial", {"K": 2.0, "Marker": ON_FACE_2}, "Markers must be defined on the same Where."),
    ("electromagnetics.TimeHarmonicMagnetic.TangentialMagneticFluxBoundaryCondition",
     {"Marker": {"Attributes": [9], "Everywhere": False, "Where": "Boundary"}},
     "Condition 't' marker () matches no mesh entities."),
]


def test_an_update_the_checks_of_a_built_object_refuse_is_refused_whole_during_a_run(cube_mesh, runtime):
    # An update builds the object again: a marker on no cell, a number out of its range, taken
    # past the models' set-up, reached the forms unchecked (the run then ended in a double free,
    # or gave a passive scalar of -1e5). Each is refused with the checks' words on every
    # process, changes nothing, and the run goes on: a uniform scalar in a closed box with a
    # uniform source of 1 gains 1 dt each step.
    from model_setups import FIELD_MODELS
    from vornel import thermal
    from vornel.electromagnetics import core_loss
    from vornel.models import passive_scalar as ps
    sim, token = _serve(cube_mesh, runtime)
    models = {name: FIELD_MODELS[name]()[0][0] for name in ("thermal", "th_magnetic", "passive_scalar",
                                                             "electrostatics")}
    models["thermal"].add_condition(thermal.MushyZoneCondition("melt", [1, 2] @ vornel.Vol, 1e5, 900.0, 1000.0))
    models["passive_scalar"].add_condition(
        ps.PassiveScalarSourceCondition("spring", [1, 2] @ vornel.Vol, vornel.CffConstantScalar(1.0)))
    models["passive_scalar"].get_initial_condition().set_constant(1.0)
    losses = core_loss.CoreLossModel()
    losses.add_materials([core_loss.SteinmetzModelMaterial("core", [1, 2] @ vornel.Vol, 1.0, 1.5, 2.0, 7650.0)])
    for model in [*models.values(), losses]:
        sim.get_model_manager().add_model(model)
    mean = vornel.VolumeAverageReport("c", [1, 2] @ vornel.Vol, "PassiveScalar")
    # The run outlasts the client, however slowly it gets on.
    runner = vornel.UnsteadyRunner(1e9, 0.1, 1)
    runner.advance(1)

    def client():
        replies = []
        for class_name, changes, _ in REFUSED_UPDATES:
            identifier, before = _record_of(token, class_name)
            reply = _post(PORT, token, {**before, "ID": identifier, **changes})
            replies.append((reply, before, _record_of(token, class_name)[1]))
        return replies

    replies = _during_a_run(runner, client)
    before = mean.evaluate()
    runner.advance(2)
    gained = mean.evaluate() - before
    del sim, models, losses
    gc.collect()
    assert gained == pytest.approx(0.2, rel=1e-9)
    for ((status, text), before, after), (class_name, changes, refusal) in zip(replies or [], REFUSED_UPDATES):
        assert status == 500 and text.startswith("Exception caught: ") and refusal in text, (class_name, changes, text)
        assert after == before, (class_name, changes)


SPRINGING = textwrap.dedent("""
    import pathlib
    import sys
    import vornel
    from vornel.models import passive_scalar as ps
    sim = vornel.Simulation.New("springing", sys.argv[1], enable_server_mode=True,
                                verbosity_level=vornel.Verbosity.ERROR)
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial.Constant("fluid", [1, 2] @ vornel.Vol, 0.1))
    # The source is the script's own object: dropping it takes the interpreter lock.
    model.add_condition(ps.PassiveScalarSourceCondition("spring", [1, 2] @ vornel.Vol, vornel.CffConstantScalar(1.0)))
    sim.get_model_manager().add_model(model)
    runner = vornel.UnsteadyRunner(1e9, 0.1, 1)
    runner.advance(1)
    print("running", flush=True)
    stop = pathlib.Path(sys.argv[2])
    # Nearly all of the script's time is spent inside its steps.
    while not stop.exists():
        runner.advance(100)
    print("stopped", flush=True)
""")


def test_a_value_the_script_made_is_replaced_by_an_update_while_the_script_steps(cube_mesh, tmp_path):
    # The update reaches the handler while the script's thread is inside a step nearly always,
    # so the handler drops the script's source while that thread waits for it between steps.
    # The client is a process of its own, which the script's interpreter lock cannot hold up.
    from test_console_output import job_environment, single_process_only
    single_process_only()
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    script = tmp_path / "springing.py"
    script.write_text(SPRINGING)
    stop = tmp_path / "stop"
    token_file = runtime / "vornel" / f"server-{PORT}.token"
    process = subprocess.Popen([sys.executable, str(script), cube_mesh, str(stop)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env={**job_environment(), "XDG_RUNTIME_DIR": str(runtime)})
    try:
        assert b"running" in map(bytes.strip, process.stdout)
        if not token_file.exists():
            pytest.skip(f"port {PORT} is held by another program")
        token = token_file.read_text().strip()
        class_name = "Models.PassiveScalar.PassiveScalarSourceCondition"
        identifier, before = _record_of(token, class_name)
        raised = {"ClassName": "CffConstantScalar", "Value": 3.0}
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
        connection.request("POST", "/update", body=json.dumps({**before, "ID": identifier, "CffSource": raised}),
                           headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        response = connection.getresponse()
        assert (response.status, response.read().decode()) == (200, "OK")
        assert _record_of(token, class_name)[1]["CffSource"] == raised
        stop.touch()
        assert b"stopped" in map(bytes.strip, process.stdout)
        process.wait(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, process.stderr.read().decode()


def test_a_magnetostatic_start_given_during_a_run_starts_the_run_after_a_reset(cube_mesh, runtime):
    # The start is read where a run starts: once reset, the run starts from the magnetostatic
    # field, as that of a model made with it does.
    class_name = "electromagnetic.TimeDomainMagneticModel"
    sim, token = _serve(cube_mesh, runtime)
    model, report = _magnet_in_iron()
    sim.get_model_manager().add_model(model)
    runner = vornel.UnsteadyRunner(2.0, 0.01, 1)
    runner.advance(1)
    unstarted = report().evaluate()

    def client():
        before = _model_record(token, class_name)
        reply = _post(PORT, token, {**before, "DoMagnetostaticInitialization": True})
        return reply, _model_record(token, class_name)["DoMagnetostaticInitialization"]

    reply = _during_a_run(runner, client)
    sim.reset()
    runner.advance(1)
    restarted = report().evaluate()
    del sim, model, runner
    gc.collect()

    sim = vornel.Simulation.New("direct", cube_mesh, verbosity_level=vornel.Verbosity.ERROR)
    model, report = _magnet_in_iron(magnetostatic_initialization=True)
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(2.0, 0.01, 1).advance(1)
    direct = report().evaluate()
    del sim, model
    assert reply in (None, ((200, "OK"), True))
    assert restarted == pytest.approx(direct, rel=1e-9)
    assert restarted != pytest.approx(unstarted, rel=1e-3)
