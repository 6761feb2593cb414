"""The control server and a script working on the same objects at once."""
import http.client
import json
import os
import socket
import threading
import time

import pytest

import vornel
from mpi4py import MPI


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def served(cube_mesh, tmp_path, monkeypatch):
    """A simulation with its control server, and the server's port and token (main process)."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    # Chosen before MPI runs: only the main process's port is ever bound.
    port = _free_port()
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    monkeypatch.setenv("VORNEL_SERVER_PORT", str(port))
    sim = vornel.Simulation.New("served", cube_mesh, enable_server_mode=True, verbosity_level=vornel.Verbosity.ERROR)
    port = MPI.COMM_WORLD.bcast(port)
    token = None
    if MPI.COMM_WORLD.rank == 0:
        token = (runtime / "vornel" / f"server-{port}.token").read_text().strip()
    yield sim, port, token
    del sim


def _get(port, token, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path, headers={"Authorization": f"Bearer {token}"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def test_a_client_reads_the_configuration_while_the_script_changes_it(served):
    sim, port, token = served
    replies = []
    failures = []
    done = threading.Event()

    def client():
        try:
            while not done.is_set() and len(replies) < 200:
                status, body = _get(port, token, "/config")
                assert status == 200, body
                replies.append(json.loads(body))
        except Exception as error:  # reported by the test thread
            failures.append(error)

    reader = threading.Thread(target=client) if MPI.COMM_WORLD.rank == 0 else None
    if reader:
        reader.start()
    reports = sim.get_report_manager()
    models = sim.get_model_manager()
    # The main process changes the objects until the client has read them often enough;
    # nothing here is collective, so the other processes need not keep step.
    deadline = time.monotonic() + 30
    round = 0
    while (len(replies) < 200 and not failures and time.monotonic() < deadline) if reader else round < 300:
        reports.add_reports([vornel.MinMaxReport(f"r{k}") for k in range(20)])
        if round == 10:
            models.add_model(vornel.PartitionModel())
        if round == 20:
            models.add_model(vornel.RefinementModel())
        reports.clear_reports()
        round += 1
    done.set()
    if reader:
        reader.join(timeout=60)
        assert not reader.is_alive()
        assert not failures, failures
        assert replies
        # Every reply is one consistent state: all twenty reports of a round or none.
        assert {len(reply["ReportManager"]["Reports"]) for reply in replies} <= {0, 20}
