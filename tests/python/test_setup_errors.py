"""Set-ups that cannot give an answer end with an error, and the error says what to fix: a
steady model that nothing anchors, a value that is not a number where a model evaluates it,
a waveguide port that its face cannot resolve, and inputs whose message once named internals
instead of the user's objects. On the cube of meshes.py (volume attributes 1 and 2, boundary
attributes 1, 2 and 3)."""
import cmath
import json
import math
import os
import re
import sys

import pytest

import vornel
from vornel import structural as st
from vornel import thermal
from vornel import walldistance as wd
from vornel.electromagnetics import coil
from vornel.electromagnetics import core_loss
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timeharmonicmaxwell as thmax
from vornel.models import passive_scalar as ps

import model_setups
from model_setups import ALL

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from box_mesh import spaced, write_box  # noqa: E402

PREFIX = "ModelManager: validation errors\n[error] "


def exactly(message):
    return f"^{re.escape(message)}$"


def run(simulation, models, runner=lambda: vornel.SteadyRunner(1)):
    for model in models:
        simulation.get_model_manager().add_model(model)
    runner()
    simulation.run()


def thermal_with(*conditions):
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", ALL, 45, 470, 7850))
    model.add_conditions(list(conditions))
    return model


def fluxes():
    return [thermal.HeatFluxBoundaryCondition("in", 1 @ vornel.Bnd, 100.0),
            thermal.HeatFluxBoundaryCondition("out", 2 @ vornel.Bnd, -100.0)]


def traction_only():
    model = st.StructuralModel()
    model.add_material(st.LinearElasticMaterial("steel", ALL, 200.0, 0.3))
    model.add_condition(st.TractionBoundaryCondition("load", 2 @ vornel.Bnd, (0, 0, 1)))
    return model


def source_only_scalar():
    model = ps.PassiveScalarModel(time_integration_type=ps.TimeIntegrationType.Implicit)
    model.add_material(ps.PassiveScalarMaterial("fluid", ALL, ps.DiffusivityPropertyMethodConstant(1.0)))
    model.add_condition(ps.PassiveScalarSourceCondition.Constant("source", ALL, 1.0))
    return model


def no_wall():
    model = wd.WallDistanceModel()
    model.add_condition(wd.NoWallCondition("open", 1 @ vornel.Bnd))
    return model


# Every steady elliptic model, given only conditions that leave its solution free.
UNANCHORED = [
    pytest.param(lambda: thermal_with(*fluxes()),
                 "Nothing fixes the temperature of the solid temperature model, so it is known only up to a constant; "
                 "give part of its boundary a TemperatureCondition, a ConvectionBoundaryCondition or a "
                 "RadiationBoundaryCondition, or run it in time (UnsteadyRunner).", id="thermal"),
    # A value held on faces the mesh does not have holds nothing.
    pytest.param(lambda: thermal_with(thermal.TemperatureCondition("absent", 99 @ vornel.Bnd, 300.0),
                                      thermal.VolumetricHeatSourceCondition("heat", ALL, 1e4)),
                 "Nothing fixes the temperature of the solid temperature model, so it is known only up to a constant; "
                 "give part of its boundary a TemperatureCondition, a ConvectionBoundaryCondition or a "
                 "RadiationBoundaryCondition, or run it in time (UnsteadyRunner).", id="thermal held on nothing"),
    pytest.param(traction_only,
                 "Nothing fixes the displacement of the structural model, so it is known only up to a rigid motion; "
                 "clamp part of its boundary with a FixedDisplacementBoundaryCondition.", id="structural"),
    pytest.param(source_only_scalar,
                 "Nothing fixes the passive scalar of the passive-scalar model, so it is known only up to a constant; "
                 "give part of it a PassiveScalarValueCondition, or run it in time (UnsteadyRunner).",
                 id="passive_scalar"),
    pytest.param(no_wall, "WallDistanceModel: no WallCondition marks a wall; the wall distance needs at least one.",
                 id="wall_distance"),
]


@pytest.mark.parametrize("make, message", UNANCHORED)
def test_a_steady_model_that_nothing_anchors_is_refused_at_validation(simulation, make, message):
    with pytest.raises(RuntimeError, match=exactly(PREFIX + message)):
        run(simulation, [make()])


@pytest.mark.parametrize("make, runner", [
    # An exchange with the surroundings fixes the level, and so does the heat capacity in time.
    (lambda: thermal_with(thermal.ConvectionBoundaryCondition("air", [1, 2, 3] @ vornel.Bnd, 50.0, 300.0)),
     lambda: vornel.SteadyRunner(1)),
    (lambda: thermal_with(*fluxes()), lambda: vornel.UnsteadyRunner(1.0, 0.5, 1)),
], ids=["convection", "in_time"])
def test_a_model_anchored_otherwise_runs(simulation, make, runner):
    run(simulation, [make()], runner)
    assert math.isfinite(vornel.VolumeAverageReport("mean", ALL, "Temperature").evaluate())


