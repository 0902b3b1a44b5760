import pytest

import vantorel_engine as v


@pytest.fixture(params=["memory", "sqlite"])
def store_factory(request, tmp_path):
    """Makes context stores of one kind; SQLite stores made by one factory share one file."""
    if request.param == "memory":
        yield lambda: v.InMemoryContextStore()
    else:
        path = str(tmp_path / "context.db")
        yield lambda: v.SQLiteContextStore(path)


@pytest.fixture
def store(store_factory):
    return store_factory()


@pytest.fixture(params=["memory", "sqlite"])
def dispatch_store(request, tmp_path):
    if request.param == "memory":
        return v.InMemoryProviderDispatchReceiptStore()
    return v.SQLiteProviderDispatchReceiptStore(str(tmp_path / "dispatch.db"))
