import gc
import os
import re

import numpy
import pytest

import vornel

from model_setups import FIELD_MODELS, bound_classes
from test_console_output import same_on_every_process

INITIALIZE_FIRST = "FieldExporter: Initialize Simulation before saving fields."


def _cells(simulation):
    return simulation.get_domain().get_mesh().get_total_number_cells()


def _extreme(simulation, name, mode):
    report = vornel.MinMaxReport(f"{name} {mode}", cff_name=name, mode=mode)
    return report.evaluate()


def test_manager_hands_back_the_very_model(simulation):
    models = simulation.get_model_manager()
    partition, refinement = vornel.PartitionModel(), vornel.RefinementModel()
    models.add_model(partition)
    models.add_model(refinement)
    models.add_model(refinement)
    assert sorted(models.list_models()) == ["vornel.Models.PartitionModel", "vornel.Models.RefinementModel"]
    assert models.get_model("vornel.Models.RefinementModel") is refinement
    assert models.get_model("vornel.Models.PartitionModel") is partition
    assert refinement.get_name() == "vornel.Models.RefinementModel"
    assert refinement.get_model_name() == "vornel.Models.RefinementModel"
    assert not refinement.is_initialized()
    # Models that are added but not yet initialised refuse an early save.
    with pytest.raises(RuntimeError, match="^" + INITIALIZE_FIRST + "$"):
        simulation.get_field_exporter().save()
    vornel.SteadyRunner(1)
    simulation.initialize()
    assert refinement.is_initialized() and partition.is_initialized()
    assert set(models.get_residuals()) <= set(models.list_models())
    names = {p.name for p in simulation.get_coefficient_manager().list_functions()}
    assert {"Refinement Level", "Partition Index"} <= names


def test_a_model_dropped_in_python_lives_on_in_its_manager(simulation):
    class Kept(vornel.RefinementModel):
        pass

    models = simulation.get_model_manager()
    refinement = Kept()
    refinement.note = "held by the manager"
    models.add_model(refinement)
    del refinement
    gc.collect()
    # The very Python object comes back: a wrapper made afresh would be a plain RefinementModel.
    back = models.get_model("vornel.Models.RefinementModel")
    assert type(back) is Kept and back.note == "held by the manager"
    vornel.SteadyRunner(1)
    simulation.initialize()
    assert back.is_initialized()
    back.uniform_refinement()


def _with_models(simulation, *models):
    for model in models:
        simulation.get_model_manager().add_model(model)
    vornel.SteadyRunner(1)
    simulation.initialize()


def _nonconforming(simulation, cube_mesh):
    simulation.get_domain().load_mesh(cube_mesh, nonconforming=vornel.NonConformingOption(True))


def test_uniform_refinement_of_a_conforming_mesh(simulation):
    refinement = vornel.RefinementModel()
    _with_models(simulation, refinement)
    assert _cells(simulation) == 8
    refinement.uniform_refinement()
    assert _cells(simulation) == 64
    assert _extreme(simulation, "Cell Volume", vornel.MinMaxReport.Mode.Maximum) == pytest.approx(1 / 64)
    assert _extreme(simulation, "Refinement Level", vornel.MinMaxReport.Mode.Minimum) == -1.0


def test_local_refinement_of_a_nonconforming_mesh(simulation, cube_mesh):
    _nonconforming(simulation, cube_mesh)
    refinement = vornel.RefinementModel()
    _with_models(simulation, refinement)
    refinement.uniform_refinement()
    # The plane x = 0.3 crosses the 16 cells of the second layer between their face at x = 0.25 and
    # their first Gauss points of order 2 (x = 0.303): those points see one sign only, and the
    # points of order 4 (x = 0.278 first) see both.
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"))
    assert _cells(simulation) == 64
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"), sample_ir_order=4)
    assert _cells(simulation) == 64 - 16 + 16 * 8
    assert _extreme(simulation, "Refinement Level", vornel.MinMaxReport.Mode.Maximum) == 2.0
    # A plane along faces touches the cells on either side with one sign only: none is cut.
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.5"))
    assert _cells(simulation) == 64 - 16 + 16 * 8
    # Cells of depth 2 next to depth 1 are within the default contrast of 1: nothing to do.
    refinement.equilibrate_refinement()
    assert _cells(simulation) == 64 - 16 + 16 * 8
    # No model marks cells, so model-driven refinement changes nothing.
    refinement.refine_mesh()
    refinement.refine_mesh(0.5)
    refinement.refine_order()
    assert _cells(simulation) == 64 - 16 + 16 * 8
    with pytest.raises(TypeError):
        refinement.refine_along_interface(1.0)
    # A sampling rule of more points than the machine holds is refused as its allocation
    # would be, before the library spends hours building it.
    with pytest.raises(MemoryError, match="^RefinementModel: sample_ir_order 1000000 needs more memory than this "
                                          "machine holds.$"):
        refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"), sample_ir_order=10**6)
    assert _cells(simulation) == 64 - 16 + 16 * 8