@pytest.mark.parametrize("configure, runner, message", [
    # A source that blows up at the start temperature: known only once the model evaluates it.
    (lambda model: model.add_condition(thermal.VolumetricHeatSourceCondition(
        "heat", ALL, vornel.CffExpressionScalar("1e4 / ({Temperature} - 273.15)"))),
     lambda: vornel.SteadyRunner(2),
     r'The expression "1e4 / \(\{Temperature\} - 273\.15\)" evaluates to inf at \(\S+, \S+, \S+\), where the '
     r"Temperature model evaluates it at iteration 1; change it so that it is a finite number there\."),
    # A formula flux is taken as given and read where the model assembles it.
    (lambda model: model.add_condition(thermal.HeatFluxBoundaryCondition(
        "q", 2 @ vornel.Bnd, vornel.CffExpressionScalar("sqrt({Position}.x - 2)"))),
     lambda: vornel.SteadyRunner(1),
     r'The expression "sqrt\(\{Position\}\.x - 2\)" evaluates to nan at \(\S+, \S+, \S+\), where the '
     r"Temperature model evaluates it at iteration 1; change it so that it is a finite number there\."),
], ids=["field_source", "flux_formula"])
def test_a_value_that_is_not_a_number_is_named_before_any_solver_verdict(simulation, configure, runner, message):
    model = thermal_with(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0))
    configure(model)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        run(simulation, [model], runner)


# A start that is not a number is taken as given and carried on by the solves: the set-up
# refuses nothing, and the run ends with its solver's verdict on what the start gave it.
def test_a_start_that_is_not_a_number_is_carried_on(simulation):
    model = thermal_with(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0))
    model.get_initial_condition().set(vornel.CffExpressionScalar("sqrt({Position}.x - 0.5)"))
    simulation.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, 0.5, 1)
    simulation.initialize()
    assert math.isnan(vornel.VolumeAverageReport("mean", ALL, "Temperature").evaluate())
    with pytest.raises(RuntimeError, match=exactly(
            "The last solve of 'Temperature Model' did not converge, so the run's results are not a solution; the "
            "solver's own message, shown at Verbosity.WARNING and above, names the solve that stopped short.")):
        simulation.run()


# A constant that is not a number is refused where it is given, before any run, by the
# constant function the initial condition holds.
@pytest.mark.parametrize("give", [
    lambda model: model.get_initial_condition().set_constant(math.nan),
    lambda model: vornel.InitialCondition(math.nan),
], ids=["set_constant", "constructor"])
def test_an_initial_constant_that_is_not_a_number_is_refused_where_it_is_given(give):
    model = thermal_with(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0))
    with pytest.raises(ValueError, match=exactly("CffConstantScalar: value is nan; it must be a finite number.")):
        give(model)


A, B, LENGTH = 22.86e-3, 10.16e-3, 40e-3


def test_a_coarse_lossless_guide_below_cut_off_decays_without_reflection(shared_dir):
    # Two linear cells across WR-90 at 5 GHz, below its cut-off of 6.56 GHz: the port's mode is
    # evanescent, and the guide carries it from port to port as exp(-i gamma L).
    path = write_box(os.path.join(str(shared_dir), "coarse-guide.mesh"), spaced(0.0, LENGTH, 8), spaced(0.0, A, 2),
                     spaced(0.0, B, 2), lambda x, y, z: 1, faces=(1, 2, 3, 3, 3, 3))
    sim = vornel.Simulation.New("guide", path, verbosity_level=vornel.Verbosity.ERROR)
    model = thmax.TimeHarmonicMaxwellModel(5e9, vornel.Vol.Everywhere, 1)
    model.add_material(thmax.TimeHarmonicMaxwellGeneralMaterial.Constant("air", 1 @ vornel.Vol))
    model.add_condition(thmax.PerfectElectricConductorCondition("walls", 3 @ vornel.Bnd))
    source = thmax.WaveguideInputPortCondition("input", 1 @ vornel.Bnd, 0)
    sink = thmax.WaveguideOutputPortCondition("output", 2 @ vornel.Bnd, 0)
    model.add_conditions([source, sink])
    run(sim, [model])
    gamma = source.get_propagation_constant()
    assert gamma.real == 0.0
    # The discrete cut-off of two cells lies above the guide's, so the decay is faster.
    alpha = math.sqrt((math.pi / A) ** 2 - (2 * math.pi * 5e9 / 299792458.0) ** 2)
    assert alpha < -gamma.imag < 1.3 * alpha
    s11 = thmax.SParametersReport("S11", source, 1).evaluate()[0, 0]
    s21 = thmax.SParametersReport("S21", sink, 1).evaluate()[0, 0]
    assert abs(s11) < 0.05
    assert abs(s21) == pytest.approx(abs(cmath.exp(-1j * gamma * LENGTH)), rel=0.1)


