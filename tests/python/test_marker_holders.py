"""Every bound class that holds a marker, with a missing attribute, the wrong kind and an empty
marker: where its checks look at the marker (a condition of the electrostatics and the magnetic
and time-harmonic Maxwell models, a coil, a report) it is refused naming the object; the other
models and their parts take it, and a step that cannot use it says so in its own words, but
for a condition's or a material's marker of the wrong kind, which every model refuses. The
classes are found from the bindings themselves, so a new holder without a case here fails the
walk. The cube of meshes.py: volume attributes 1 and 2, boundary 1 to 3."""
import os
import re
import types

import pytest

import vornel
from vornel import motion
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import coil
from vornel.electromagnetics import core_loss
from vornel.electromagnetics import electrostatics as es
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timedomainmaxwell as td
from vornel.electromagnetics import timeharmonicmagnetic as thmag
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.electromagnetics.module import implicit_geometry, lamination, optimization, special, superconductor
from vornel.models import passive_scalar as ps

from meshes import write_cube
from test_console_output import same_on_every_process

ALL = [1, 2] @ vornel.Vol
VOL, BND, EITHER = "volume", "boundary", "either"


def scalar(value):
    return vornel.CffConstantScalar(value)


def steady():
    vornel.SteadyRunner(1)


def unsteady():
    vornel.UnsteadyRunner(1e-10, 1e-10, 1)


def running(*models, runner=steady, then=None):
    def go(sim):
        for model in models:
            sim.get_model_manager().add_model(model)
        runner()
        sim.run()
        if then is not None:
            then()
    return go


def with_parts(model, materials=(), conditions=()):
    for material in materials:
        model.add_material(material)
    for condition in conditions:
        model.add_condition(condition)
    return model


def thermal_run(material=None, condition=None, domain=ALL):
    model = with_parts(thermal.SolidTemperatureModel(domain),
                       [material or thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850)],
                       [thermal.TemperatureCondition("wall", 2 @ vornel.Bnd, 300)] + ([condition] if condition else []))
    return running(model)


def thermal_report(make):
    def go(sim):
        thermal_run()(sim)
        make().evaluate()
    return go


def es_run(material=None, condition=None, domain=ALL):
    model = with_parts(es.ElectrostaticsModel(domain), [material or es.ElectrostaticMaterial("air", ALL, 1.0)],
                       [es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0)] + ([condition] if condition else []))
    return running(model)


def tdm_model(material=None, condition=None, domain=ALL):
    return with_parts(tdm.TimeDomainMagneticModel(domain),
                      [material or tdm.TimeDomainMagneticGeneralMaterial("iron", ALL, 1.0, 0.0)],
                      [tdm.TangentialMagneticFluxBoundaryCondition("walls", [1, 2, 3] @ vornel.Bnd)] +
                      ([condition] if condition else []))


def thmag_model(material=None, condition=None, domain=ALL):
    return with_parts(thmag.TimeHarmonicMagneticModel(50.0, domain),
                      [material or thmag.TimeHarmonicMagneticGeneralMaterial("iron", ALL, 1.0, 0.0)],
                      [thmag.TangentialMagneticFluxBoundaryCondition("walls", 3 @ vornel.Bnd)] +
                      ([condition] if condition else []))


def tdmax_model(material=None, condition=None, domain=ALL):
    return with_parts(td.TimeDomainMaxwellModel(domain), [material or td.TimeDomainMaxwellGeneralMaterial("air", ALL)],
                      [condition] if condition else [])