def test_partition_model_rebalances_a_refined_mesh(simulation, cube_mesh):
    _nonconforming(simulation, cube_mesh)
    refinement, partition = vornel.RefinementModel(), vornel.PartitionModel()
    _with_models(simulation, refinement, partition)
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"))
    partition.rebalance()
    assert _cells(simulation) == 8 - 4 + 4 * 8
    processes = simulation.get_machine().number_of_processes()
    assert _extreme(simulation, "Partition Index", vornel.MinMaxReport.Mode.Maximum) == processes - 1
    assert _extreme(simulation, "Partition Index", vornel.MinMaxReport.Mode.Minimum) == 0
    simulation.get_coefficient_manager().register_user("One", vornel.CffConstantScalar(1.0))
    assert vornel.VolumeIntegralReport("v", cff_name="One").evaluate() == pytest.approx(1.0, abs=1e-12)


# A rebalance moves the cells, not the answer: the field arrives as it was, and the next solve
# on the same refined mesh gives what the solve before it gave. Edge elements carried by the
# library's transfer arrived with values of the other orientation or none, and with shared
# values the processes disagree on, from which the field's own correction solve fell short.
@pytest.mark.parametrize("kind, field", [("th_maxwell", "Electric Field-Real"), ("th_maxwell", "Electric Field-Imag"),
                                         ("thermal", "Temperature"), ("electrostatics", "Electric Potential"),
                                         ("structural", "Displacement")])
def test_a_rebalanced_refined_mesh_solves_to_the_answer_before_the_rebalance(simulation, cube_mesh, kind, field):
    _nonconforming(simulation, cube_mesh)
    models, runner = FIELD_MODELS[kind]()
    refinement, partition = vornel.RefinementModel(), vornel.PartitionModel()
    for model in (*models, refinement, partition):
        simulation.get_model_manager().add_model(model)
    runner()
    simulation.run()
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x + {Position}.y - 0.7"))

    def solved():
        runner()
        simulation.run()
        return numpy.array(vornel.VolumeAverageReport("mean", [1, 2] @ vornel.Vol, field).evaluate(), ndmin=1)

    before = solved()
    partition.rebalance()
    # The field as the rebalance left it: edge elements whose cells moved keep their values.
    moved = numpy.array(vornel.VolumeAverageReport("mean", [1, 2] @ vornel.Vol, field).evaluate(), ndmin=1)
    assert moved == pytest.approx(before, rel=0.0, abs=1e-9 * numpy.abs(before).max())
    after = solved()
    assert numpy.abs(before).max() > 0.0
    # Within the iterative solvers' tolerance; the wave model's direct solve is exact.
    assert after == pytest.approx(before, rel=0.0, abs=1e-6 * numpy.abs(before).max())


# A mesh of tetrahedra that keeps conforming refines single cells by bisection, which reads
# marks on every cell: refining everywhere must leave those marks for the next local
# refinement, before or after it, and the mesh then solves the linear potential exactly.
@pytest.mark.parametrize("steps", ["everywhere, along", "along, everywhere, along"])
@pytest.mark.parametrize("option", [vornel.NonConformingOption(False), vornel.NonConformingOption(True)],
                         ids=["conforming", "nonconforming-without-simplices"])
