"""A private desktop keyring for the tests: a session bus of its own
(dbus-run-session) with gnome-keyring-daemon's secret service, a bus name
owner that never answers, and a stand-in libsecret-1.so.0 that lacks one
function."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUS_MARK = "KYO_LOGIN_TEST_PRIVATE_BUS"
SECRETS = "org.freedesktop.secrets"


def run_on_private_bus():
    """Re-runs this test program under dbus-run-session unless it already is."""
    if os.environ.get(BUS_MARK) == "1":
        return
    env = dict(os.environ, **{BUS_MARK: "1"})
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv, env)


def name_has_owner(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10).stdout
    return b"true" in out


def wait_for_name(name, present=True, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if name_has_owner(name) == present:
            return
        time.sleep(0.05)
    raise RuntimeError("%s did not %s the session bus" % (name, "join" if present else "leave"))


def end_process(proc, seconds=10):
    """Ends proc with SIGTERM, or SIGKILL when it is still there after seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Keyring:
    """gnome-keyring-daemon with an unlocked "login" collection as default, in
    a folder of its own that stop() removes (also when starting failed)."""

    def __init__(self):
        self.proc = None
        self.home = tempfile.mkdtemp(prefix="kyo-keyring-")
        try:
            env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, "data"),
                       XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
            self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                         env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            self.proc.stdin.write(b"test-password")
            self.proc.stdin.close()
            wait_for_name(SECRETS)
            # The login collection exists once an item was stored in it.
            self.store({"service": "kyo-test", "account": "warm-up"}, "x")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Ends the daemon, so that nothing writes in its folder any more, then
        removes the folder."""
        try:
            if self.proc:
                proc, self.proc = self.proc, None
                end_process(proc)
                wait_for_name(SECRETS, present=False)
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def store(self, attributes, secret, label="test"):
        args = ["secret-tool", "store", "--label=" + label]
        for key, value in attributes.items():
            args += [key, value]
        subprocess.run(args, input=secret.encode(), check=True, timeout=10)

    def lookup(self, attributes):
        args = ["secret-tool", "lookup"]
        for key, value in attributes.items():
            args += [key, value]
        proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        return proc.stdout.decode() if proc.returncode == 0 else None

    def lock(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", SECRETS, "--object-path", "/org/freedesktop/secrets",
                        "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"],
                       check=True, stdout=subprocess.DEVNULL, timeout=10)


SILENT_OWNER = r"""
import sys, time
import dbus
bus = dbus.SessionBus()
bus.request_name(sys.argv[1], dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
print("owned", flush=True)
while True:
    time.sleep(3600)
"""


class SilentOwner:
    """Owns the secret service's bus name and never answers a call."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", SILENT_OWNER, SECRETS], stdout=subprocess.PIPE)
        self.proc.stdout.readline()

    def stop(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        wait_for_name(SECRETS, present=False)


STUB_FUNCTIONS = ["secret_password_store_sync", "g_error_free", "secret_service_get_sync",
                  "secret_collection_for_alias_sync", "secret_collection_get_locked", "g_object_unref",
                  "secret_service_search_sync", "secret_item_get_locked", "secret_item_get_secret",
                  "secret_value_get_text", "secret_value_unref", "secret_item_delete_sync", "g_str_hash",
                  "g_str_equal", "g_hash_table_new", "g_hash_table_insert", "g_hash_table_unref",
                  "g_list_free_full"]


def stub_library(folder, missing):
    """Builds folder/libsecret-1.so.0 with every function but `missing`; each
    one aborts when called."""
    source = os.path.join(folder, "stub.c")
    with open(source, "w") as f:
        f.write("#include <stdlib.h>\n")
        for name in STUB_FUNCTIONS:
            if name != missing:
                f.write("void %s(void) { abort(); }\n" % name)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(folder, "libsecret-1.so.0"), source], check=True)
    return folder


def scoped_service(profile):
    digest = hashlib.sha256(profile.encode()).hexdigest()[:16]
    return "KyoIsolated-%s/Kyo/PersonCredential" % digest