def closed_coil(centre, direction):
    magnetic = tdm.TimeDomainMagneticModel()
    magnetic.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", ALL, 1.0, 1.0e6))
    magnetic.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("t", [1, 2, 3] @ vornel.Bnd))
    coils = coil.ExcitationCoilModel()
    coils.add_coil_specification(coil.CoilSpecification(
        "loop", 1 @ vornel.Vol, coil.CoilTopologyClosed(*centre, *direction), coil.CoilTypeStranded(10),
        coil.CoilExcitationCurrent(1.0)))
    return [magnetic, coils]


def core_loss_alone():
    model = core_loss.CoreLossModel()
    model.add_materials([core_loss.SteinmetzModelMaterial("iron", 1 @ vornel.Vol, 2, 1.5, 2.0, 7650.0)])
    return [model]


# A core-loss model marks its cells in the field a magnetic model creates: alone, it finds none.
def test_a_core_loss_model_without_a_magnetic_model_stops_the_run(simulation):
    with pytest.raises(RuntimeError, match=exactly(
            "MeshFieldManager: MeshField named \"VarEddyCurrentSuppression\" not found.")):
        run(simulation, core_loss_alone())


# A closed coil is taken as given when it is made and validated: a solid one has no terminals
# to drive its unit current, a centre off the conductor has no cell, and no direction gives no
# cut plane; each stops the first solve on every process alike.
@pytest.mark.parametrize("centre, direction, kind, message", [
    ((0.25, 0.5, 0.5), (0, 1, 0), coil.CoilTypeSolid, "Only open coils are supported."),
    ((0.75, 0.5, 0.5), (0, 1, 0), lambda: coil.CoilTypeStranded(10), "Could not find point index"),
    ((0.25, 0.5, 0.5), (0, 0, 0), lambda: coil.CoilTypeStranded(10), "The anchor point cell is not cut by the plane"),
], ids=["solid", "centre_outside", "no_direction"])
def test_a_closed_coil_that_cannot_carry_its_current_stops_the_run(simulation, centre, direction, kind, message):
    magnetic = closed_coil(centre, direction)[0]
    coils = coil.ExcitationCoilModel()
    for model in (magnetic, coils):
        simulation.get_model_manager().add_model(model)
    # The coil takes its circuit from the model and the runner that exist when it is added.
    vornel.SteadyRunner(1)
    coils.add_coil_specification(coil.CoilSpecification(
        "loop", 1 @ vornel.Vol, coil.CoilTopologyClosed(*centre, *direction), kind(), coil.CoilExcitationCurrent(1.0)))
    with pytest.raises(RuntimeError, match=exactly(message)):
        simulation.run()


def test_a_force_report_on_faces_asks_for_a_volume_marker(simulation):
    run(simulation, model_setups.td_magnetic_model()[0])
    with pytest.raises(RuntimeError, match=exactly(
            "Report 'f' is given a Boundary marker; it lies on volume attributes, so give it a volume marker "
            "(@ vornel.Vol).")):
        tdm.MagneticForceReport("f", 1 @ vornel.Bnd).evaluate()


@pytest.mark.parametrize("H, B", [([0, 100, 50, 300], [0, 1.0, 1.2, 1.5]), ([0, 100, 200, 300], [0, 1.0, 0.9, 1.5])],
                         ids=["H", "B"])
def test_a_bh_table_that_does_not_increase_is_refused(H, B):
    with pytest.raises(RuntimeError, match=exactly("Container is not strictly monotonically increasing.")):
        tdm.MagneticPermeabilityMethodBHCurve(H, B)


# One tetrahedron as Gmsh writes it in version 4.1.
GMSH_41_TETRAHEDRON = """$MeshFormat
4.1 0 8
$EndMeshFormat
$Entities
4 6 4 1
1 0 0 0 0
2 1 0 0 0
3 0 1 0 0
4 0 0 1 0
1 0 0 0 1 0 0 0 2 1 -2
2 0 0 0 1 1 0 0 2 2 -3
3 0 0 0 0 1 0 0 2 3 -1
4 0 0 0 0 0 1 0 2 1 -4
5 0 0 0 1 0 1 0 2 2 -4
6 0 0 0 0 1 1 0 2 3 -4
1 0 0 0 1 1 0 1 1 3 1 2 3
2 0 0 0 1 0 1 1 1 3 1 5 -4
3 0 0 0 1 1 1 1 1 3 2 6 -5
4 0 0 0 0 1 1 1 1 3 3 4 -6
1 0 0 0 1 1 1 1 1 4 1 2 3 4
$EndEntities
$Nodes
9 4 1 4
0 1 0 1
1
0 0 0
0 2 0 1
2
1 0 0
0 3 0 1
3
0 1 0
0 4 0 1
4
0 0 1
2 1 0 0
2 2 0 0
2 3 0 0
2 4 0 0
3 1 0 0
$EndNodes
$Elements
5 5 1 5
2 1 2 1
1 1 2 3
2 2 2 1
2 1 2 4
2 3 2 1
3 2 3 4
2 4 2 1
4 1 4 3
3 1 4 1
5 1 3 4 2
$EndElements
"""

