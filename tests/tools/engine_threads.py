"""The thread settings that ctest gives the tests running a compute engine
(KYO_TEST_ENGINE_ENV in tests/CMakeLists.txt). A harness that starts programs
with an environment of its own passes these on, so the engines keep the small
fixed thread count on a busy machine."""
import os


def inherited():
    """The settings named in KYO_TEST_ENGINE_THREAD_NAMES, as this process has them."""
    names = [n for n in os.environ.get("KYO_TEST_ENGINE_THREAD_NAMES", "").split(",") if n]
    return {n: os.environ[n] for n in names if n in os.environ}


def side_by_side(fn, items, jobs=2):
    """Yields fn(item) for each item, in the items' order, with jobs items
    running at a time. For a test whose runs are each mostly one thread's work
    (a model file read, a template rendered): the two processors the test
    holds both work. fn must keep its files apart from the other items'."""
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        yield from pool.map(fn, items)
