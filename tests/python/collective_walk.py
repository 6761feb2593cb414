"""Run by test_call_agreement under mpirun with collective_counter preloaded: every bound call
that the module does not compare between the processes is made, alike on every process, on
the objects of a few solved simulations, and each one that met the other processes in MPI is
printed. Such a call, made on one process alone, would meet another process's collective step."""
import ctypes
import faulthandler
import gc
import json
import os
import sys

import mpi4py

mpi4py.rc.initialize = False
mpi4py.rc.finalize = False
from mpi4py import MPI  # noqa: E402

import vornel  # noqa: E402
from vornel import structural as st  # noqa: E402
from vornel import thermal  # noqa: E402
from vornel.electromagnetics import coil  # noqa: E402
from vornel.electromagnetics import electrostatics as es  # noqa: E402
from vornel.electromagnetics import timedomainmagnetic as tdm  # noqa: E402
from vornel.electromagnetics import timeharmonicmagnetic as thm  # noqa: E402
from vornel.electromagnetics import timeharmonicmaxwell as thx  # noqa: E402
from vornel.electromagnetics.module import optimization as opt  # noqa: E402
from vornel.models import passive_scalar as ps  # noqa: E402
from bound_calls import bound_functions  # noqa: E402

counter = ctypes.CDLL(None).vornel_collectives_counted
counter.restype = ctypes.c_ulong
last_collective = ctypes.CDLL(None).vornel_last_collective
last_collective.restype = ctypes.c_char_p

QUIET = vornel.Verbosity.ERROR
compared = {id(function) for function in vornel._compared_calls}




def thermal_slab(mesh, shared):
    sim = vornel.Simulation.New("walk", mesh, verbosity_level=QUIET)
    model = thermal.SolidTemperatureModel(order=1)
    model.add_material(thermal.SolidTemperatureMaterial("steel", vornel.Vol.Everywhere, 45.0, 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition("cold", "inlet" @ vornel.Bnd, 300.0),
                          thermal.TemperatureCondition("hot", "outlet" @ vornel.Bnd, 400.0)])
    sim.get_model_manager().add_model(model)
    point = vornel.ProbeReport.SinglePoint("middle", "Temperature", 0.5, 0.5, 0.5)
    line = vornel.ProbeReport.Line("line", "Temperature", (0.5, 0.5, 0.0), (0.5, 0.5, 1.0), 3)
    extreme = vornel.MinMaxReport("extreme", cff_name="Temperature")
    average = vornel.VolumeAverageReport("average", cff_name="Temperature")
    sim.get_report_manager().add_reports([point, line, extreme, average])
    monitors = [vornel.ProbeMonitor("middle", point, [vornel.Event.RunCompletion]),
                vornel.AverageMonitor("mean", "average", 0.0, 1.0),
                vornel.TimeIntegrationMonitor("integral", "average", 0.0, 1.0)]
    for monitor in monitors:
        sim.get_monitor_manager().add_monitor(monitor)
    exporter = sim.get_field_exporter()
    exporter.set_output_directory(os.path.join(shared, "walk"))
    exporter.add_field_output("Temperature")
    vornel.SteadyRunner(1)
    sim.run()
    # Values that cross by copy: their members reach nothing, which the walk shows.
    values = [vornel.ComplexFixedVector(1.0, 2.0j, 0.0),
              vornel.Table2D([0.0, 1.0], [0.0, 1.0], [[1.0, 2.0], [3.0, 4.0]])]
    # Conditions of other models, whose constructions need values the walk does not make.
    conditions = [thermal.ConvectionBoundaryCondition("air", "outlet" @ vornel.Bnd, 5.0, 300.0),
                  thermal.HeatFluxBoundaryCondition("flux", "outlet" @ vornel.Bnd, 1.0),
                  thermal.VolumetricHeatSourceCondition("heat", vornel.Vol.Everywhere, 1.0),
                  es.ChargeDensityCondition("q", vornel.Vol.Everywhere, 1.0),
                  thm.SurfaceImpedanceBoundaryCondition("skin", "walls" @ vornel.Bnd, 1.0, 1.0e6),
                  thm.TangentialMagneticFieldBoundaryCondition("h", "walls" @ vornel.Bnd, (0, 0, 1), (0, 0, 0)),
                  st.TractionBoundaryCondition("load", "outlet" @ vornel.Bnd, (0, 0, 1)),
                  tdm.MatchingInterfaceCondition("gap", "inlet" @ vornel.Bnd, "outlet" @ vornel.Bnd)]
    return sim, [model, point, line, extreme, average, *monitors, exporter, vornel.Vol.Everywhere,
                 "inlet" @ vornel.Bnd, *values, *conditions]