UNREADABLE = {
    "empty": ("", "Unknown input mesh format: \n"),
    "not a mesh": ("Dear user,\nthis is a letter.\n", "Unknown input mesh format: Dear user,\n"),
}


@pytest.mark.library_words
@pytest.mark.parametrize("text, message", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_a_file_the_reader_cannot_read_is_refused_in_the_readers_own_words(shared_dir, text, message):
    path = write_everywhere(os.path.join(str(shared_dir), "unreadable.msh"), text)
    with pytest.raises(RuntimeError) as raised:
        vornel.Simulation.New("unreadable", path, verbosity_level=vornel.Verbosity.ERROR)
    assert str(raised.value).startswith(f"MFEM abort: {message}"), str(raised.value)


def gmsh_bar(tags="2 {group} {group}"):
    """Two unit hexahedra along x in Gmsh 2.2 ASCII: cells in physical volume 1, the faces at
    x = 0 in physical surface 1 and the other outer faces in 2. `tags` formats each
    element's tag count and tags from its group."""
    nodes = [(i, j, k) for k in (0, 1) for j in (0, 1) for i in (0, 1, 2)]
    number = {xyz: n + 1 for n, xyz in enumerate(nodes)}

    def quad(*corners):
        return " ".join(str(number[c]) for c in corners)

    faces = [(1, quad((0, 0, 0), (0, 1, 0), (0, 1, 1), (0, 0, 1)))]
    for i in (0, 1):
        faces += [(2, quad((i, 0, 0), (i, 1, 0), (i + 1, 1, 0), (i + 1, 0, 0))),
                  (2, quad((i, 0, 1), (i + 1, 0, 1), (i + 1, 1, 1), (i, 1, 1))),
                  (2, quad((i, 0, 0), (i + 1, 0, 0), (i + 1, 0, 1), (i, 0, 1))),
                  (2, quad((i, 1, 0), (i, 1, 1), (i + 1, 1, 1), (i + 1, 1, 0)))]
    faces.append((2, quad((2, 0, 0), (2, 0, 1), (2, 1, 1), (2, 1, 0))))
    cells = [quad((i, 0, 0), (i + 1, 0, 0), (i + 1, 1, 0), (i, 1, 0), (i, 0, 1), (i + 1, 0, 1), (i + 1, 1, 1),
                  (i, 1, 1)) for i in (0, 1)]
    elements = [(3, group, corners) for group, corners in faces] + [(5, 1, corners) for corners in cells]
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$Nodes", str(len(nodes))]
    lines += [f"{n + 1} {x} {y} {z}" for n, (x, y, z) in enumerate(nodes)]
    lines += ["$EndNodes", "$Elements", str(len(elements))]
    lines += [f"{n + 1} {kind} {tags.format(group=group)} {corners}" for n, (kind, group, corners) in enumerate(elements)]
    lines += ["$EndElements"]
    return "\n".join(lines) + "\n"


def write_everywhere(path, text):
    """`text` at `path`, written by every process whole before it is seen: MPI need not run yet."""
    own = f"{path}.{os.getpid()}"
    with open(own, "w") as f:
        f.write(text)
    os.replace(own, path)
    return path


def _cut_after(text, marker, extra=0):
    return text[:text.index(marker) + extra]


DAMAGED_MESHES = {
    "cut in the nodes": (_cut_after(gmsh_bar(), "\n4 "),
                         "it ends inside its $Nodes section (after 3 of its 12 nodes): the file is cut short"),
    "cut in an element": (_cut_after(gmsh_bar(), " 5 2 1 1 ", 12),
                          "element 11 (line 31) has 2 nodes where its type 5 has 8: the line is cut short or broken"),
    "cut before its end": (_cut_after(gmsh_bar(), "$EndElements"),
                           "it ends inside its $Elements section (after its 12 elements)"),
    "without its elements": (_cut_after(gmsh_bar(), "$Elements"), "it has no $Elements section"),
    "a missing node": (gmsh_bar().replace(" 5 2 1 1 1 ", " 5 2 1 1 99 "),
                       "element 11 (line 31) names node 99, which its $Nodes section does not hold"),
    "a cell without a group": (gmsh_bar().replace("\n12 5 2 1 1 ", "\n12 5 2 0 1 "),
                               "element 12 (line 32) belongs to no physical group (physical tag 0) while other cells "
                               "do"),
    # A count above the section's entries: the library filled the missing ones with what followed.
    "nodes miscounted": (gmsh_bar().replace("$Nodes\n12\n", "$Nodes\n13\n"),
                         'line 18 ("$EndNodes") ends its $Nodes section after 12 nodes, and its count says 13; write '
                         'the file again from Gmsh (Mesh.MshFileVersion = 2.2).'),
    "elements miscounted": (gmsh_bar().replace("$Elements\n12\n", "$Elements\n13\n"),
                            'line 33 ("$EndElements") ends its $Elements section after 12 elements, and its count says '
                            '13; write the file again from Gmsh (Mesh.MshFileVersion = 2.2).'),
    # The library read the names' section to its count's end and lost the elements after it.
    "physical names miscounted": (gmsh_bar().replace(
        "$EndMeshFormat\n", '$EndMeshFormat\n$PhysicalNames\n3\n3 1 "body"\n2 1 "x0"\n$EndPhysicalNames\n'),
        'line 8 ("$EndPhysicalNames") ends its $PhysicalNames section after 2 names, and its count says 3'),
    # The library read a 4.1 file's sections as 2.2 ones and failed deep inside, or read a 2.2
    # body under a 4.1 header without a word.
    "gmsh 4.1": (GMSH_41_TETRAHEDRON, 'it is a Gmsh file of another version than 2.2 (its header reads "4.1 0 8"); '
                                      'write it again from Gmsh with Mesh.MshFileVersion = 2.2.'),
    "a 2.2 body under a 4.1 header": (gmsh_bar().replace("2.2 0 8", "4.1 0 8"),
                                      'it is a Gmsh file of another version than 2.2 (its header reads "4.1 0 8")'),
    # The library refused these in words that named neither the file nor the line, or, for the
    # numbers beyond an int, stopped reading and ran out of memory, read outside its tables or
    # crashed.
    "4-byte real numbers": (gmsh_bar().replace("2.2 0 8", "2.2 0 4"),
                            'its header (line 2, "2.2 0 4") gives 4 as the size of its real numbers, and the reader '
                            'reads only numbers of 8 bytes'),
    "an element type the reader does not know": (gmsh_bar().replace("\n11 5 2 1 1 ", "\n11 99 2 1 1 "),
                                                 "element 11 (line 31) is of type 99, a type the reader does not know"),
    "a high-order prism": (gmsh_bar().replace("\n11 5 2 1 1 ", "\n11 90 2 1 1 "),
                           "element 11 (line 31) is of type 90, a type the reader does not know"),
    "a node number beyond an int": (gmsh_bar().replace("\n4 0 1 0\n", "\n1000000000000 0 1 0\n"),
                                    'line 9 holds the node number 1000000000000 ("1000000000000 0 1 0"), beyond the '
                                    'numbers the reader reads (-2147483648 to 2147483647)'),
    "an element number beyond an int": (gmsh_bar().replace("\n12 5 2 1 1 ", "\n4294967296 5 2 1 1 "),
                                        "line 32 holds the element number 4294967296"),
    "a tag beyond an int": (gmsh_bar().replace("\n12 5 2 1 1 ", "\n12 5 2 1099511627776 1 "),
                            "line 32 holds the tag 1099511627776"),
    "a node count beyond the file": (gmsh_bar().replace("$Nodes\n12\n", "$Nodes\n2000000000\n"),
                                     'line 18 ("$EndNodes") ends its $Nodes section after 12 nodes, and its count '
                                     'says 2000000000'),
    # The reader stopped on the faces' tag in words that named neither the file nor the line.
    "a face without a group": (gmsh_bar().replace("\n2 3 2 2 2 ", "\n2 3 2 0 2 "),
                               "element 2 (line 22) belongs to no physical group (physical tag 0) while other boundary "
                               "faces do"),
    # The reader took the space to have one dimension, and the library stopped on the cells' measure.
    "a coordinate far out": (gmsh_bar().replace("\n1 0 0 0\n", "\n1 1e308 0 0\n"),
                             "holds cells of dimension 3 in a space of dimension 1, as its reader reads the "
                             "coordinates (0 to 1e+308)"),
    # The reader aborted naming only the three vertex numbers it looked the face up by.
    "a face of no cell": (gmsh_bar().replace("\n2 3 2 2 2 1 4 5 2\n", "\n2 3 2 2 2 1 4 7 2\n"),
                          "boundary element 1 (counted from 0 in the file's order of boundary elements) is no face of "
                          "any cell"),
    # The reader looks a face up by its three lowest vertices: with a corner moved off the face
    # at x = 0, it loaded as that face without a word.
    "a face on three corners of one": (gmsh_bar().replace("\n1 3 2 1 1 1 4 10 7\n", "\n1 3 2 1 1 1 4 12 7\n"),
                                       "boundary element 0 (counted from 0 in the file's order of boundary elements) "
                                       "is no face of any cell"),
    "a node named twice": (gmsh_bar().replace("\n12 5 2 1 1 2 3 6 5 8 9 12 11\n", "\n12 5 2 1 1 2 3 6 5 8 9 12 12\n"),
                           "element 12 (line 32) names node 12 twice; its nodes must be distinct"),
    "a group number beyond an int": (gmsh_bar().replace(
        "$EndMeshFormat\n", '$EndMeshFormat\n$PhysicalNames\n1\n3 1099511627776 "body"\n$EndPhysicalNames\n'),
        'line 6 holds the group number 1099511627776 ("3 1099511627776 "body"")'),
}


@pytest.mark.parametrize("text, message", DAMAGED_MESHES.values(), ids=DAMAGED_MESHES.keys())
def test_a_damaged_mesh_file_is_refused_in_the_readers_words(shared_dir, text, message):
    path = write_everywhere(os.path.join(str(shared_dir), "damaged.msh"), text)
    with pytest.raises(RuntimeError) as raised:
        vornel.Simulation.New("damaged", path, verbosity_level=vornel.Verbosity.ERROR)
    assert str(raised.value).startswith((f"Mesh: cannot read mesh file '{path}': ", f"Mesh: mesh file '{path}' ")), \
        str(raised.value)
    assert message in str(raised.value), str(raised.value)
    assert "MFEM" not in str(raised.value)


def test_a_mesh_path_that_is_no_utf8_is_refused_naming_the_call_and_the_path(shared_dir):
    # What os.fsdecode makes of a file name with a byte that is not UTF-8: a lone surrogate.
    path = os.fsdecode(os.fsencode(str(shared_dir)) + b"/mesh\xff.msh")
    refusal = "{}: mesh_path " + ascii(path) + (" is not a text in UTF-8 (the name of a file holds bytes that are not "
                                                "UTF-8); rename the file to a name in UTF-8.")
    with pytest.raises(TypeError) as raised:
        vornel.Simulation.New("no utf8", path, verbosity_level=vornel.Verbosity.ERROR)
    assert str(raised.value) == refusal.format("Simulation.New")
    sim = vornel.Simulation.New("no utf8", verbosity_level=vornel.Verbosity.ERROR)
    for call, load in [("Mesh", lambda: vornel.Mesh(path)), ("Domain.load_mesh", lambda: sim.get_domain().load_mesh(path))]:
        with pytest.raises(TypeError) as raised:
            load()
        assert str(raised.value) == refusal.format(call)
    del sim


def test_a_directory_given_as_the_mesh_file_is_refused_naming_it(shared_dir):
    with pytest.raises(RuntimeError) as raised:
        vornel.Simulation.New("directory", str(shared_dir), verbosity_level=vornel.Verbosity.ERROR)
    assert str(raised.value) == f"Mesh: cannot read mesh file '{shared_dir}': it is a directory; give the path of a " \
                                "mesh file."


@pytest.mark.parametrize("tags", ["2 {group} {group}", "2 0 {group}", "0"], ids=["groups", "physical tag 0", "no tags"])
def test_a_gmsh_file_without_physical_groups_is_read_without_a_word(shared_dir, capfd, tags):
    path = write_everywhere(os.path.join(str(shared_dir), "bar.msh"), gmsh_bar(tags))
    capfd.readouterr()
    sim = vornel.Simulation.New("bar", path, verbosity_level=vornel.Verbosity.WARNING)
    captured = capfd.readouterr()
    assert "[WARNING]" not in captured.out + captured.err, captured
    del sim


def test_an_inverted_element_is_reported_with_the_count_alone(shared_dir, capfd):
    # The second cell's corner at (2, 0, 0) pulled in: folded there, right at its centre.
    folded = gmsh_bar().replace("\n3 2 0 0\n", "\n3 1.2 0.9 0\n")
    path = write_everywhere(os.path.join(str(shared_dir), "folded.msh"), folded)
    capfd.readouterr()
    sim = vornel.Simulation.New("folded", path, verbosity_level=vornel.Verbosity.WARNING)
    out = capfd.readouterr().out
    if vornel.Machine.is_main_process():
        assert "INVERTED MESH ELEMENTS DETECTED" in out and "Inverted element count : 1" in out, out
        assert "the most inverted element" not in out, out
    del sim


def test_a_cell_turned_inside_out_is_refused_naming_the_file_and_the_cell(shared_dir):
    mirrored = gmsh_bar().replace("\n12 5 2 1 1 2 3 6 5 8 9 12 11\n", "\n12 5 2 1 1 2 5 6 3 8 11 12 9\n")
    path = write_everywhere(os.path.join(str(shared_dir), "mirrored.msh"), mirrored)
    with pytest.raises(RuntimeError, match=re.escape(
            f"Mesh: mesh file '{path}' has a cell turned inside out: cell 1 (counted from 0 in the file's order of "
            "cells; a hexahedron of attribute 1 centred at (1.5, 0.5, 0.5)) has the Jacobian determinant -1.000e+00 "
            "at its centre.")):
        vornel.Simulation.New("mirrored", path, verbosity_level=vornel.Verbosity.ERROR)


def edited(record, case):
    if case == "not_an_object":
        return [record]
    if case == "no_model_manager":
        del record["ModelManager"]
    if case == "model_manager_shape":
        record["ModelManager"] = [1, 2]
    if case == "wrong_type":
        record["ModelManager"]["Models"][0]["Order"] = "two"
    return record


@pytest.mark.parametrize("case, message", [
    ("not_an_object", "Unknown key \"Domain\" encountered during deserialization."),
    ("no_model_manager", "Unknown key \"ModelManager\" encountered during deserialization."),
    ("model_manager_shape", "The record key \"ModelManager\" holds a JSON array; it must be a record (a JSON object)."),
    ("wrong_type", "[json.exception.type_error.302] type must be number, but is string"),
], ids=["not_an_object", "no_model_manager", "model_manager_shape", "wrong_type"])
def test_a_record_that_cannot_be_loaded_says_where_and_why(simulation, shared_dir, case, message):
    from mpi4py import MPI
    run(simulation, model_setups.thermal_model()[0])
    saved = os.path.join(str(shared_dir), "saved.json")
    simulation._save(saved)
    path = os.path.join(str(shared_dir), f"{case}.json")
    if MPI.COMM_WORLD.rank == 0:
        with open(saved) as f:
            record = edited(json.load(f), case)
        with open(path, "w") as f:
            json.dump(record, f)
    MPI.COMM_WORLD.Barrier()
    with pytest.raises(RuntimeError, match=exactly(message.format(path=path))):
        simulation._load(path)


def test_an_expression_reads_a_field_whose_name_has_spaces_but_not_one_with_a_hyphen(simulation):
    model_setups.run(simulation, model_setups.th_maxwell_model)
    functions = simulation.get_coefficient_manager()
    functions.register_user("Hx", vornel.CffExpressionScalar("{Magnetic Field-Imag}.x"))
    functions.register_user("Ex", vornel.CffExpressionScalar("{Electric Field Real}.x"))
    functions.register_user("Electric Field Real", vornel.CffConstantVector(1.0, 2.0, 3.0))
    functions.register_user("One", vornel.CffConstantScalar(1.0))
    assert vornel.VolumeIntegralReport("x", ALL, "Ex").evaluate() == pytest.approx(
        vornel.VolumeIntegralReport("v", ALL, "One").evaluate(), rel=1e-12)
    # A hyphen is no character of a reference: the compiler meets the braces as its own.
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "Failed to compile scalar expression.\nexprtk errors: ")) as refused:
        vornel.VolumeIntegralReport("bad", ALL, "Hx").evaluate()
    assert str(refused.value).endswith("---- expression ----\n{Magnetic Field-Imag}.x\n")