def test_tetrahedra_refined_everywhere_still_refine_locally(shared_dir, steps, option):
    from meshes import write_nested_boxes
    from vornel.electromagnetics import electrostatics as es
    gc.collect()
    path = write_nested_boxes(os.path.join(str(shared_dir), "tets.mesh"))
    sim = vornel.Simulation.New("tets", path, verbosity_level=vornel.Verbosity.ERROR)
    sim.get_domain().load_mesh(path, nonconforming=option)
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("all", [1, 2, 3] @ vornel.Vol))
    model.add_condition(es.ElectricPotentialCondition("outside", 1 @ vornel.Bnd,
                                                      vornel.CffExpressionScalar("{Position}.z")))
    refinement = vornel.RefinementModel()
    _with_models(sim, model, refinement)
    cells = _cells(sim)
    for step in steps.split(", "):
        if step == "everywhere":
            refinement.uniform_refinement()
        else:
            # Order 6 samples the cells finely enough to see the plane in each cell it cuts.
            refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.35"), sample_ir_order=6)
        assert _cells(sim) > cells
        cells = _cells(sim)
    vornel.SteadyRunner(1)
    sim.run()
    sim.get_coefficient_manager().register_user("One", vornel.CffConstantScalar(1.0))
    assert vornel.VolumeIntegralReport("v", cff_name="One").evaluate() == pytest.approx(1.0, abs=1e-12)
    energy = vornel.VolumeIntegralReport("W", cff_name="Electric Energy Density").evaluate()
    assert energy == pytest.approx(0.5 * 8.8541878128e-12, rel=1e-8)
    del sim, model, refinement


@pytest.mark.parametrize("operation, call", [
    ("uniform_refinement", lambda: vornel.RefinementModel().uniform_refinement()),
    ("refine_mesh", lambda: vornel.RefinementModel().refine_mesh()),
    ("equilibrate_refinement", lambda: vornel.RefinementModel().equilibrate_refinement()),
    ("refine_along_interface", lambda: vornel.RefinementModel().refine_along_interface(vornel.CffConstantScalar(1.0))),
])
def test_refinement_without_a_mesh_is_a_clear_error(operation, call):
    simulation = vornel.Simulation.New("no mesh", verbosity_level=vornel.Verbosity.ERROR)
    with pytest.raises(RuntimeError, match=f"^RefinementModel: {operation} needs a mesh, and none is loaded; "
                                           "load one first.$"):
        call()
    del simulation


def test_rebalance_without_a_mesh_is_a_clear_error():
    simulation = vornel.Simulation.New("no mesh", verbosity_level=vornel.Verbosity.ERROR)
    with pytest.raises(RuntimeError, match="^PartitionModel: rebalance needs a mesh, and none is loaded; "
                                           "load one first.$"):
        vornel.PartitionModel().rebalance()
    del simulation


def model_classes():
    """Every model class the module offers."""
    models = [cls for cls in bound_classes() if issubclass(cls, vornel.ModelTrait) and cls is not vornel.ModelTrait]
    return sorted(models, key=lambda cls: cls.__name__)


# The auxiliary models and the core-loss model are listed under their registry keys.
LISTED_BY_KEY = {"PassiveScalarModel", "WallDistanceModel", "RefinementModel", "PartitionModel", "RigidBodyMotionModel",
                 "CoreLossModel"}


@same_on_every_process
def test_every_model_is_listed_under_a_display_name_in_one_style():
    # Titles the iteration table and listings show: words with capitals, no registry keys.
    style = re.compile(r"^[A-Z][a-z]+(?:[ -][A-Z][a-z]+)*$")
    classes = model_classes()
    assert len(classes) >= 14
    for cls in classes:
        try:
            model = cls()
        except TypeError:
            model = cls(50.0)  # the time-harmonic models need their frequency
        if cls.__name__ in LISTED_BY_KEY:
            assert model.get_model_name() == model.get_name(), cls.__name__
        else:
            assert style.match(model.get_model_name()), (cls.__name__, model.get_model_name())


def _electrostatics(simulation):
    from vornel.electromagnetics import electrostatics as es
    model = es.ElectrostaticsModel(order=2)
    model.add_material(es.ElectrostaticMaterial("dielectric", [1, 2] @ vornel.Vol, 4.0))
    model.add_conditions([es.ElectricPotentialCondition("high", 1 @ vornel.Bnd, 1.0),
                          es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0)])
    return model, "Electric Potential"


def _wall_distance(simulation):
    from vornel import walldistance
    model = walldistance.WallDistanceModel()
    model.add_conditions([walldistance.WallCondition("walls", 3 @ vornel.Bnd),
                          walldistance.NoWallCondition("ends", [1, 2] @ vornel.Bnd)])
    return model, "WallDistance"