def thmax_model(material=None, condition=None, domain=ALL):
    return with_parts(thmax.TimeHarmonicMaxwellModel(1e9, domain),
                      [material or thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", ALL)],
                      [condition] if condition else [])


def ps_model(material=None, condition=None, domain=ALL):
    return with_parts(ps.PassiveScalarModel(domain), [material or ps.PassiveScalarMaterial.Constant("fluid", ALL, 1.0)],
                      [condition] if condition else [])


def structural_model(material=None, condition=None, domain=ALL):
    return with_parts(st.StructuralModel(domain), [material or st.LinearElasticMaterial("steel", ALL, 200.0, 0.3)],
                      [st.FixedDisplacementBoundaryCondition("clamp", 2 @ vornel.Bnd)] + ([condition] if condition else []))


def coil_run(spec):
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(spec)
    return running(tdm_model(), coils)


def winding(marker=1 @ vornel.Vol, terminals=None, reverse=None):
    topology = coil.CoilTopologyOpen(*(terminals or (1 @ vornel.Bnd, 2 @ vornel.Bnd)))
    args = ["held", marker, topology, coil.CoilTypeSolid(), coil.CoilExcitationCurrent(1.0)]
    return coil.CoilSpecification(*args, *([reverse] if reverse is not None else []))


def motion_run(held=None, strategy=None):
    model = vornel.RigidBodyMotionModel(strategy)
    model.add_motion(held or motion.RotatingMotion("spin", 1 @ vornel.Vol, (0, 0, 0), (0, 0, 1), 1.0))
    return running(model, runner=lambda: vornel.UnsteadyRunner(0.1, 0.1, 1))


def core_losses(*materials):
    model = core_loss.CoreLossModel()
    model.add_materials(list(materials))
    return model


def lamination_material(cls, marker):
    return cls("held", marker, scalar(1.2566e-3), scalar(2e6), vornel.CffConstantVector(0.0, 0.0, 1.0), scalar(0.95),
               scalar(0.35e-3))


def design_surface(marker):
    return optimization.DesignSurface(marker, optimization.BSplineSurface(4, 4, 1, 1))


MESH = {}


def merged(marker):
    # Three layers, so that the cube joined at z = 0 and z = 1 is still a mesh.
    def go(sim):
        path = write_cube(os.path.join(os.path.dirname(MESH["path"]), "three-layers.mesh"), n=3)
        sim.get_domain().load_mesh(path, merging=[vornel.MergedInterfaceCondition("held", marker, 2 @ vornel.Bnd)])
    return go


# class -> (the kind its marker needs, whether an empty marker means "none", owner in the message,
# the set-up that uses the marker given to it)
HOLDERS = {
    # reports and sensors, checked when evaluated
    vornel.VolumeIntegralReport: (VOL, False, "Report 'held'",
                                  lambda m: thermal_report(lambda: vornel.VolumeIntegralReport("held", m, "Temperature"))),
    vornel.VolumeAverageReport: (VOL, False, "Report 'held'",
                                 lambda m: thermal_report(lambda: vornel.VolumeAverageReport("held", m, "Temperature"))),
    vornel.SurfaceIntegralReport: (BND, False, "Report 'held'",
                                   lambda m: thermal_report(lambda: vornel.SurfaceIntegralReport("held", m, "Temperature"))),
    vornel.SurfaceAverageReport: (BND, False, "Report 'held'",
                                  lambda m: thermal_report(lambda: vornel.SurfaceAverageReport("held", m, "Temperature"))),
    vornel.MinMaxReport: (EITHER, False, "Report 'held'",
                          lambda m: thermal_report(lambda: vornel.MinMaxReport("held", m, "Temperature"))),
    tdm.MagneticForceReport: (VOL, True, "Report 'held'",
                              lambda m: running(tdm_model(), then=lambda: tdm.MagneticForceReport("held", m).evaluate())),
    tdm.MagneticTorqueReport: (VOL, True, "Report 'held'",
                               lambda m: running(tdm_model(), then=lambda: tdm.MagneticTorqueReport("held", m).evaluate())),
    td.FarFieldRadiationSensor: (BND, False, "Sensor 'held'", lambda m: running(
        tdmax_model(), runner=unsteady, then=lambda: td.FarFieldRadiationSensor(
            "held", m, 1e9, 2e9, 1e9, 0.0, 90.0, 90.0, 0.0, 90.0, 90.0).evaluate(0.0))),
    optimization.UniformFieldObjective: (EITHER, False, "Objective 'held'", lambda m: running(
        tdm_model(), then=lambda: optimization.UniformFieldObjective("held", m, 1.0).evaluate())),
    # thermal
    thermal.SolidTemperatureModel: (VOL, False, "Model 'Temperature'", lambda m: thermal_run(domain=m)),
    thermal.SolidTemperatureMaterial: (VOL, False, "Material 'held'",
                                       lambda m: thermal_run(thermal.SolidTemperatureMaterial("held", m, 45, 470, 7850))),
    thermal.TemperatureCondition: (EITHER, False, "Condition 'held'",
                                   lambda m: thermal_run(condition=thermal.TemperatureCondition("held", m, 300))),
    # Insulated, or free of walls: such a condition does nothing where it lies, so either kind is taken.
    thermal.AdiabaticBoundaryCondition: (EITHER, False, "Condition 'held'",
                                         lambda m: thermal_run(condition=thermal.AdiabaticBoundaryCondition("held", m))),
    thermal.HeatFluxBoundaryCondition: (BND, False, "Condition 'held'",
                                        lambda m: thermal_run(condition=thermal.HeatFluxBoundaryCondition("held", m, 1.0))),
    thermal.ConvectionBoundaryCondition: (BND, False, "Condition 'held'", lambda m: thermal_run(
        condition=thermal.ConvectionBoundaryCondition("held", m, 5.0, 300.0))),
    thermal.RadiationBoundaryCondition: (BND, False, "Condition 'held'", lambda m: thermal_run(
        condition=thermal.RadiationBoundaryCondition("held", m, 0.5, 300.0))),
    thermal.VolumetricHeatSourceCondition: (VOL, False, "Condition 'held'", lambda m: thermal_run(
        condition=thermal.VolumetricHeatSourceCondition("held", m, 1.0))),
    thermal.MushyZoneCondition: (VOL, False, "Condition 'held'", lambda m: thermal_run(
        condition=thermal.MushyZoneCondition("held", m, 1e5, 900.0, 1000.0))),
    thermal.MatchingInterfaceCondition: (BND, False, "Condition 'held'", lambda m: thermal_run(
        condition=thermal.MatchingInterfaceCondition("held", m, 1 @ vornel.Bnd))),
    # structural
    st.StructuralModel: (VOL, False, "Model '", lambda m: running(structural_model(domain=m))),
    st.LinearElasticMaterial: (VOL, False, "Material 'held'",
                               lambda m: running(structural_model(st.LinearElasticMaterial("held", m, 200.0, 0.3)))),
    st.FixedDisplacementBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        structural_model(condition=st.FixedDisplacementBoundaryCondition("held", m)))),
    st.TractionBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        structural_model(condition=st.TractionBoundaryCondition("held", m, (0, 0, 1))))),
    # passive scalar
    ps.PassiveScalarModel: (VOL, False, "Model '", lambda m: running(ps_model(domain=m))),
    ps.PassiveScalarMaterial: (VOL, False, "Material 'held'",
                               lambda m: running(ps_model(ps.PassiveScalarMaterial.Constant("held", m, 1.0)))),
    ps.PassiveScalarAdvectionCondition: (VOL, False, "Condition 'held'", lambda m: running(
        ps_model(condition=ps.PassiveScalarAdvectionCondition.Constant("held", m, 1.0, 0.0, 0.0)))),
    ps.PassiveScalarSourceCondition: (VOL, False, "Condition 'held'", lambda m: running(
        ps_model(condition=ps.PassiveScalarSourceCondition.Constant("held", m, 1.0)))),
    ps.PassiveScalarValueCondition: (BND, False, "Condition 'held'", lambda m: running(
        ps_model(condition=ps.PassiveScalarValueCondition.Constant("held", m, 1.0)))),
    # wall distance
    wd.WallDistanceModel: (VOL, False, "Model '", lambda m: running(
        with_parts(wd.WallDistanceModel(m), conditions=[wd.WallCondition("floor", 1 @ vornel.Bnd)]))),
    wd.WallCondition: (BND, False, "Condition 'held'", lambda m: running(
        with_parts(wd.WallDistanceModel(), conditions=[wd.WallCondition("floor", 1 @ vornel.Bnd), wd.WallCondition("held", m)]))),
    wd.NoWallCondition: (EITHER, False, "Condition 'held'", lambda m: running(
        with_parts(wd.WallDistanceModel(), conditions=[wd.WallCondition("floor", 1 @ vornel.Bnd), wd.NoWallCondition("held", m)]))),
    # electrostatics
    es.ElectrostaticsModel: (VOL, False, "Model '", lambda m: es_run(domain=m)),
    es.ElectrostaticMaterial: (VOL, False, "Material 'held'", lambda m: es_run(es.ElectrostaticMaterial("held", m, 1.0))),
    es.ElectricPotentialCondition: (EITHER, False, "Condition 'held'",
                                    lambda m: es_run(condition=es.ElectricPotentialCondition("held", m, 1.0))),
    es.ChargeDensityCondition: (EITHER, False, "Condition 'held'",
                                lambda m: es_run(condition=es.ChargeDensityCondition("held", m, 1.0))),
    es.ElectricDisplacementFieldBoundaryCondition: (BND, False, "Condition 'held'", lambda m: es_run(
        condition=es.ElectricDisplacementFieldBoundaryCondition("held", m, vornel.CffConstantVector(0, 0, 1)))),
    es.FloatingPotentialCondition: (VOL, False, "Condition 'held'",
                                    lambda m: es_run(condition=es.FloatingPotentialCondition("held", m))),
    es.PotentialJumpCondition: (BND, False, "Condition 'held'",
                                lambda m: es_run(condition=es.PotentialJumpCondition("held", m, 1 @ vornel.Bnd, 1.0))),
    # time-domain magnetics and its modules
    tdm.TimeDomainMagneticModel: (VOL, False, "Model '", lambda m: running(tdm_model(domain=m))),
    tdm.TimeDomainMagneticGeneralMaterial: (VOL, False, "Material 'held'", lambda m: running(
        tdm_model(tdm.TimeDomainMagneticGeneralMaterial("held", m, 1.0, 0.0)))),
    tdm.TangentialMagneticFluxBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdm_model(condition=tdm.TangentialMagneticFluxBoundaryCondition("held", m)))),
    tdm.TangentialMagneticFieldBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdm_model(condition=tdm.TangentialMagneticFieldBoundaryCondition("held", m, (0, 0, 1))))),
    tdm.NormalMagneticFieldBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdm_model(condition=tdm.NormalMagneticFieldBoundaryCondition("held", m)))),
    tdm.MatchingInterfaceCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdm_model(condition=tdm.MatchingInterfaceCondition("held", m, 1 @ vornel.Bnd)))),
    special.VirtualAirGapCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdm_model(condition=special.VirtualAirGapCondition.Constant("held", m, 1e-3)))),
    lamination.TimeDomainMagneticLaminationMaterial: (VOL, False, "Material 'held'", lambda m: running(
        tdm_model(lamination_material(lamination.TimeDomainMagneticLaminationMaterial, m)))),
    implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial: (VOL, False, "Material 'held'", lambda m: running(
        tdm_model(implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial("held", m, scalar(1.0))))),
    superconductor.SuperconductorMagneticMaterial: (VOL, False, "Material 'held'", lambda m: running(
        tdm_model(superconductor.SuperconductorMagneticMaterial("held", m, 1e-4, 1e8, 25)))),
    coil.CoilSpecification: (VOL, False, "Coil 'held'", lambda m: coil_run(winding(m))),
    coil.CoilTopologyOpen: (BND, False, "terminal of coil 'held'", lambda m: coil_run(winding(terminals=(m, 2 @ vornel.Bnd)))),
    # time-harmonic magnetics
    thmag.TimeHarmonicMagneticModel: (VOL, False, "Model '", lambda m: running(thmag_model(domain=m))),
    thmag.TimeHarmonicMagneticGeneralMaterial: (VOL, False, "Material 'held'", lambda m: running(
        thmag_model(thmag.TimeHarmonicMagneticGeneralMaterial("held", m, 1.0, 0.0)))),
    lamination.TimeHarmonicMagneticLaminationMaterial: (VOL, False, "Material 'held'", lambda m: running(
        thmag_model(lamination_material(lamination.TimeHarmonicMagneticLaminationMaterial, m)))),
    thmag.TangentialMagneticFluxBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmag_model(condition=thmag.TangentialMagneticFluxBoundaryCondition("held", m)))),
    thmag.TangentialMagneticFieldBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmag_model(condition=thmag.TangentialMagneticFieldBoundaryCondition("held", m, (0, 0, 1), (0, 0, 0))))),
    thmag.NormalMagneticFieldBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmag_model(condition=thmag.NormalMagneticFieldBoundaryCondition("held", m)))),
    thmag.SurfaceImpedanceBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmag_model(condition=thmag.SurfaceImpedanceBoundaryCondition("held", m, 1.0, 1e6)))),
    core_loss.SteinmetzModelMaterial: (VOL, False, "Material 'held'", lambda m: running(
        thmag_model(), core_losses(core_loss.SteinmetzModelMaterial("held", m, 1, 1, 2, 1)))),
    # time-domain Maxwell
    td.TimeDomainMaxwellModel: (VOL, False, "Model '", lambda m: running(tdmax_model(domain=m), runner=unsteady)),
    td.TimeDomainMaxwellGeneralMaterial: (VOL, False, "Material 'held'", lambda m: running(
        tdmax_model(td.TimeDomainMaxwellGeneralMaterial("held", m)), runner=unsteady)),
    td.TimeDomainMaxwellPmlMaterial: (VOL, False, "Material 'held'", lambda m: running(
        tdmax_model(td.TimeDomainMaxwellPmlMaterial("held", m)), runner=unsteady)),
    td.PerfectElectricConductorCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdmax_model(condition=td.PerfectElectricConductorCondition("held", m)), runner=unsteady)),
    td.PerfectMagneticConductorCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdmax_model(condition=td.PerfectMagneticConductorCondition("held", m)), runner=unsteady)),
    td.WaveguidePortCondition: (BND, False, "Condition 'held'", lambda m: running(
        tdmax_model(condition=td.WaveguidePortCondition("held", m)), runner=unsteady)),
    # time-harmonic Maxwell
    thmax.TimeHarmonicMaxwellModel: (VOL, False, "Model '", lambda m: running(thmax_model(domain=m))),
    thmax.TimeHarmonicMaxwellGeneralMaterial: (VOL, False, "Material 'held'", lambda m: running(
        thmax_model(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("held", m)))),
    thmax.PerfectElectricConductorCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.PerfectElectricConductorCondition("held", m)))),
    thmax.PerfectMagneticConductorCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.PerfectMagneticConductorCondition("held", m)))),
    thmax.AbsorbingBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.AbsorbingBoundaryCondition("held", m)))),
    thmax.RadiationBoundaryCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.RadiationBoundaryCondition("held", m, (0, 0, 1), (1, 0, 0), (0, 0, 0))))),
    thmax.SurfaceImpedanceCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.SurfaceImpedanceCondition.Constant("held", m, 1.0, 1.0, 1e6)))),
    thmax.LumpedPortCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.LumpedPortCondition("held", m, 50.0, (1, 0, 0))))),
    thmax.WaveguideInputPortCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.WaveguideInputPortCondition("held", m, 0)))),
    thmax.WaveguideOutputPortCondition: (BND, False, "Condition 'held'", lambda m: running(
        thmax_model(condition=thmax.WaveguideOutputPortCondition("held", m)))),
    # motion
    motion.RotatingMotion: (VOL, False, "Motion 'held'",
                            lambda m: motion_run(motion.RotatingMotion("held", m, (0, 0, 0), (0, 0, 1), 1.0))),
    motion.OscillatingMotion: (VOL, False, "Motion 'held'",
                               lambda m: motion_run(motion.OscillatingMotion("held", m, (1, 0, 0), 1e-3, 1.0))),
    motion.DynamicMotion: (VOL, False, "Motion 'held'",
                           lambda m: motion_run(motion.DynamicMotion("held", m, (1, 0, 0), 1.0, "force"))),
    motion.MeshMotionMorphing: (VOL, False, "morphing region", lambda m: motion_run(strategy=motion.MeshMotionMorphing(m))),
    motion.MeshMotionPartialRemeshing: (VOL, False, "remeshed region",
                                        lambda m: motion_run(strategy=motion.MeshMotionPartialRemeshing(m))),
    # An empty side passes here and is refused by the build with its count (the strategy's own test).
    motion.MeshMotionClockedSlidingInterface: (BND, True, "rotating boundary", lambda m: motion_run(
        strategy=motion.MeshMotionClockedSlidingInterface(m, 1 @ vornel.Bnd, 8))),
    # the mesh itself
    vornel.MergedInterfaceCondition: (BND, False, "MergedInterfaceCondition 'held'", merged),
    optimization.DesignSurface: (BND, False, "DesignSurface", lambda m: lambda sim: design_surface(m)),
}