LOCAL = "RefinementModel: {} refines single cells, which a conforming mesh of hexahedra or other cells that are not " \
        "simplices cannot take; load the mesh as nonconforming (sim.get_domain().load_mesh(path, " \
        "nonconforming=vornel.NonConformingOption(is_nonconforming=True))) or refine it everywhere " \
        "(uniform_refinement)."


@pytest.mark.parametrize("operation, message", [
    (lambda r, p: r.refine_mesh(), LOCAL.format("refine_mesh")),
    (lambda r, p: r.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3")),
     LOCAL.format("refine_along_interface")),
    (lambda r, p: r.equilibrate_refinement(), LOCAL.format("equilibrate_refinement")),
    (lambda r, p: p.rebalance(),
     "PartitionModel: rebalance moves the cells of a nonconforming mesh only, and this mesh was loaded conforming; "
     "load it as nonconforming (sim.get_domain().load_mesh(path, nonconforming=vornel.NonConformingOption("
     "is_nonconforming=True))) to rebalance it after refinement."),
], ids=["refine_mesh", "refine_along_interface", "equilibrate_refinement", "rebalance"])
def test_refining_or_rebalancing_a_conforming_mesh_says_how_to_load_it(simulation, cube_mesh, operation, message):
    refinement, partition = vornel.RefinementModel(), vornel.PartitionModel()
    for model in (refinement, partition):
        simulation.get_model_manager().add_model(model)
    with pytest.raises(RuntimeError, match=exactly(message)):
        operation(refinement, partition)
    # Loaded as the message says, the mesh takes both.
    simulation.get_domain().load_mesh(cube_mesh, nonconforming=vornel.NonConformingOption(is_nonconforming=True))
    refinement.refine_along_interface(vornel.CffExpressionScalar("{Position}.x - 0.3"))
    partition.rebalance()
    assert simulation.get_domain().get_mesh().get_total_number_cells() == 8 + 4 * 7


