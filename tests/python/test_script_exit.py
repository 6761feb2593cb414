"""Every model's script, run as a user runs it (its own job under mpirun, on one and on two
processes), ends with exit status 0 and without a word from MPI: nothing the script made may
reach MPI after the job has finished with it."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import vornel
from vornel.electromagnetics import timedomainmagnetic as tdm
from vornel.electromagnetics import timeharmonicmagnetic as thmag

import test_records as records
from meshes import write_cube
from test_console_output import job_environment, single_process_only

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from coaxial_inductance import write_coax  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
WALLS = [1, 2, 3] @ vornel.Bnd


def t_omega_steady(sim):
    model = tdm.TimeDomainMagneticModel([1, 2] @ vornel.Vol, formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", [1, 2] @ vornel.Vol, 1.0, 6e7))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", WALLS))
    records.add(sim, model)
    vornel.SteadyRunner(1)


def t_omega_magnet(sim):
    # An insulating magnet beside a conductor, stepped in time.
    model = tdm.TimeDomainMagneticModel([1, 2] @ vornel.Vol, formulation=tdm.Formulation.TOmega)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", 1 @ vornel.Vol, 1.05,
                                                             tdm.ElectricConductivityMethodInsulating(),
                                                             remanent_flux_density=(0, 0, 1.2)))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("copper", 2 @ vornel.Vol, 1.0, 6e7))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", WALLS))
    records.add(sim, model)
    vornel.UnsteadyRunner(2e-3, 1e-3, 1)


def vector_potential_magnet(sim):
    model = tdm.TimeDomainMagneticModel([1, 2] @ vornel.Vol)
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("magnet", 1 @ vornel.Vol, 1.05, 0.0,
                                                             remanent_flux_density=(0, 0, 1.2)))
    model.add_material(tdm.TimeDomainMagneticGeneralMaterial("air", 2 @ vornel.Vol, 1.0, 0.0))
    model.add_condition(tdm.TangentialMagneticFluxBoundaryCondition("walls", WALLS))
    records.add(sim, model)
    vornel.UnsteadyRunner(2e-3, 1e-3, 1)


def harmonic_t_omega(sim):
    model = thmag.TimeHarmonicMagneticModel(50.0, formulation=thmag.Formulation.TOmega)
    model.add_material(thmag.TimeHarmonicMagneticGeneralMaterial("copper", [1, 2] @ vornel.Vol, 1.0, 6e7))
    model.add_condition(thmag.TangentialMagneticFluxBoundaryCondition("walls", WALLS))
    records.add(sim, model)
    vornel.SteadyRunner(1)


# Each row of the records' table (every model and coupling that a saved run covers) and the
# formulations and materials it leaves out, with the mesh each runs on.
SET_UPS = {row.id: (row.values[0].build, row.values[0].mesh) for row in records.ROWS}
SET_UPS.update({
    "time-domain-t-omega-steady": (t_omega_steady, "cube"),
    "time-domain-t-omega-unsteady": (records.t_omega_eddy, "cube"),
    "time-domain-t-omega-magnet": (t_omega_magnet, "cube"),
    "time-domain-magnet": (vector_potential_magnet, "cube"),
    "time-harmonic-t-omega": (harmonic_t_omega, "cube"),
})

SCRIPT = textwrap.dedent("""
    import sys
    # The test helpers read mpi4py; as in the suite, MPI is vornel's to start and to end.
    import mpi4py
    mpi4py.rc.initialize = False
    mpi4py.rc.finalize = False
    sys.path.insert(0, sys.argv[1])
    import vornel
    import test_script_exit
    build, _ = test_script_exit.SET_UPS[sys.argv[3]]
    sim = vornel.Simulation.New("script", sys.argv[2], verbosity_level=vornel.Verbosity.ERROR)
    build(sim)
    sim.run()
    print("script ran", flush=True)
""")


@pytest.fixture(scope="module")
def meshes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("script-exit")
    cube = write_cube(str(folder / "cube.mesh"))
    coax = str(folder / "coax.mesh")
    write_coax(coax, 2, (1, 1, 1), nz=1)
    script = folder / "script.py"
    script.write_text(SCRIPT)
    return {"cube": cube, "coax": coax, "script": str(script)}


@pytest.mark.parametrize("processes", [1, 2])
@pytest.mark.parametrize("name", SET_UPS)
def test_every_models_script_ends_with_exit_status_0(meshes, name, processes):
    single_process_only()
    _, mesh = SET_UPS[name]
    done = subprocess.run(["mpirun", "--oversubscribe", "-np", str(processes), sys.executable, meshes["script"],
                           str(HERE), meshes[mesh], name], capture_output=True, text=True, timeout=300,
                          env=job_environment())
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("script ran") == processes, done.stdout
    assert "MPI" not in done.stderr, done.stderr