# Methods that give an object a marker after it is made.
SETTERS = {
    (thmag.TimeHarmonicMagneticRefinement, "set_refinement_marker"): (VOL, False, "refinement region", None),
}


def bound_classes():
    modules, seen = [vornel], {"vornel"}
    for module in modules:
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith("vornel") and value.__name__ not in seen:
                seen.add(value.__name__)
                modules.append(value)
    return {value for module in modules for value in vars(module).values() if isinstance(value, type)}


def takes_a_marker(function):
    signature = (getattr(function, "__doc__", None) or "").split("\n")
    return any(re.search(r"\b\w+: vornel\.Marker\b", line) for line in signature if "->" in line)


@same_on_every_process
def test_every_holder_of_a_marker_has_a_case():
    """A class whose constructor, factory or setter takes a marker is a holder; each needs a case."""
    holders, setters = set(), set()
    for cls in bound_classes():
        if cls.__name__ in ("Marker", "VolMarker", "BndMarker") or cls.__module__ == "vornel" and "Everywhere" in cls.__name__:
            continue
        for name, member in vars(cls).items():
            if not takes_a_marker(member):
                continue
            if name in ("__init__", "__new__") or not name.startswith("set_") and isinstance(member, staticmethod) \
                    or name[:1].isupper():
                holders.add(cls)
            elif name.startswith("set_"):
                setters.add((cls, name))
    assert holders - set(HOLDERS) == set(), "marker holders without a case"
    assert setters - set(SETTERS) == set(), "marker setters without a case"