def held_at_itself():
    return thermal_with(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, vornel.CffExpressionScalar("{Temperature}")))


def starting_from_itself():
    model = thermal_with(thermal.TemperatureCondition("wall", 1 @ vornel.Bnd, 300.0))
    model.get_initial_condition().set(vornel.CffExpressionScalar("{Temperature} + 1"))
    return model


def potential_held_at_itself():
    from vornel.electromagnetics import electrostatics as es
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("air", ALL, 1.0))
    model.add_condition(es.ElectricPotentialCondition("plate", 1 @ vornel.Bnd, vornel.CffExpressionScalar(
        "2 * {electric potential}")))
    return model


def scalar_starting_from_itself():
    model = ps.PassiveScalarModel(time_integration_type=ps.TimeIntegrationType.Implicit)
    model.add_material(ps.PassiveScalarMaterial("fluid", ALL, ps.DiffusivityPropertyMethodConstant(1.0)))
    model.get_initial_condition().set(vornel.CffExpressionScalar("{PassiveScalar}"))
    return model


def potential_held_at_its_gradient():
    # The electric field is the potential's gradient, read through another engine than the
    # potential's own.
    from vornel.electromagnetics import electrostatics as es
    model = es.ElectrostaticsModel()
    model.add_material(es.ElectrostaticMaterial("air", ALL, 1.0))
    model.add_conditions([es.ElectricPotentialCondition("ground", 2 @ vornel.Bnd, 0.0),
                          es.ElectricPotentialCondition("plate", 1 @ vornel.Bnd,
                                                        vornel.CffExpressionScalar("1 + {Electric Field}.x"))])
    return model


