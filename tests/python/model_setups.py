"""One small runnable set-up of every field model on the cube of meshes.py, for the tests
that walk every model: volume attributes 1 and 2, boundary attributes 1 (z = 0), 2 (z = 1)
and 3 (the other faces), and 4 on the interface z = 1/2 when the mesh has it."""
import inspect
import os
import re
import types

import vornel
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as td
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.models import passive_scalar as ps

from meshes import write_cube

ALL = [1, 2] @ vornel.Vol


def bound_classes():
    """Every class the module binds, found by walking its submodules, in the order of their
    qualified names."""
    found, seen = set(), set()

    def walk(module):
        for name in dir(module):
            member = getattr(module, name)
            if isinstance(member, types.ModuleType) and member.__name__.startswith("vornel") and member not in seen:
                seen.add(member)
                walk(member)
            elif inspect.isclass(member) and getattr(member, "__module__", "").startswith("vornel"):
                found.add(member)

    walk(vornel)
    return sorted(found, key=lambda cls: f"{cls.__module__}.{cls.__qualname__}")


def write_cube_with_interface(path, n=2):
    """The cube of `write_cube` with boundary elements of attribute 4 on the interior faces at
    z = 1/2 (n even)."""
    # Built from a cube of this process's own: another process may have put its finished
    # file at `path` already, whose faces would be added twice.
    plain = f"{path}.plain.{os.getpid()}"
    write_cube(plain, n)
    p = n + 1

    def vertex(i, j, k):
        return i + p * (j + p * k)

    k = n // 2
    faces = [f"4 3 {vertex(a, b, k)} {vertex(a + 1, b, k)} {vertex(a + 1, b + 1, k)} {vertex(a, b + 1, k)}"
             for b in range(n) for a in range(n)]
    with open(plain) as f:
        text = f.read()
    os.remove(plain)
    found = re.search(r"\nboundary\n(\d+)\n", text)
    text = (text[:found.start()] + f"\nboundary\n{int(found.group(1)) + len(faces)}\n" + "\n".join(faces) + "\n"
            + text[found.end():])
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, path)
    return str(path)


def steady():
    vornel.SteadyRunner(1)


def unsteady():
    vornel.UnsteadyRunner(0.1, 0.1, 1)


def thermal_model():
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850))
    model.add_conditions([thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300),
                          thermal.VolumetricHeatSourceCondition("heat", ALL, 1e4)])
    return [model], steady


def structural_model():
    model = st.StructuralModel()
    model.add_material(st.LinearElasticMaterial("steel", ALL, 200.0, 0.3))
    model.add_conditions([st.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd),
                          st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, (0, 0, 1))])
    return [model], steady


def passive_scalar_model():
    model = ps.PassiveScalarModel()
    model.add_material(ps.PassiveScalarMaterial("fluid", ALL, ps.DiffusivityPropertyMethodConstant(1.0)))
    return [model], unsteady


def electrostatics_model():
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("dielectric", ALL, 4))
    model.add_conditions([es.ElectricPotentialCondition("ground", 1 @ vornel.Bnd, 0.0),
                          es.ElectricPotentialCondition("plate", 2 @ vornel.Bnd, 1.0)])
    return [model], steady


def td_magnetic_model():
    model = tdm.TimeDomainMagneticModel()
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", ALL, 1.0, 0.0))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    return [model], steady


def th_magnetic_model():
    model = thmag.TimeHarmonicMagneticModel(50.0)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", ALL, 1.0, 1.0e6))
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    return [model], steady


def td_maxwell_model():
    model = td.TimeDomainMaxwellModel()
    model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", ALL))
    model.add_condition(td.PerfectElectricConductorCondition("walls", [1, 2, 3] @ vornel.Bnd))
    return [model], lambda: vornel.UnsteadyRunner(1e-12, 1e-12, 1)


def th_maxwell_model():
    model = thmax.TimeHarmonicMaxwellModel(1.0e9)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ALL))
    model.add_conditions([thmax.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd),
                          thmax.LumpedPortCondition("port", 1 @ vornel.Bnd, 50.0, (1, 0, 0)),
                          thmax.AbsorbingBoundaryCondition("open", 2 @ vornel.Bnd)])
    return [model], steady


def wall_distance_model():
    model = wd.WallDistanceModel()
    model.add_condition(wd.WallCondition("floor", 1 @ vornel.Bnd))
    return [model], steady


FIELD_MODELS = {"thermal": thermal_model, "structural": structural_model, "passive_scalar": passive_scalar_model,
                "electrostatics": electrostatics_model, "td_magnetic": td_magnetic_model,
                "th_magnetic": th_magnetic_model, "td_maxwell": td_maxwell_model, "th_maxwell": th_maxwell_model,
                "wall_distance": wall_distance_model}


def run(sim, make):
    models, runner = make()
    for model in models:
        sim.get_model_manager().add_model(model)
    runner()
    sim.run()
    return models
