import gc

import pytest


@pytest.fixture(autouse=True)
def collect_after_each_test():
    # Collective destructors must run on every process at the same point.
    yield
    gc.collect()
