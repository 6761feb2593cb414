"""What a run writes to the console: errors, solver output, the iteration table."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import vornel

import model_setups

LAUNCH = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "launch"


# The processes of the job this test run belongs to, as the launcher tells them before MPI starts.
JOB_SIZE = int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1"))


def single_process_only():
    from mpi4py import MPI
    size = MPI.COMM_WORLD.size if MPI.Is_initialized() else JOB_SIZE
    if size > 1:
        pytest.skip("starts a job of its own")


# A check done the same way on each process (argument conversion, docstrings, files of the
# repository): every process of a parallel run would only do it again.
same_on_every_process = pytest.mark.skipif(JOB_SIZE > 1, reason="involves no other process")


def job_environment():
    # The job of its own must not think it belongs to this process's MPI run.
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PMIX_", "OMPI_", "PRTE_")) or key.startswith("OMPI_ALLOW_RUN_AS_ROOT")}
    # More processes than cores wait in turn: a waiting process that spins instead of giving
    # its core away makes a job of three on two cores several times slower.
    env.update(OMPI_MCA_btl="self,sm", OMPI_MCA_pml="ob1", OMPI_MCA_rmaps_base_oversubscribe="1",
               OMPI_MCA_mpi_yield_when_idle="1")
    return env


def launch(script, processes, *arguments):
    """Runs `script` as scripts/run does: under mpirun, through the launcher's output filter."""
    command = [sys.executable, str(LAUNCH), "mpirun", "--oversubscribe", "-np", str(processes),
               sys.executable, str(script), *map(str, arguments)]
    done = subprocess.run(command, capture_output=True, timeout=180, env=job_environment())
    assert b"\0" not in done.stdout + done.stderr
    return done.returncode, done.stdout.decode(), done.stderr.decode()


FAILING = textwrap.dedent("""
    import os
    import sys
    import vornel
    from vornel import thermal
    case = sys.argv[2]
    # Before MPI starts: no process knows of the others.
    if case == "before MPI":
        from vornel import thermall
    if case == "before MPI, one" and os.environ["OMPI_COMM_WORLD_RANK"] == "1":
        raise RuntimeError("only on process 1, before MPI")
    sim = vornel.Simulation.New("failing", sys.argv[1], verbosity_level=vornel.Verbosity.ERROR)
    from mpi4py import MPI
    rank = MPI.COMM_WORLD.rank
    if case == "everywhere":
        # Refused on every process alike: nothing fixes the steady temperature.
        model = thermal.SolidTemperatureModel()
        model.add_material(thermal.SolidTemperatureMaterial("steel", [1, 2] @ vornel.Vol, 45.0, 470.0, 7850.0))
        sim.get_model_manager().add_model(model)
        vornel.SteadyRunner(1)
        sim.run()
    if case == "one" and rank == 1:
        raise RuntimeError("only on process 1")
    if case == "differ":
        MPI.COMM_WORLD.Barrier()
        raise RuntimeError(f"process {rank} has its own reason")
    # The others wait where a collective call of the script would.
    MPI.COMM_WORLD.Barrier()
""")


@pytest.mark.parametrize("processes", [2, 3])
@pytest.mark.parametrize("case", ["everywhere", "one", "differ", "before MPI", "before MPI, one"])
def test_an_error_is_printed_once_and_the_launcher_says_one_line(cube_mesh, shared_dir, processes, case):
    single_process_only()
    script = pathlib.Path(shared_dir) / "failing.py"
    script.write_text(FAILING)
    status, out, err = launch(script, processes, cube_mesh, case)
    assert status == 1
    assert out == ""
    lines = err.splitlines()
    assert lines[-1] == "The MPI job ended with exit status 1."
    for boilerplate in ("MPI_ABORT", "prterun", "mpirun", "Caught signal", "-----"):
        assert boilerplate not in err
    if case in ("everywhere", "before MPI"):
        assert err.count("Traceback") == 1
        assert lines[0] == f"All {processes} processes raised this error:"
        assert ("Nothing fixes the temperature" if case == "everywhere" else
                "ImportError: cannot import name 'thermall' from 'vornel'") in err
        assert "[rank" not in err
    elif case in ("one", "before MPI, one"):
        assert err.count("Traceback") == 1
        assert all(line.startswith("[rank 1] ") for line in lines[:-1])
        assert lines[-2] == "[rank 1] RuntimeError: only on process 1" + (", before MPI" if "before" in case else "")
    else:
        assert err.count("Traceback") == processes
        for rank in range(processes):
            assert f"[rank {rank}] RuntimeError: process {rank} has its own reason" in lines
        assert all(line.startswith("[rank ") for line in lines[:-1])


