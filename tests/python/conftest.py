import gc

import mpi4py
import pytest

# MPI belongs to vornel: mpi4py only joins it, and neither starts nor ends it.
mpi4py.rc.initialize = False
mpi4py.rc.finalize = False
from mpi4py import MPI  # noqa: E402


@pytest.fixture(autouse=True)
def collect_after_each_test():
    # Collective destructors must run on every process at the same point: no process goes
    # on to the next test before all have collected.
    yield
    gc.collect()
    if MPI.Is_initialized() and not MPI.Is_finalized():
        MPI.COMM_WORLD.Barrier()
