"""Times `kyo-cli login` (a one-time-code sign-in against a loopback stand-in
access endpoint) up to the stored credential: with owner-only files, with a
real keyring (gnome-keyring on a private session bus), and with a keyring
that never answers (at most one 3000 ms wait per run is the goal).

Usage: login_bench.py KYO_CLI [RUNS]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli"))
sys.path.insert(0, os.path.join(ROOT, "tests", "cli-login"))
from keyring_session import Keyring, SilentOwner, run_on_private_bus  # noqa: E402
from standin_server import StandIn  # noqa: E402

PREFIX = "/access/v1"


def script(runs):
    token = "kyp1." + "B" * 43
    return [{"path": PREFIX + "/otp-challenges", "body": {"challenge_id": "c"}},
            {"path": PREFIX + "/otp-verifications",
             "body": {"person": {"person_id": "p-1", "email_address": "a@example.org"},
                      "person_credential": {"token": token}}}] * runs


def sign_in(cli, endpoint, bus):
    root = tempfile.mkdtemp(prefix="kyo-login-bench-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "LANG": "C.UTF-8",
           "KYO_ISOLATED_PROFILE_DIR": os.path.join(root, "profile"), "KYO_CLI_ASSUME_INTERACTIVE": "1",
           "KYO_ACCESS_ENDPOINT": endpoint}
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    started = time.monotonic()
    proc = subprocess.run([cli, "login"], env=env, input=b"a@example.org\n1\n", stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
    elapsed = (time.monotonic() - started) * 1000
    shutil.rmtree(root, ignore_errors=True)
    if proc.returncode != 0:
        raise RuntimeError("kyo-cli login failed: %s" % proc.stderr.decode())
    return elapsed


def figures(name, cli, endpoint, bus, runs):
    times = [sign_in(cli, endpoint, bus) for _ in range(runs)]
    print("%-34s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%d runs)"
          % (name, statistics.median(times), min(times), max(times), runs))


def main():
    run_on_private_bus()
    cli = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    server = StandIn(script(runs * 3)).start()
    endpoint = server.url + PREFIX
    try:
        figures("login, credential in files", cli, endpoint, False, runs)
        keyring = Keyring()
        try:
            figures("login, credential in the keyring", cli, endpoint, True, runs)
        finally:
            keyring.stop()
        silent = SilentOwner()
        try:
            figures("login, keyring never answers", cli, endpoint, True, 1)
        finally:
            silent.stop()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
