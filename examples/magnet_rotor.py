"""What the rotor examples share: a rotor of permanent magnets turned inside a stator in a
uniform field, and the torque on the magnets after each turn.

The meshes are the examples' own, built on rings of COLUMNS vertices over the LAYERS along the
axis, with the sliding cylinder present twice (boundary attribute ROTOR_SIDE on the rotor's
side, STATOR_SIDE on the stator's) and OUTER around the whole. `turn_rotor(sim, ...)` adds to
the simulation a rigid-body motion model that turns the rotor's parts by `degrees_per_step`
each time step across a clocked sliding interface, and a time-domain magnetic model whose
magnets carry a remanence fixed in the rotor's frame and whose outside has the applied field;
it then runs `steps` steps and gives the torque about the axis after each, against the
rotor's angle. `closed_form(moment, theta)` is the torque on a dipole of moment m turned by
theta from the field.
"""
import math

import vornel
from vornel import motion
from vornel.electromagnetics import timedomainmagnetic as tdm

REMANENCE = 1.0  # T, along the rotor's own x axis
APPLIED = 0.1  # T, along x
MU0 = 4e-7 * math.pi
COLUMNS = 36  # vertices per ring: a clock step of 10 degrees
LAYERS = [-0.015, -0.005, 0.005, 0.015]  # m; the magnets fill the middle layer
OUTER, ROTOR_SIDE, STATOR_SIDE = 1, 11, 12  # boundary attributes


def closed_form(moment, theta):
    """T_z = -m B0 sin(theta) [N m]."""
    return -moment * APPLIED * math.sin(theta)


def turn_rotor(sim, rotor_parts, magnets, others, steps, degrees_per_step, order, tolerance):
    """Turns the rotor (the volume attributes `rotor_parts`) step by step; returns the list of
    (angle [rad], torque [N m]) after each step. `magnets` is the magnets' material name and
    volume attribute, `others` the (name, volume attributes) of every other material, and
    `tolerance` the field solver's relative one."""
    magnet_name, magnet = magnets
    dt = 1e-3  # s; the field solution is magnetostatic, the step only sets the angle
    rotor = motion.RotatingMotion("rotor", rotor_parts @ vornel.Vol, (0, 0, 0), (0, 0, 1),
                                  degrees_per_step / 360.0 / dt)
    # One strip of the grid per layer of the mesh along the axis.
    sliding = motion.MeshMotionClockedSlidingInterface(ROTOR_SIDE @ vornel.Bnd, STATOR_SIDE @ vornel.Bnd, COLUMNS,
                                                       n_z=len(LAYERS) - 1)
    moving = vornel.RigidBodyMotionModel(sliding)
    moving.add_motion(rotor)
    sim.get_model_manager().add_model(moving)

    model = tdm.TimeDomainMagneticModel(order=order, magnetostatic_initialization=True)
    remanence = tdm.MagnetizationMethodVariable(motion.CffBodyFrameVector((REMANENCE, 0, 0), rotor))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial(magnet_name, magnet @ vornel.Vol, 1.0, None, remanence,
                                                              has_eddy_currents=False))
    for name, parts in others:
        model.add_material(tdm.TimeDomainMagneticGeneralMaterial(name, parts @ vornel.Vol, has_eddy_currents=False))
    model.add_condition(tdm.TangentialMagneticFieldBoundaryCondition("applied field", OUTER @ vornel.Bnd,
                                                                      (APPLIED / MU0, 0, 0)))
    model.add_condition(tdm.MatchingInterfaceCondition("sliding cylinder", STATOR_SIDE @ vornel.Bnd,
                                                       ROTOR_SIDE @ vornel.Bnd))
    model.get_solver().set_relative_tolerance(tolerance)
    model.get_solver().set_iteration_number(2000)
    sim.get_model_manager().add_model(model)
    torque = tdm.MagneticTorqueReport("torque", magnet @ vornel.Vol)
    sim.get_report_manager().add_report(torque)

    runner = vornel.UnsteadyRunner(steps * dt, dt, 1)
    curve = []
    for step in range(1, steps + 1):
        runner.advance(1)
        curve.append((math.radians(step * degrees_per_step), torque.evaluate()[2]))
    return curve