def kinds(need):
    return {VOL: (vornel.Vol, vornel.Bnd), BND: (vornel.Bnd, vornel.Vol), EITHER: (vornel.Bnd, None)}[need]


# The general reports take a marker that selects nothing as an empty selection: an integral of
# 0 and, for an average or an extremum, no value (their own test is the reports').
SELECTING = (vornel.VolumeIntegralReport, vornel.VolumeAverageReport, vornel.SurfaceIntegralReport,
             vornel.SurfaceAverageReport, vornel.MinMaxReport)
# Strategies that read their markers only as they apply them: the morphing region takes any
# marker, one that selects no cell changing nothing, and the remeshed region refuses any count
# of attributes but one as it applies (the strategy's own test).
READ_AS_APPLIED = (motion.MeshMotionMorphing, motion.MeshMotionPartialRemeshing)
# The objective integrates over whatever its target selects: selecting nothing is an empty
# measure, an error-status value rather than an exception (its own test is the adjoint's).
EMPTY_MEASURE = (optimization.UniformFieldObjective,)
# The far-field sensor walks the faces its marker selects when it builds its surface, and
# refuses the surface in its own words: beside an absent number the present faces are kept.
SURFACE_WORDS = {td.FarFieldRadiationSensor: {
    "missing": r'^HuygensSurface "held": the marked surface is not closed - ',
    "kind": r"^MeshIteratorBoundaryFace: Marker must be defined on boundary elements\.$",
    "empty": r'^HuygensSurface "held": the marker selects no surface faces\.$'}}
