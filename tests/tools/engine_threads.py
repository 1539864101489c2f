"""The thread settings that ctest gives the tests running a compute engine
(KYO_TEST_ENGINE_ENV in tests/CMakeLists.txt). A harness that starts programs
with an environment of its own passes these on, so the engines keep the small
fixed thread count on a busy machine."""
import os

NAMES = ("KHA_OMNI_CPU_BACKEND_THREADS", "KHA_OMNI_FEATURE_THREADS", "KHA_OMNI_POS_THREADS",
         "OMP_THREAD_LIMIT", "LP_NUM_THREADS")


def inherited():
    """The settings present in this process's environment."""
    return {k: os.environ[k] for k in NAMES if k in os.environ}