# A heat run on the cube that the exit scripts stop at various points; argv[2] names the case.
EXIT_SCRIPT_START = textwrap.dedent("""
    import sys
    import time
    import vornel
    from vornel import thermal
    from mpi4py import MPI
    case = sys.argv[2]
    sim = vornel.Simulation.New("exiting", sys.argv[1], verbosity_level=vornel.Verbosity.ERROR)
    rank = MPI.COMM_WORLD.rank
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", [1, 2] @ vornel.Vol, 45.0, 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition("cold", 1 @ vornel.Bnd, 300.0)])
    sim.get_model_manager().add_model(model)
    vornel.UnsteadyRunner(1.0, 0.5, 1)
""")


def launch_exit_script(shared_dir, name, text, processes, cube_mesh, case):
    """Runs one of the exit scripts under mpirun, which must end within a minute."""
    single_process_only()
    script = pathlib.Path(shared_dir) / name
    script.write_text(text)
    started = time.monotonic()
    ended = launch(script, processes, cube_mesh, case)
    assert time.monotonic() - started < 60
    return ended


EXITING = EXIT_SCRIPT_START + textwrap.dedent("""
    if case == "before the run" and rank == 1:
        sys.exit(3)
    if case == "everywhere":
        sys.exit(3)
    sim.run()
    if case == "after the run" and rank == 1:
        sys.exit(3)
    # The others wait where a collective call of the script would.
    MPI.COMM_WORLD.Barrier()
""")


@pytest.mark.parametrize("processes", [2, 3])
@pytest.mark.parametrize("case", ["before the run", "after the run", "everywhere"])
def test_a_process_that_exits_with_a_failure_status_ends_the_job(cube_mesh, shared_dir, processes, case):
    # Finalising MPI is collective: the process that exits would wait there for ever, and the
    # others in the collective call they had reached.
    status, out, err = launch_exit_script(shared_dir, "exiting.py", EXITING, processes, cube_mesh, case)
    assert status == 3, err
    lines = err.splitlines()
    assert lines[-1] == "The MPI job ended with exit status 3."
    if case == "everywhere":
        assert "ended with exit status 3 (sys.exit)" not in err
    else:
        assert ("[rank 1] Process 1 ended with exit status 3 (sys.exit) while the other processes went on; "
                "ending the whole job.") in lines
    for boilerplate in ("MPI_ABORT", "prterun", "mpirun", "Caught signal", "-----"):
        assert boilerplate not in err


SUCCEEDING = EXIT_SCRIPT_START + textwrap.dedent("""
    if case == "one leaves before the run" and rank == 1:
        sys.exit(0)
    sim.run()
    if case == "one leaves while the others read a report":
        if rank == 1:
            sys.exit(0)
        vornel.VolumeAverageReport("mean", cff_name="Temperature").evaluate()
    if case == "the main process works on":
        if rank != 0:
            sys.exit(0)
        # Longer than any call of the library is waited for.
        time.sleep(12)
        print("done", flush=True)
""")


@pytest.mark.parametrize("processes, case", [(2, "one leaves before the run"), (3, "one leaves before the run"),
                                             (2, "one leaves while the others read a report"),
                                             (3, "one leaves while the others read a report"),
                                             (2, "the main process works on")])
