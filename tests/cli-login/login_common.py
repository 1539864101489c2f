"""Shared pieces of the kyo-cli sign-in tests: the stand-in access endpoint's
replies, credentials, running `kyo-cli login` with typed input, and the
profile's settings and credential files."""
import configparser
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cli"))
from e2e_common import CliTestCase, can_unshare, main  # noqa: E402,F401
from standin_server import header  # noqa: E402,F401

PREFIX = "/access/v1"
SIGNED_IN = "Email: We emailed you a code.\nCode: Signed in as %s.\n"
UNREACHABLE = "Kyo couldn\u2019t reach your Kyo account. Check your connection and try again."
PREVIOUS_PERSON = ("Kyo couldn't reach your Kyo account to sign the previous person out here. Kyo tries again "
                   "the next time you sign in, or when the Kyo app or kyo-server starts.\n")


def credential(n):
    """A well-formed person credential, different for every n."""
    body = ("%04d" % n) * 11
    return "kyp1." + body[:43]


def person(person_id="p-1", email="a@example.org", token=None, **extra):
    reply = {"person": {"person_id": person_id, "email_address": email, "account_role": "owner",
                        "account_id": "acc-1"}}
    if token:
        reply["person_credential"] = {"token": token, "credential_id": "kpc_" + person_id}
    reply.update(extra)
    return reply


def code_sent(challenge="ch-1"):
    return {"method": "POST", "path": PREFIX + "/otp-challenges", "status": 200,
            "body": {"challenge_id": challenge}}


def verified(reply, status=200, **rule):
    return dict({"method": "POST", "path": PREFIX + "/otp-verifications", "status": status, "body": reply}, **rule)


def revoked(status=204, body="", **rule):
    return dict({"method": "DELETE", "path": PREFIX + "/person-credentials/current", "status": status,
                 "body": body}, **rule)


def error_body(code, message="", retry_after=None):
    detail = {"error_code": code, "message": message}
    if retry_after is not None:
        detail["retry_after"] = retry_after
    return {"detail": detail}


class LoginTestCase(CliTestCase):
    def endpoint(self, script):
        server = self.server(script)
        self.access = server
        return server

    def login_env(self, **extra):
        base = {"KYO_ACCESS_ENDPOINT": self.access.url + PREFIX, "KYO_CLI_ASSUME_INTERACTIVE": "1"}
        base.update(extra)
        return self.env(**base)

    def login(self, *lines, env=None, prefix=(), timeout=60, **extra):
        """Runs `kyo-cli login` with the lines as standard input (a pipe)."""
        import subprocess
        from e2e_common import KYO_CLI
        env = env or self.login_env(**extra)
        proc = subprocess.run(list(prefix) + [KYO_CLI, "login"], env=env, cwd=self.tmp,
                              input="".join(line + "\n" for line in lines).encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    # Profile state
    def settings(self):
        parser = configparser.RawConfigParser(strict=False)
        parser.optionxform = str
        if os.path.exists(self.ini_path()):
            parser.read(self.ini_path())
        return parser

    def setting(self, section, key):
        parser = self.settings()
        return parser.get(section, key) if parser.has_option(section, key) else None

    def installation_id(self):
        return self.setting("recommendations", "deviceId")

    def credential_folder(self):
        return os.path.join(os.path.dirname(self.ini_path()), "person-credentials")

    def credential_file(self, key=None):
        return os.path.join(self.credential_folder(), key or self.installation_id())

    def stored_credential(self, key=None):
        path = self.credential_file(key)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def requests_to(self, method, path):
        return [r for r in self.access.requests
                if r["method"] == method and r["target"].split("?")[0] == PREFIX + path]

    def body_of(self, record):
        return json.loads(record["body"].decode())
