"""The thread settings that ctest gives the tests running a compute engine
(KYO_TEST_ENGINE_ENV in tests/CMakeLists.txt). A harness that starts programs
with an environment of its own passes these on, so the engines keep the small
fixed thread count on a busy machine."""
import os


def inherited():
    """The settings named in KYO_TEST_ENGINE_THREAD_NAMES, as this process has them."""
    names = [n for n in os.environ.get("KYO_TEST_ENGINE_THREAD_NAMES", "").split(",") if n]
    return {n: os.environ[n] for n in names if n in os.environ}