def test_a_process_that_exits_with_success_ends_the_job_only_when_the_others_cannot_end(cube_mesh, shared_dir,
                                                                                       processes, case):
    # The others went into a run that needs the process that left: the job would wait for
    # ever. A process that only works on in its script after the others left is waited for.
    status, out, err = launch_exit_script(shared_dir, "succeeding.py", SUCCEEDING, processes, cube_mesh, case)
    if case == "the main process works on":
        assert (status, out.splitlines()[-1]) == (0, "done"), err
        return
    assert status == 1, err
    lines = err.splitlines()
    assert lines[-1] == "The MPI job ended with exit status 1."
    # Whichever of the others reached the call first is the one named.
    named = [f"[rank 1] Process 1 ended its script while process {other} went on into a call that every process "
             "must make; ending the whole job." for other in range(processes) if other != 1]
    assert any(line in lines for line in named), err
    for boilerplate in ("MPI_ABORT", "prterun", "mpirun", "Caught signal", "-----"):
        assert boilerplate not in err


def test_an_interrupted_job_says_one_line(cube_mesh, shared_dir):
    # Ctrl-C reaches the launcher and scripts/launch alike (the terminal's process group).
    single_process_only()
    script = pathlib.Path(shared_dir) / "endless.py"
    script.write_text(textwrap.dedent("""
        import sys
        import vornel
        from vornel import thermal
        sim = vornel.Simulation.New("endless", sys.argv[1], verbosity_level=vornel.Verbosity.ERROR)
        model = thermal.SolidTemperatureModel()
        model.add_material(thermal.SolidTemperatureMaterial("steel", [1, 2] @ vornel.Vol, 45.0, 470.0, 7850.0))
        model.add_conditions([thermal.TemperatureCondition("cold", 1 @ vornel.Bnd, 300.0)])
        sim.get_model_manager().add_model(model)
        vornel.UnsteadyRunner(1.0e9, 1.0, 1)
        if vornel.Machine.is_main_process():
            print("started", flush=True)
        sim.run()
    """))
    command = [sys.executable, str(LAUNCH), "mpirun", "--oversubscribe", "-np", "2", sys.executable, str(script),
               cube_mesh]
    job = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=job_environment(),
                           start_new_session=True)
    try:
        assert job.stdout.readline() == b"started\n"
        # Well inside the run, as a user's Ctrl-C comes; a user who sees no answer at once
        # presses it again, which the launcher answers with a line of its own.
        time.sleep(5)
        os.killpg(job.pid, signal.SIGINT)
        time.sleep(0.2)
        os.killpg(job.pid, signal.SIGINT)
        out, err = job.communicate(timeout=120)
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
    assert b"\0" not in out + err
    assert job.returncode != 0
    lines = err.decode().splitlines()
    assert lines[-1] == f"The MPI job ended with exit status {job.returncode}.", err.decode()
    for boilerplate in ("Abort is in progress", "[warn] Epoll", "MPI_ABORT", "prterun", "Caught signal", "-----"):
        assert boilerplate not in err.decode()


def test_a_job_that_succeeds_passes_its_output_through_unchanged(shared_dir):
    # The MPI launcher installed here now and then hands a line of one stream to the other
    # (its processes write standard output to a terminal it reads beside their error pipe), so
    # what the filter does to a job's output is shown on a stand-in for the launcher that
    # writes both streams in a known order: blank lines, a notice with a rule, a caught signal
    # that the job outlived.
    single_process_only()
    job = pathlib.Path(shared_dir) / "job.py"
    job.write_text(textwrap.dedent("""
        import sys, time
        def say(stream, text):
            stream.write(text)
            stream.flush()
            time.sleep(0.02)
        say(sys.stdout, "out 0\\n")
        say(sys.stderr, "err 0\\n\\n")
        say(sys.stdout, "\\nout 1\\n")
        say(sys.stderr, "-" * 30 + "\\nToo few slots for the job\\n" + "-" * 30 + "\\n")
        say(sys.stderr, "err 1\\nCaught signal. Bye.\\n")
    """))
    done = subprocess.run([sys.executable, str(LAUNCH), sys.executable, str(job)], capture_output=True, timeout=60)
    assert (done.returncode, done.stdout.decode(), done.stderr.decode()) == (
        0, "out 0\n\nout 1\n",
        "err 0\n\n" + "-" * 30 + "\nToo few slots for the job\n" + "-" * 30 + "\nerr 1\nCaught signal. Bye.\n")