def plates_and_scalar(mesh, shared):
    sim = vornel.Simulation.New("walk", mesh, verbosity_level=QUIET)
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", vornel.Vol.Everywhere, 4.0))
    model.add_conditions([es.ElectricPotentialCondition("high", "outlet" @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", "inlet" @ vornel.Bnd, 0.0)])
    sim.get_model_manager().add_model(model)
    scalar = ps.PassiveScalarModel(order=0)
    scalar.add_material(ps.PassiveScalarMaterial.Constant("fluid", vornel.Vol.Everywhere, 1.0))
    scalar.add_condition(ps.PassiveScalarSourceCondition.Constant("source", vornel.Vol.Everywhere, 1.0))
    sim.get_model_manager().add_model(scalar)
    vornel.UnsteadyRunner(0.02, 0.01, 1)
    sim.run()
    return sim, [model, scalar]


def harmonic(mesh, shared):
    sim = vornel.Simulation.New("walk", mesh, verbosity_level=QUIET)
    model = thm.TimeHarmonicMagneticModel(50.0)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", vornel.Vol.Everywhere, 1.0, 1.0e6))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("t", "walls" @ vornel.Bnd))
    sim.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    sim.run()
    return sim, [model]


def coiled(mesh, shared):
    """A solid coil driven through the whole cube from its bottom to its top, with its reports."""
    sim = vornel.Simulation.New("walk", mesh, verbosity_level=QUIET)
    model = thm.TimeHarmonicMagneticModel(50.0)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial("copper", vornel.Vol.Everywhere, 1.0, 1.0e6))
    model.add_condition(thm.TangentialMagneticFluxBoundaryCondition("t", vornel.Bnd.Everywhere))
    coils = coil.ExcitationCoilModel()
    sim.get_model_manager().add_model(model)
    sim.get_model_manager().add_model(coils)
    specification = coil.CoilSpecification("winding", vornel.Vol.Everywhere,
                                           coil.CoilTopologyOpen("inlet" @ vornel.Bnd, "outlet" @ vornel.Bnd),
                                           coil.CoilTypeSolid(), coil.CoilExcitationCurrent((2.0, 0.0)))
    coils.add_coil_specification(specification)
    reports = [coil.ResistanceReport("R", 0), coil.MagneticInductanceReport("L"),
               coil.ExcitationCoilCurrentReport("I", 0), coil.ExcitationCoilVoltageReport("V", 0),
               coil.MagneticFluxLinkageReport("psi", 0), coil.BackElectromotiveForceReport("emf", 0),
               coil.MagneticImpedanceReport("Z")]
    sim.get_report_manager().add_reports(reports)
    vornel.SteadyRunner(1)
    sim.run()
    return sim, [model, coils, specification, *reports,
                 coil.CoilTypeStranded(2, coil.StrandedWireSpecificationFillRatio(0.5)),
                 coil.CoilExcitationCurrent((2.0, 0.0)), coil.CoilExcitationVoltage((1.0, 0.0), 0.5),
                 coil.CoilTopologyClosed(0.5, 0.5, 0.5, 0, 0, 1)]


def radiating(mesh, shared):
    """A port on a sheet inside the cube radiating through absorbing outer faces, and the
    far-field sensor over them."""
    from meshes import write_cube
    sheet = write_cube(os.path.join(shared, "walk-sheet.mesh"), n=2, interior=True)
    sim = vornel.Simulation.New("walk", sheet, verbosity_level=QUIET)
    model = thx.TimeHarmonicMaxwellModel(250e6, vornel.Vol.Everywhere, 1)
    model.add_material(thx.TimeHarmonicMaxwellGeneralMaterial.Constant("air", vornel.Vol.Everywhere))
    model.add_condition(thx.LumpedPortCondition("port", "middle" @ vornel.Bnd, 50.0, (0, 1, 0)))
    model.add_condition(thx.AbsorbingBoundaryCondition("abc", ["inlet", "outlet", "walls"] @ vornel.Bnd))
    sim.get_model_manager().add_model(model)
    sensor = thx.FarFieldRadiationSensor("far", 0.0, 180.0, 90.0, 0.0, 180.0, 180.0)
    vornel.SteadyRunner(1)
    sim.run()
    # The grid of values it hands out, through a call that is compared and so not walked.
    return sim, [model, sensor, sensor.get_radiation_pattern()]


def shaped(mesh, shared):
    """A magnet solved once on a cube of tetrahedra, with a design surface on its top, the
    morpher, the objective and its adjoint solver."""
    from test_shape_optimization import MAGNETIC_MODEL, magnet_and_air, restore_and_solve, write_tet_cube
    tets = write_tet_cube(os.path.join(shared, "walk-tets.mesh"), n=2, layer_attribute=lambda k: 2 if k == 1 else 1)
    sim = vornel.Simulation.New("walk", tets, verbosity_level=QUIET)
    sim, model, runner = restore_and_solve(sim, shared, magnet_and_air(MAGNETIC_MODEL))
    spline = opt.BSplineSurface(3, 3, 2, 2)
    design = opt.DesignSurface(2 @ vornel.Bnd, spline)
    # The morpher refuses a job of several processes: the walk of one process reaches it. The
    # magnet below the air stays where it is.
    morpher = []
    if MPI.COMM_WORLD.Get_size() == 1:
        fixed = [vertex for vertex in range(27) if design.read_mesh_vertex(vertex)[2] < 0.7]
        morpher.append(opt.MeshMorpher(design.vertex_ids(), fixed))
    objective = opt.UniformFieldObjective("F", 1 @ vornel.Vol, 0.5)
    adjoint = opt.AdjointSolver(model, objective)
    options = opt.ShapeOptimizationOptions()
    options.max_iterations = 1
    # One step of the driver hands out its result, a value the walk reads in turn.
    results = [opt.ShapeOptimizationDriver(*morpher, design, spline, adjoint, [0.0, 0.0, 1.0], options).optimize(
        [0.001] * spline.num_control_points(), lambda: runner.advance(1) or 2.0, lambda x, f: None)] if morpher else []
    return sim, [model, spline, design, *morpher, objective, adjoint, options, *results]


def made_from(value):
    """The objects of the module a call handed out, to be walked in turn."""
    if isinstance(value, (list, tuple)):
        return [item for entry in value for item in made_from(entry)]
    if isinstance(value, dict):
        return made_from(list(value.values()))
    return [value] if type(value).__module__.startswith("vornel") else []


def parameters(signature):
    """(name, type, has a default) of each parameter of a signature as the module gives it."""
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    found, depth, current = [], 0, ""
    for character in inside + ",":
        if character == "," and depth == 0:
            if current.strip():
                name, _, rest = current.strip().partition(":")
                kind, _, default = rest.partition("=")
                found.append((name.strip(), kind.strip(), bool(default.strip())))
            current = ""
            continue
        if character in "[(":
            depth += 1
        elif character in "])":
            depth -= 1
        current += character
    return found


# The names a script gives: the walk's own, a field's, and those of the scenarios' models,
# reports and monitors.
NAMES = ["walk", "Temperature", "middle"]


def candidates(name, kind, pool, shared):
    """Values of the kind a parameter asks for: names, a number, a path, or an object of the walk."""
    if kind.startswith("collections.abc.Sequence[") or kind.startswith("list["):
        inner = kind[kind.index("[") + 1:-1]
        return [[value] * (3 if inner == "float" else 1) for value in candidates(name, inner, pool, shared)[:1]]
    if kind == "str":
        return list(NAMES)
    simple = {"float": 0.5, "int": 2, "bool": False, "str | os.PathLike": os.path.join(shared, "walk")}
    if kind in simple:
        return [simple[kind]]
    if kind.startswith("vornel."):
        wanted = kind.rsplit(".", 1)[-1]
        # The scenario's own object, and the newest one: a fresh one may be taken where the other is held already.
        found = [item for item in pool if any(base.__name__ == wanted for base in type(item).__mro__)]
        return found[:1] + found[-1:] if len(found) > 1 else found
    return []


def arguments_for(function, receiver, pool, shared):
    """Each way of calling `function` that the walk can give arguments to."""
    for entry in getattr(function, "__nb_signature__", ()):
        given = [[]]
        for name, kind, defaulted in parameters(entry[0]):
            if name == "self":
                values = [receiver]
            elif name == "*args":
                values = ["walk"]
            elif defaulted or name.startswith("*"):
                continue
            else:
                values = candidates(name, kind, pool, shared)
            given = [start + [value] for start in given for value in values][:64]
        yield from given


# Calls that take the object's whole state apart, or another object's, left for last.
def order(entry):
    return entry[2].startswith("clear_")


def construction_compared(kind):
    """Whether making an instance of `kind` passes a compared step: its collective steps are
    then the comparison's own."""
    return any(id(getattr(vars(base).get(name), "__func__", vars(base).get(name))) in compared
               for base in kind.__mro__ for name in ("__new__", "__init__"))


def changed(value):
    if isinstance(value, bool):
        return not value
    if isinstance(value, (int, float)):
        return value * 2 if value else 1
    return value


def calls_of(function, holder, name, kind, pool, shared):
    """The argument lists the walk makes `function` with: a setting is given the value it reads,
    another call what its signature asks for."""
    if isinstance(holder, type) and name not in ("__init__", "__new__") and kind != "static":
        receivers = [item for item in pool if isinstance(item, holder)][:1]
    else:
        receivers = [None]
    for receiver in receivers:
        if kind == "set" or (kind == "method" and name.startswith("set_") and receiver is not None):
            getter = getattr(holder, name if kind == "set" else "get_" + name[4:], None)
            if getter is not None:
                try:
                    value = getter.fget(receiver) if kind == "set" else getter(receiver)
                except Exception:  # noqa: BLE001 - nothing to set it to
                    pass
                else:
                    # Another value first: a setting may skip its work for the value it holds.
                    yield [receiver, changed(value)]
                    yield [receiver, value]
        if kind == "get":
            yield [receiver]
            continue
        for given in arguments_for(function, receiver, pool, shared):
            # A construction is made through its class, which passes its every step.
            yield ["construction", *given[1:]] if name in ("__init__", "__new__") else given


def walk_objects(objects, functions, met, walked, done, shared):
    pool = list(objects)
    for function, holder, name, kind in sorted(functions, key=order):
        if id(function) in compared or (name.startswith("__") and name not in ("__init__", "__new__", "__repr__",
                                                                                "__str__", "__getstate__", "__len__")):
            continue
        if name in ("__init__", "__new__") and (not isinstance(holder, type) or construction_compared(holder)):
            continue
        if f"{holder.__name__}.{name}" in done:
            continue
        for given in calls_of(function, holder, name, kind, pool, shared):
            before = counter()
            try:
                result = holder(*given[1:]) if given[:1] == ["construction"] else function(*given)
            except Exception:  # noqa: BLE001 - a call refused its arguments: tried with the next ones
                result = None
            else:
                walked.add(f"{holder.__name__}.{name}")
            if counter() != before:
                met.setdefault(f"{holder.__name__}.{name}", last_collective().decode())
            pool.extend(item for item in made_from(result) if all(item is not other for other in pool))
            MPI.COMM_WORLD.Barrier()
            if f"{holder.__name__}.{name}" in walked:
                done.add(f"{holder.__name__}.{name}")
                break
    return pool


def main(mesh, shared):
    # A call that meets the others on one process only would leave the job waiting.
    faulthandler.dump_traceback_later(240, exit=True)
    # What the walk's calls print on the other processes would reach the launcher between the
    # main process's lines.
    if int(os.environ.get("OMPI_COMM_WORLD_RANK", "0")) != 0:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    functions = bound_functions()
    met, walked = {}, set()
    for scenario in (thermal_slab, plates_and_scalar, harmonic, coiled, radiating, shaped):
        sim, objects = scenario(mesh, shared)
        # The counter sees what the module does: a compared call meets the others.
        before = counter()
        sim.get_domain().get_mesh().get_total_number_cells()
        assert counter() != before, "the collective counter is not preloaded"
        NAMES.extend(sim.get_model_manager().list_models())
        done = set()
        pool = [sim, *objects]
        # Each round reaches the objects the one before handed out.
        for _ in range(4):
            pool = walk_objects(pool, functions, met, walked, done, shared)
        del sim, objects, pool
        gc.collect()
        MPI.COMM_WORLD.Barrier()
    every = MPI.COMM_WORLD.gather({"met": met, "walked": sorted(walked)})
    if every is not None:
        print(json.dumps(every), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:3])