# Held by models whose validation does not look at the marker: the domain and the materials of
# every model but against each other, the conditions of the thermal, structural, passive-scalar,
# wall-distance and time-domain Maxwell models, and the motions.
UNCHECKED = (
    thermal.SolidTemperatureModel, thermal.SolidTemperatureMaterial, thermal.TemperatureCondition,
    thermal.AdiabaticBoundaryCondition, thermal.HeatFluxBoundaryCondition, thermal.ConvectionBoundaryCondition,
    thermal.RadiationBoundaryCondition, thermal.VolumetricHeatSourceCondition, thermal.MushyZoneCondition,
    thermal.MatchingInterfaceCondition,
    st.StructuralModel, st.LinearElasticMaterial, st.FixedDisplacementBoundaryCondition, st.TractionBoundaryCondition,
    ps.PassiveScalarModel, ps.PassiveScalarMaterial, ps.PassiveScalarAdvectionCondition, ps.PassiveScalarSourceCondition,
    ps.PassiveScalarValueCondition,
    wd.WallDistanceModel, wd.WallCondition, wd.NoWallCondition,
    es.ElectrostaticsModel, es.ElectrostaticMaterial,
    tdm.TimeDomainMagneticModel, tdm.TimeDomainMagneticGeneralMaterial,
    lamination.TimeDomainMagneticLaminationMaterial, implicit_geometry.TimeDomainMagneticImplicitGeometryMaterial,
    superconductor.SuperconductorMagneticMaterial,
    thmag.TimeHarmonicMagneticModel, thmag.TimeHarmonicMagneticGeneralMaterial,
    lamination.TimeHarmonicMagneticLaminationMaterial, core_loss.SteinmetzModelMaterial,
    thmax.TimeHarmonicMaxwellModel, thmax.TimeHarmonicMaxwellGeneralMaterial,
    td.TimeDomainMaxwellModel, td.TimeDomainMaxwellGeneralMaterial, td.TimeDomainMaxwellPmlMaterial,
    td.PerfectElectricConductorCondition, td.PerfectMagneticConductorCondition, td.WaveguidePortCondition,
    motion.RotatingMotion, motion.OscillatingMotion, motion.DynamicMotion, motion.MeshMotionClockedSlidingInterface,
)
MARKER_REFUSALS = (r"that the mesh does not have|empty marker|is given a \w+ marker|matches no mesh entities|"
                   r"not supported by the condition")
