import gc
import hashlib
import os
import re
import sys
import traceback

import mpi4py
import pytest

# MPI belongs to vornel: mpi4py only joins it, and neither starts nor ends it.
mpi4py.rc.initialize = False
mpi4py.rc.finalize = False
from mpi4py import MPI  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from meshes import write_cube  # noqa: E402


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # Once a failure is reported, its frames let go of their locals: a simulation a failed
    # test held would otherwise outlive it, and every later test of the process would find
    # one already made.
    yield
    if call.excinfo is not None:
        traceback.clear_frames(call.excinfo.tb)


# The library's errors reach scripts in the user's words: a scope of a library the system
# stands on ("mfem::ParMesh", "nb::detail"), or of the system's own internal namespaces, in
# the text of an error the suite provokes fails the test that provoked it. A class and method
# of the system's API that a message names as its own ("MonitorTrait::setEvents must be called
# ...") are not internals. Seen where an error first enters a test's own frame, which is where
# a call into the module raises it; the check costs nothing while no error is raised.
CPP_NAMES = re.compile(r"\b(?:mfem|nb|nanobind|nlohmann|exprtk|hypre|HYPRE|vornel|detail)::~?[A-Za-z_]")
HERE = os.path.dirname(os.path.abspath(__file__)) + os.sep
internal_names = []


def note_internal_names(code, offset, exception):
    if (not code.co_filename.startswith(HERE) or type(exception).__module__ != "builtins"
            or isinstance(exception, AssertionError)):
        return
    traceback_ = exception.__traceback__
    if traceback_ is not None and traceback_.tb_next is not None:
        return  # raised deeper, already seen there
    try:
        text = str(exception)
    except Exception:  # noqa: BLE001 - an unprintable error has no text to check
        return
    if CPP_NAMES.search(text):
        line = traceback_.tb_lineno if traceback_ is not None else code.co_firstlineno
        internal_names.append(f"{type(exception).__name__} at {os.path.basename(code.co_filename)}:{line}: {text}")


MESSAGES_TOOL = 4
sys.monitoring.use_tool_id(MESSAGES_TOOL, "vornel error texts")
sys.monitoring.register_callback(MESSAGES_TOOL, sys.monitoring.events.RAISE, note_internal_names)
sys.monitoring.set_events(MESSAGES_TOOL, sys.monitoring.events.RAISE)


def pytest_configure(config):
    config.addinivalue_line("markers", "library_words: the test provokes an error that reaches the script in the "
                                       "finite-element library's own words, which name its functions")


@pytest.fixture(autouse=True)
def errors_name_no_internals(request):
    internal_names.clear()
    yield
    found = list(internal_names)
    internal_names.clear()
    if request.node.get_closest_marker("library_words") is None:
        assert not found, "errors that name C++ internals:\n" + "\n".join(found)


@pytest.hookimpl(trylast=True)
def pytest_collection_finish(session):
    # What collection built (the test modules, their parameters, pytest's own tree) lives for
    # the whole session: set aside from the collector, it is not walked again by the collection
    # after every test, which otherwise costs tens of milliseconds each time. Only what a test
    # leaves behind is then looked at.
    gc.collect()
    gc.freeze()


def pytest_sessionfinish(session):
    # Back under the collector, so that the end of the interpreter still frees it.
    gc.unfreeze()


@pytest.fixture(autouse=True)
def collect_after_each_test():
    # Collective destructors must run on every process at the same point: no process goes
    # on to the next test before all have collected.
    yield
    gc.collect()
    if MPI.Is_initialized() and not MPI.Is_finalized():
        MPI.COMM_WORLD.Barrier()


@pytest.fixture
def shared_dir(request, tmp_path):
    """A directory that every process of the run sees under the same path.

    The library writes files on the main process only and reads them on all, so a per-process
    temporary directory would not do under mpirun.
    """
    job = os.environ.get("PMIX_NAMESPACE")
    if job is None:
        return tmp_path
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", f"{job}-{request.node.name}")
    # A test named by a long parameter would pass the file system's limit on a name: it keeps
    # its start and a digest of the whole, the same on every process.
    if len(name) > 120:
        name = f"{name[:100]}-{hashlib.sha1(name.encode()).hexdigest()[:16]}"
    path = os.path.join("/tmp", "vornel-pytest", name)
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture
def cube_mesh(shared_dir):
    return write_cube(os.path.join(shared_dir, "cube.mesh"))


@pytest.fixture
def simulation(cube_mesh):
    """The one simulation of the process, over the generated cube, gone after the test."""
    import vornel

    sim = vornel.Simulation.New("test", cube_mesh, verbosity_level=vornel.Verbosity.ERROR)
    yield sim
    del sim
    gc.collect()


def pytest_addoption(parser):
    parser.addoption("--shard", metavar="K/N", default=None,
                     help="run only the K-th of N interleaved parts of the collected tests (K from 1), "
                          "so that CTest can run the parts side by side")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    # Every N-th test from the K-th on: neighbours in a file often share their cost, so taking
    # them in turn keeps the parts even. The collected order is the same on every process, so
    # under mpirun all processes run the same tests.
    shard = config.getoption("--shard")
    if shard is None:
        return
    k, n = (int(part) for part in shard.split("/"))
    if not 1 <= k <= n:
        raise pytest.UsageError(f"--shard {shard}: K must be from 1 to N")
    kept = [item for index, item in enumerate(items) if index % n == k - 1]
    config.hook.pytest_deselected(items=[item for index, item in enumerate(items) if index % n != k - 1])
    items[:] = kept