@pytest.mark.parametrize("before", ["", "     2005 |  5.490863e-06 |"], ids=["own line", "after a line without end"])
def test_the_launchers_notice_is_cut_where_it_meets_a_processs_unended_line(shared_dir, before):
    # Under load the launcher writes its notice while a process's line still lacks its newline:
    # the rule that opens the notice then ends that line.
    single_process_only()
    rule = "-" * 74
    job = pathlib.Path(shared_dir) / "interrupted.py"
    job.write_text(textwrap.dedent(f"""
        import sys, time
        def say(stream, text):
            stream.write(text)
            stream.flush()
            time.sleep(0.02)
        say(sys.stderr, "Abort is in progress...hit ctrl-c again to forcibly terminate\\n\\n")
        say(sys.stderr, {before!r})
        say(sys.stderr, "{rule}\\nMPI_ABORT was invoked on rank 0 in communicator MPI_COMM_WORLD\\n"
                        "  Errorcode: 143\\n{rule}\\n")
        sys.exit(1)
    """))
    done = subprocess.run([sys.executable, str(LAUNCH), sys.executable, str(job)], capture_output=True, timeout=60)
    shown = [before] if before else []
    assert done.returncode == 1
    assert done.stderr.decode().splitlines() == shown + ["The MPI job ended with exit status 1."]


def test_machine_print_joins_its_arguments_and_needs_the_machine():
    single_process_only()
    script = textwrap.dedent("""
        import vornel
        try:
            vornel.Machine.print("before", 1, 2.5)
        except RuntimeError as error:
            print(error)
        sim = vornel.Simulation.New("printing", verbosity_level=vornel.Verbosity.ERROR)
        vornel.Machine.print("after", [1, 2], 2.5)
        vornel.Machine.print()
    """)
    env = job_environment()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "isMainProcess() called before Machine object was created\nafter[1, 2]2.5\n\n"


def table_lines(text):
    return [line for line in text.splitlines() if line.endswith("|")]


def heated_cube(simulation):
    from vornel import thermal
    model = thermal.SolidTemperatureModel()
    model.add_material(thermal.SolidTemperatureMaterial("steel", [1, 2] @ vornel.Vol, 45.0, 470.0, 7850.0))
    model.add_conditions([thermal.TemperatureCondition("cold", 1 @ vornel.Bnd, 300.0),
                          thermal.VolumetricHeatSourceCondition("heating", [1, 2] @ vornel.Vol, 1.0e5)])
    simulation.get_model_manager().add_model(model)
    return model


def test_an_unsteady_table_numbers_its_rows_across_its_steps(simulation, capfd):
    heated_cube(simulation)
    runner = vornel.UnsteadyRunner(1.0, 0.25, 2)
    capfd.readouterr()
    for _ in range(3):
        runner.advance(1)
    first = table_lines(capfd.readouterr().out)
    simulation.reset()
    simulation.run()
    second = table_lines(capfd.readouterr().out)
    if not vornel.Machine.is_main_process():
        assert first == second == []
        return
    header = "Iteration |   Temperature |"
    assert [first[0], second[0]] == [header, header]
    assert [int(line.split("|")[0]) for line in first[1:]] == [1, 2, 3, 4, 5, 6]
    assert header not in second[1:] and len(second) == 1 + 8


@pytest.mark.parametrize("make", [lambda: vornel.SteadyRunner(2), lambda: vornel.UnsteadyRunner(0.5, 0.25, 1)],
                         ids=["steady", "unsteady"])
def test_a_runner_made_after_a_run_starts_its_table_with_the_header(simulation, capfd, make):
    heated_cube(simulation)
    make()
    simulation.run()
    first = table_lines(capfd.readouterr().out)
    make()
    simulation.run()
    second = table_lines(capfd.readouterr().out)
    if vornel.Machine.is_main_process():
        assert second[0] == first[0] and first[0] not in second[1:] and len(second) == len(first)


