import pytest


@pytest.fixture(scope="session")
def native():
    import vantorel_engine._vantorel as module

    return module