def wave_starting_from(electric, magnetic=None):
    # The electric and magnetic fields are views of one state the model sets at once.
    def make():
        from vornel.electromagnetics import timedomainmaxwell as td
        model = td.TimeDomainMaxwellModel()
        model.add_material(td.TimeDomainMaxwellGeneralMaterial("air", ALL))
        model.set_initial_field(vornel.CffExpressionVector(electric),
                                magnetic and vornel.CffExpressionVector(magnetic))
        return model
    return make


def magnetic_potential_held_at_its_field():
    # Of the T-Omega formulation, the tangential field is held through the scalar potential,
    # whose gradient the magnetic field reads.
    model = tdm.TimeDomainMagneticModel(formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", ALL, 1.0, 1.0e6))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition(
        "h", [1, 2] @ vornel.Bnd, vornel.CffExpressionVector("{Magnetic Field} + [1, 0, 0]")))
    return model


def light_step():
    vornel.UnsteadyRunner(1e-18, 1e-18, 1)


# A value the model holds or starts from that reads the field it sets is a reference of the
# field to itself, refused as a cycle between functions is; the reference as it was written.
@pytest.mark.parametrize("make, runner, reference", [
    (held_at_itself, lambda: vornel.SteadyRunner(1), "Temperature"),
    (starting_from_itself, lambda: vornel.UnsteadyRunner(1.0, 1.0, 1), "Temperature"),
    (potential_held_at_itself, lambda: vornel.SteadyRunner(1), "electric potential"),
    (potential_held_at_its_gradient, lambda: vornel.SteadyRunner(1), "Electric Field"),
    (scalar_starting_from_itself, lambda: vornel.UnsteadyRunner(1.0, 1.0, 1), "PassiveScalar"),
    (wave_starting_from("{Electric Field}"), light_step, "Electric Field"),
    (wave_starting_from("{Electric Field} + [0, 1, 0]"), light_step, "Electric Field"),
    (wave_starting_from("[0, 1, 0]", "{Magnetic Field}"), light_step, "Magnetic Field"),
    (wave_starting_from("{Magnetic Field}", "[0, 1, 0]"), light_step, "Magnetic Field"),
    (magnetic_potential_held_at_its_field, lambda: vornel.UnsteadyRunner(1.0, 1.0, 1), "Magnetic Field"),
], ids=["held temperature", "initial temperature", "held potential", "held potential from its gradient",
        "initial scalar", "initial electric field", "initial electric field plus a constant", "initial magnetic field",
        "initial electric field from the magnetic", "held magnetic potential"])
def test_a_field_held_at_or_started_from_itself_is_a_cyclic_reference(simulation, make, runner, reference):
    with pytest.raises(RuntimeError, match=exactly(f"Cyclic reference in expression: '{reference}' -> '{reference}'.")):
        run(simulation, [make()], runner)


def test_a_field_held_at_itself_is_a_cyclic_reference_on_every_process_of_three():
    # At three processes one holds no face of the wall: it evaluates nothing, and learns of the
    # cycle in the words of the process that met it.
    import subprocess
    from test_console_output import job_environment, single_process_only
    single_process_only()
    done = subprocess.run([
        "mpirun", "--oversubscribe", "-np", "3", sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
        os.path.abspath(__file__), "-k", "is_a_cyclic_reference and not three"], capture_output=True, text=True,
        timeout=300, env=job_environment(), cwd=os.path.dirname(os.path.abspath(__file__)))
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "10 passed" in done.stdout, done.stdout[-4000:]