CASES = [pytest.param(cls, case, id=f"{cls.__name__}-{case}",
                      marks=[pytest.mark.library_words] if cls is vornel.MergedInterfaceCondition else [])
         for cls in HOLDERS for case in ("missing", "kind", "empty")
         if (cls not in SELECTING or case == "kind") and cls not in READ_AS_APPLIED + EMPTY_MEASURE]


@pytest.mark.parametrize("cls, case", CASES)
def test_a_marker_that_selects_nothing_is_refused_where_its_checks_look(simulation, cube_mesh, cls, case):
    MESH["path"] = cube_mesh
    need, optional, owner, make = HOLDERS[cls]
    right, wrong = kinds(need)
    if case == "kind" and wrong is None or case == "empty" and optional:
        pytest.skip("every kind is admitted" if case == "kind" else "an empty marker means none")
    # A condition takes numbers the mesh lacks beside present ones: its marker is refused only
    # when it selects nothing at all.
    beside = need != EITHER and not owner.startswith("Condition '")
    marker = {"missing": lambda: [1, 99] @ right if beside else 99 @ right,
              "kind": lambda: 1 @ wrong, "empty": lambda: right([])}[case]()
    if cls is vornel.MergedInterfaceCondition:
        # The mesh is made periodic from the faces the sides select, an absent attribute
        # selecting none; what selects nothing fails in the periodicity mapping's words.
        if case == "missing":
            make(marker)(simulation)
            return
        with pytest.raises(RuntimeError) as raised:
            make(marker)(simulation)
        expected = {"kind": "bdr_attrs0 must be boundary marker",
                    "empty": "compute_translation_from_bdr_attrs: empty attribute list"}[case]
        assert expected in str(raised.value), str(raised.value)
        return
    # Every model refuses a condition's or a material's marker of a kind it does not take,
    # which would otherwise act on the attributes of that number of the other kind.
    # The transient wave model's operator cannot take a domain of faces, so it refuses one.
    checked_domain = cls is td.TimeDomainMaxwellModel and case == "kind"
    refused_kind = case == "kind" and (checked_domain or owner.startswith(("Condition '", "Material '")))
    if cls in UNCHECKED and not refused_kind:
        try:
            make(marker)(simulation)
        except (RuntimeError, ValueError) as error:
            assert not re.search(MARKER_REFUSALS, str(error)), str(error)
        return
    with pytest.raises((RuntimeError, ValueError)) as raised:
        make(marker)(simulation)
    text = str(raised.value)
    if cls in SELECTING:
        assert re.fullmatch(r'(Volume|Surface) report on coefficient "Temperature" requires a (volume|surface) marker\.',
                            text), text
        return
    if owner.startswith("Condition '"):
        # A condition's marker is refused in the fixed words every condition uses; a marker that
        # selects nothing at all names its attribute sets (none here), not the mesh.
        expected = {"missing": r"Condition 'held' marker \(\) matches no mesh entities\.$",
                    "kind": r"The marker is not supported by the condition held$",
                    "empty": r"Condition 'held' marker \(\) matches no mesh entities\.$"}[case]
        assert re.search(expected, text, re.MULTILINE), text
        return
    if cls in SURFACE_WORDS:
        assert re.search(SURFACE_WORDS[cls][case], text), text
        return
    if cls is coil.CoilTopologyOpen and case == "empty":
        # A terminal that selects no face gets one error, the coil's own.
        assert re.search(r"open coil 'held' In terminal \(\) references no boundary faces\.", text), text
        assert "empty marker" not in text, text
        return
    if cls is core_loss.SteinmetzModelMaterial and case == "kind":
        # The core-loss model unites its materials' markers, and a face marker fails there.
        assert re.fullmatch(r"Markers must be defined on the same Where\. Marker A is defined on \w+ and Marker B "
                            r"is defined on \w+\.", text), text
        return
    assert owner in text, text
    expected = {"missing": r"99 that the mesh does not have|\(99\) matches no mesh entities",
                "kind": r"marker; it lies on \w+ attributes, so give it a \w+ marker \(@ vornel\.",
                "empty": r"empty marker"}[case]
    assert re.search(expected, text), text
    if case != "kind":
        kind = "volume" if right is vornel.Vol else "boundary"
        assert re.search(f"The mesh has {kind} attributes (1, 2|1 to 3)", text), text