def _elasticity(simulation):
    from vornel import structural
    model = structural.StructuralModel(order=2)
    model.add_material(structural.LinearElasticMaterial("steel", [1, 2] @ vornel.Vol, 2.0e11, 0.3))
    model.add_conditions([structural.FixedDisplacementBoundaryCondition("clamp", 1 @ vornel.Bnd),
                          structural.TractionBoundaryCondition("load", 2 @ vornel.Bnd, [0.0, 1.0e6, 0.0])])
    return model, "Displacement"


@pytest.mark.parametrize("make", [_electrostatics, _wall_distance, _elasticity])
def test_reset_keeps_a_steady_models_field_and_the_run_after_it_repeats_the_answer(simulation, make):
    # A steady model's reset does nothing: the run after it starts from the solved field, so
    # its solve corrects nothing but the linear solver's error.
    model, field = make(simulation)
    simulation.get_model_manager().add_model(model)
    integral = vornel.VolumeIntegralReport("integral", cff_name=field)
    simulation.get_report_manager().add_report(integral)
    vornel.SteadyRunner(1)
    simulation.run()
    solved = integral.evaluate()
    assert numpy.max(numpy.abs(solved)) > 0.0
    simulation.reset()
    assert integral.evaluate() == pytest.approx(solved, rel=1e-12)
    simulation.run()
    if make is _elasticity:
        # The elasticity model's residual says only that its one solve converged.
        assert model_residuals(simulation, model) == [1.0]
    else:
        assert max(model_residuals(simulation, model)) < 1e-6
    assert integral.evaluate() == pytest.approx(solved, rel=1e-8)


def model_residuals(simulation, model):
    return simulation.get_model_manager().get_model_residuals(model.get_name())


# A saturating B-H curve: a field of some kA/m drives it well into its knee.
BH = ([0.0, 100.0, 200.0, 400.0, 1000.0, 5000.0, 2.0e4, 1.0e5], [0.0, 1.0, 1.3, 1.5, 1.65, 1.8, 1.95, 2.1])
ALL = [1, 2] @ vornel.Vol


def _heat_law():
    from vornel import thermal
    from vornel.methods import LinearTemperatureCoefficient
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial(
        "steel", ALL, LinearTemperatureCoefficient(1.0, 0.02, 300.0), 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition("cold", 1 @ vornel.Bnd, 300.0),
                          thermal.VolumetricHeatSourceCondition("heat", ALL, 1.0e3)])
    return [model], vornel.SteadyRunner, "Temperature"


def _radiation():
    from vornel import thermal
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 1.0, 470.0, 7850.0))
    model.add_conditions([thermal.RadiationBoundaryCondition("sky", [1, 2, 3] @ vornel.Bnd, 0.9, 300.0),
                          thermal.VolumetricHeatSourceCondition("heat", ALL, 1.0e5)])
    model.get_initial_condition().set_constant(300.0)
    return [model], vornel.SteadyRunner, "Temperature"


def _mushy_zone():
    # Heated through its melting range in the steps of the run.
    from vornel import thermal
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("metal", ALL, 50.0, 1.0, 1.0))
    model.add_conditions([thermal.VolumetricHeatSourceCondition("heat", ALL, 10.0),
                          thermal.MushyZoneCondition("melt", ALL, 2.0, 300.5, 301.5)])
    model.get_initial_condition().set_constant(300.0)
    return [model], lambda n: vornel.UnsteadyRunner(0.4, 0.1, n), "Temperature"


def _magnet_and_iron(start=False):
    # A magnet beside saturating iron inside a flux wall.
    from vornel.electromagnetics import timedomainmagnetic as tdm
    model = tdm.TimeDomainMagneticModel(magnetostatic_initialization=start)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", 1 @ vornel.Vol, 1.05, 0.0, (0.0, 0.0, 1.2)))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", 2 @ vornel.Vol, BH, 0.0))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("wall", [1, 2, 3] @ vornel.Bnd))
    return [model], vornel.SteadyRunner, "Time-Domain Magnetic"


def _magnet_started_magnetostatically():
    # The same in time, from a magnetostatic start of as many iterations as the steps have.
    models, _, name = _magnet_and_iron(start=True)
    return models, lambda n: vornel.UnsteadyRunner(0.02, 0.01, n), name