def test_a_steady_table_numbers_advanced_iterations_from_the_one_reached(simulation, capfd):
    heated_cube(simulation)
    runner = vornel.SteadyRunner(3)
    simulation.run()
    run = table_lines(capfd.readouterr().out)
    simulation.reset()
    runner.advance(1)
    runner.advance(2)
    advanced = table_lines(capfd.readouterr().out)
    if vornel.Machine.is_main_process():
        assert [line.split("|")[0].strip() for line in run] == ["Iteration", "1", "2", "3"]
        # A row carries the iteration number plus one: advance gives its first iteration the
        # number after the one reached, 1 after a reset, where run gives it 0.
        # The header comes with the rows of iterations 0, 25, 50, ...
        assert [line.split("|")[0].strip() for line in advanced] == ["2", "3", "4"]


def test_the_iteration_function_reads_the_iteration_number_one_below_its_row(simulation, capfd):
    heated_cube(simulation)
    iteration = vornel.VolumeAverageReport("iteration", [1, 2] @ vornel.Vol, "Iteration")
    runner = vornel.SteadyRunner(1)
    capfd.readouterr()
    simulation.run()
    seen = [iteration.evaluate()]
    # A second run solves nothing, and sets the function to the iteration reached.
    simulation.run()
    seen.append(iteration.evaluate())
    simulation.reset()
    runner.advance(1)
    seen.append(iteration.evaluate())
    rows = [line.split("|")[0].strip() for line in table_lines(capfd.readouterr().out)]
    assert seen == [pytest.approx(0.0), pytest.approx(1.0), pytest.approx(1.0)]
    if vornel.Machine.is_main_process():
        assert rows == ["Iteration", "1", "2"]


def test_a_long_steady_table_repeats_its_header_every_25_rows(simulation, capfd):
    heated_cube(simulation)
    vornel.SteadyRunner(30)
    capfd.readouterr()
    simulation.run()
    lines = table_lines(capfd.readouterr().out)
    if vornel.Machine.is_main_process():
        header = "Iteration |   Temperature |"
        assert [i for i, line in enumerate(lines) if line == header] == [0, 26]
        assert len(lines) == 32 and lines[27].split("|")[0].strip() == "26"


LEVELS = [vornel.Verbosity.ERROR, vornel.Verbosity.WARNING, vornel.Verbosity.DEFAULT, vornel.Verbosity.INFO]
TAGS = {"[ERROR]": vornel.Verbosity.ERROR, "[WARNING]": vornel.Verbosity.WARNING, "[INFO]": vornel.Verbosity.INFO,
        "[DEBUG]": vornel.Verbosity.DEBUG}
# The models whose run is a linear solve of the multigrid solver layer, which prints its
# iterations only when its solver is set verbose.
KRYLOV = ("thermal", "electrostatics", "structural", "wall_distance")
# The finite-element library writes its solvers' lines to its own stream, which the levels do
# not touch.
LIBRARY_LINE = re.compile(r"^(GMRES|FGMRES|PCG|MINRES|BiCGSTAB|SLI)\b|^\s*(Pass|Iteration)\s*:")


@pytest.mark.parametrize("level", LEVELS, ids=lambda level: level.name)
@pytest.mark.parametrize("name", list(model_setups.FIELD_MODELS))
def test_every_line_of_a_run_is_written_at_its_level(cube_mesh, capfd, name, level):
    # What a level shows: ERROR and WARNING the iteration table and tagged lines of their
    # severity only, DEFAULT also untagged lines (the banner, the progress), INFO also the
    # set-up.
    sim = vornel.Simulation.New("levels", cube_mesh, verbosity_level=level)
    capfd.readouterr()
    model_setups.run(sim, model_setups.FIELD_MODELS[name])
    out = capfd.readouterr().out
    if not vornel.Machine.is_main_process():
        assert out == ""
        return
    for line in out.splitlines():
        if line.endswith("|"):
            continue  # the iteration table, at every level
        if LIBRARY_LINE.match(line):
            continue
        tag = next((tag for tag in TAGS if line.startswith(tag)), None)
        if tag is None:
            assert level.value <= vornel.Verbosity.DEFAULT.value, f"an untagged line at {level.name}: {line!r}"
        else:
            assert TAGS[tag].value >= level.value, f"a line of {tag} at {level.name}: {line!r}"
    summaries = [line for line in out.splitlines() if line.startswith("[INFO]") and "iterations" in line.lower()]
    if name in KRYLOV:
        assert not summaries, out
