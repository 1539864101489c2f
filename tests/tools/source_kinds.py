"""Sources of kinds that programs must read or refuse: a file on a loop
device (a block device), and a name that is renamed between a FIFO and a
file while a program starts; and folders on file systems that refuse what
programs may take for granted (writing, following links)."""
import contextlib
import fcntl
import os
import subprocess
import threading
import time

LOOP_CTL_GET_FREE = 0x4C82
LOOP_MAJOR = 7


class Unavailable(Exception):
    """No loop device can be had here; the text says why."""


def padded_copy(path, out, block=512):
    """A copy of PATH at OUT with zero bytes after it up to a whole number of
    blocks: a loop device holds whole 512-byte sectors only."""
    with open(path, "rb") as f:
        data = f.read()
    with open(out, "wb") as f:
        f.write(data + b"\0" * (-len(data) % block))
    return out


def _loop_support():
    if os.path.exists("/sys/module/loop") or os.path.exists("/dev/loop-control"):
        return True
    with open("/proc/devices") as f:
        return any(line.split()[1:] == ["loop"] for line in f if line.strip() and line.split()[0].isdigit())


@contextlib.contextmanager
def loop_device(path):
    """PATH (whole 512-byte sectors) attached read-only to a free loop
    device: yields the device's path and detaches it at the end. Raises
    Unavailable when not root, or when the kernel has no loop devices; the
    device nodes are made when the kernel has them and /dev lacks them."""
    if os.geteuid() != 0:
        raise Unavailable("a loop device needs root")
    if not _loop_support():
        raise Unavailable("the kernel has no loop devices (no /sys/module/loop, /dev/loop-control or "
                          "'loop' in /proc/devices)")
    if not os.path.exists("/dev/loop-control"):
        os.mknod("/dev/loop-control", 0o600 | 0o020000, os.makedev(10, 237))
    device = None
    for _ in range(10):  # another program may take the free device first
        with open("/dev/loop-control", "rb") as control:
            number = fcntl.ioctl(control, LOOP_CTL_GET_FREE)
        candidate = "/dev/loop%d" % number
        if not os.path.exists(candidate):
            os.mknod(candidate, 0o600 | 0o060000, os.makedev(LOOP_MAJOR, number))
        r = subprocess.run(["losetup", "-r", candidate, path], capture_output=True, text=True)
        if r.returncode == 0:
            device = candidate
            break
        last = r.stderr.strip()
    if device is None:
        raise Unavailable("losetup could not attach %s: %s" % (path, last))
    try:
        yield device
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True)


@contextlib.contextmanager
def tmpfs(point, options):
    """A small tmpfs mounted at the existing folder POINT with the mount
    OPTIONS ("ro", "nosymfollow", ...), unmounted at the end. Raises
    Unavailable when not root, without a mount program, or when the kernel
    refuses an option (nosymfollow came with Linux 5.10)."""
    if os.geteuid() != 0:
        raise Unavailable("mounting a tmpfs needs root")
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(["size=1m", "mode=0777"] + options), "tmpfs", point],
                           capture_output=True, text=True)
    except FileNotFoundError:
        raise Unavailable("no mount program")
    if r.returncode != 0:
        raise Unavailable("cannot mount a tmpfs with %s: %s" % (",".join(options), r.stderr.strip()))
    try:
        with open("/proc/self/mountinfo") as f:
            shown = [line.split()[5].split(",") for line in f if line.split()[4] == os.path.realpath(point)]
        missing = [o for o in options if not shown or o not in shown[-1]]
        if missing:
            raise Unavailable("the kernel mounted the tmpfs without %s" % ",".join(missing))
        yield point
    finally:
        subprocess.run(["umount", "-l", point], capture_output=True)


class RenameRace:
    """While it runs, NAME is renamed back and forth between a FIFO and a
    hard link of FILE, each for about `period` seconds; rename replaces NAME
    whole, so NAME always exists. A context manager."""

    def __init__(self, name, file, period=0.002):
        self.name, self.file, self.period = name, file, period
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.renames = 0

    def _run(self):
        spare = self.name + ".next"
        fifo = False
        while not self.stop.is_set():
            with contextlib.suppress(FileNotFoundError):
                os.unlink(spare)
            if fifo:
                os.mkfifo(spare)
            else:
                os.link(self.file, spare)
            os.rename(spare, self.name)
            self.renames += 1
            fifo = not fifo
            time.sleep(self.period)

    def __enter__(self):
        os.link(self.file, self.name)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        return False