def _saturated_t_omega():
    # Iron driven into saturation by a field along z on the side faces.
    from vornel.electromagnetics import timedomainmagnetic as tdm
    model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("iron", ALL, BH, 0.0))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", 3 @ vornel.Bnd, (0.0, 0.0, 3.0e3)))
    return [model], vornel.SteadyRunner, "Time-Domain Magnetic"


def _saturating_phasor():
    # A gently saturating curve: the model's fixed-point iterations on the reluctivity
    # converge at a field of 100 A/m.
    from vornel.electromagnetics import timeharmonicmagnetic as thm
    curve = ([0.0, 100.0, 1000.0, 1.0e4, 1.0e5], [0.0, 0.2, 1.0, 1.5, 1.7])
    model = thm.TimeHarmonicMagneticModel(50.0)
    model.add_material(thm.TimeHarmonicMagneticGeneralMaterial(
        "iron", ALL, thm.MagneticPermeabilityMethodNonlinearIsotropic(*curve), 0.0))
    model.add_condition(thm.TangentialMagneticFieldBoundaryCondition("applied", 3 @ vornel.Bnd, (0.0, 0.0, 100.0),
                                                                     (0.0, 0.0, 0.0)))
    return [model], vornel.SteadyRunner, "Time-Harmonic Magnetic"


def _heated_by_eddy_currents():
    # A field switched on at t = 0 about a conductor. The thermal model solves before the
    # magnetic one in each iteration, so it takes the loss of the iteration before: its step is
    # solved once the magnetic model no longer changes in it.
    from vornel import thermal
    from vornel.electromagnetics import timedomainmagnetic as tdm
    magnetic = tdm.TimeDomainMagneticModel()
    magnetic.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", ALL, 1.0, 1.0e6))
    magnetic.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied", [1, 2, 3] @ vornel.Bnd,
                                                                        (1.0e3, 0.0, 0.0)))
    heat = thermal.SolidTemperatureModel()
    heat.add_material(thermal.SolidTemperatureMaterial("solid", ALL, 1.0, 1.0, 1.0))
    heat.get_initial_condition().set_constant(0.0)
    return [heat, magnetic], lambda n: vornel.UnsteadyRunner(0.03, 0.01, n), "Temperature"


NONLINEAR = {
    "temperature law": (_heat_law, 2, 12),
    "radiation": (_radiation, 2, 12),
    "mushy zone": (_mushy_zone, 1, 8),
    "B-H, A": (_magnet_and_iron, 2, 5),
    "B-H, magnetostatic start": (_magnet_started_magnetostatically, 1, 5),
    "B-H, T-Omega": (_saturated_t_omega, 2, 8),
    "B-H, time-harmonic": (_saturating_phasor, 2, 20),
    "coupling": (_heated_by_eddy_currents, 1, 2),
}


@pytest.mark.parametrize("case", NONLINEAR)
def test_a_nonlinear_run_stopped_before_it_converges_ends_without_a_word_of_its_own(cube_mesh, capfd, case):
    """Every nonlinear model, and a coupling, stopped short ends its run as any other: the
    residual table shows how far it still moved, and no warning is added."""
    make, few, _ = NONLINEAR[case]
    sim = vornel.Simulation.New("nonlinear", cube_mesh, verbosity_level=vornel.Verbosity.WARNING)
    models, runner, _ = make()
    for model in models:
        sim.get_model_manager().add_model(model)
    runner(few)
    capfd.readouterr()
    sim.run()
    out = capfd.readouterr().out
    # (A magnetic model's magnetostatic start says so of itself: that line is its model's.)
    assert [line for line in out.splitlines() if "converged" in line and "magnetostatic" not in line] == []
    del sim


def test_a_mesh_of_fewer_cells_than_processes_is_left_as_it_is_whatever_its_kind(shared_dir):
    from meshes import write_cube
    path = write_cube(os.path.join(shared_dir, "one-cell.mesh"), n=1)
    simulation = vornel.Simulation.New("one cell", path, verbosity_level=vornel.Verbosity.ERROR)
    partition = vornel.PartitionModel()
    if simulation.get_machine().number_of_processes() > 1:
        # Nothing to balance: the conforming mesh is left as it is, without a refusal.
        partition.rebalance()
        assert simulation.get_domain().get_mesh().get_total_number_cells() == 1
    else:
        with pytest.raises(RuntimeError, match="^PartitionModel: rebalance moves the cells of a nonconforming mesh "
                                               "only"):
            partition.rebalance()
    del simulation