@pytest.mark.parametrize("cls", [thermal.AdiabaticBoundaryCondition, wd.NoWallCondition])
def test_a_condition_that_does_nothing_where_it_lies_takes_a_volume_marker(simulation, cube_mesh, cls):
    MESH["path"] = cube_mesh
    HOLDERS[cls][3](1 @ vornel.Vol)(simulation)


def test_a_marker_refused_on_one_process_is_refused_on_every_process(simulation):
    """A script that reads its markers per process must not leave the others in a collective call."""
    from mpi4py import MPI
    if MPI.COMM_WORLD.size < 2:
        pytest.skip("needs a second process")
    rank = MPI.COMM_WORLD.rank
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850))
    model.add_condition(thermal.TemperatureCondition("wall", (99 if rank == 1 else 1) @ vornel.Bnd, 300))
    simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    # The markers differ, which the run finds before it resolves either.
    with pytest.raises(RuntimeError, match="^The set-up differs between processes at "
                                           "\"ModelManager/Models/0/Conditions/0/Marker/Attributes/0\" \\(1 on the "
                                           "main process, 99 on process 1\\)"):
        simulation.run()


@pytest.mark.parametrize("marker", [vornel.Vol([]), [1, 99] @ vornel.Vol, 99 @ vornel.Vol, 1 @ vornel.Bnd],
                         ids=["empty", "missing", "unmatched", "boundary"])
def test_the_morphing_region_takes_any_marker(simulation, cube_mesh, marker):
    if simulation.get_machine().number_of_processes() > 1:
        pytest.skip("the morphing strategy runs on one process")
    MESH["path"] = cube_mesh
    motion_run(strategy=motion.MeshMotionMorphing(marker))(simulation)
