"""What the kyo-cli benches run with `PROGRAM [RUNS] [--busy]` share: the
number of runs, and every core kept busy (`yes` on each) with --busy."""
import contextlib
import os
import subprocess
import sys


def runs(default=200):
    """RUNS, the command line's second word when it is a number."""
    return int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else default


@contextlib.contextmanager
def busy_cores():
    """With --busy on the command line, a `yes` on each core while the block
    runs, all ended after it; yields whether the cores are busy."""
    busy = []
    if "--busy" in sys.argv:
        busy = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(os.cpu_count() or 1)]
    try:
        yield bool(busy)
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()
