"""Where kyo-cli sends its requests: --url, --port, KYO_API_URL, the settings
port, normalisation, and the headers of a request."""
import re

from e2e_common import CliTestCase, VERSION, header, main

OK = [{"status": 200, "body": {"ok": True}}]
UNREACHABLE_TAIL = "\nOpen Kyo, then start the Developer API from the API screen.\n"
PORT_HINT = "If kyo-server was started with --port N, add the same --port N.\n"


class ConnectionTest(CliTestCase):
    def targets(self, server):
        return [r["target"] for r in server.requests]

    def test_url_normalisation(self):
        server = self.server(OK)
        base = server.url
        for url, target in (("/v1/", "/v1/health"), ("/api", "/api/v1/health"), ("/V1", "/V1/v1/health"),
                            ("/v4", "/v4/health"), ("//", "/v1/health"), ("", "/v1/health")):
            server.requests.clear()
            rc, out, err = self.run_cli("status", "--url", "  " + base + url + " ")
            self.assertEqual(rc, 0, err)
            self.assertEqual(self.targets(server), [target], url)

    def test_url_without_scheme_fails_without_status(self):
        server = self.server(OK)
        rc, out, err = self.run_cli("status", "--url", "127.0.0.1:%d" % server.port)
        self.assertEqual(rc, 3)
        self.assertTrue(err.startswith("Could not reach Kyo at 127.0.0.1:%d/v1. " % server.port), err)
        self.assertNotIn(PORT_HINT, err)
        self.assertEqual(server.requests, [])

    def test_invalid_port(self):
        for value in ("0", "65536", "abc", "99999999999", "-5", "8080x"):
            for command in ("status", "logout", "jobs"):
                rc, out, err = self.run_cli(command, "--port", value)
                self.assertEqual((rc, out, err), (2, "", "Invalid --port value.\n"), (command, value))

    def test_order_of_sources(self):
        chosen = self.server(OK)
        other = self.server(OK)
        self.write_ini("[devapi]\nport=%d\n" % other.port)
        # --url wins over --port, whose value is then not even checked.
        rc, _, _ = self.run_cli("status", "--port", "abc", "--url", chosen.url, KYO_API_URL=other.url)
        self.assertEqual(rc, 0)
        # --port wins over KYO_API_URL.
        rc, _, _ = self.run_cli("status", "--port", str(chosen.port), KYO_API_URL=other.url)
        self.assertEqual(rc, 0)
        # A blank --url counts as unset.
        rc, _, _ = self.run_cli("status", "--url", "  ", "--port", str(chosen.port))
        self.assertEqual(rc, 0)
        # KYO_API_URL wins over the settings.
        rc, _, _ = self.run_cli("status", KYO_API_URL=" %s/v1/ " % chosen.url)
        self.assertEqual(rc, 0)
        self.assertEqual(self.targets(chosen), ["/v1/health"] * 4)
        self.assertEqual(other.requests, [])
        # A blank KYO_API_URL counts as unset: the settings port is used.
        rc, _, _ = self.run_cli("status", KYO_API_URL="   ")
        self.assertEqual(rc, 0)
        self.assertEqual(self.targets(other), ["/v1/health"])

    def test_settings_port_is_guessed(self):
        for ini, port in (("", 8787), ("[devapi]\nport=70000\n", 65535), ("[devapi]\nport=-4\n", 1),
                          ("[devapi]\nport=abc\n", 1)):
            self.write_ini(ini)
            rc, out, err = self.run_cli("status")
            self.assertEqual(rc, 3)
            self.assertTrue(err.startswith("Could not reach Kyo at http://127.0.0.1:%d/v1. " % port), err)
            self.assertTrue(err.endswith(UNREACHABLE_TAIL + PORT_HINT), err)
            self.assertEqual(out, "")
        # A port that was named is not guessed: no hint.
        rc, out, err = self.run_cli("status", "--port", "1")
        self.assertEqual(rc, 3)
        self.assertTrue(err.endswith(UNREACHABLE_TAIL), err)
        self.assertNotIn(PORT_HINT, err)

    def test_settings_outside_a_profile(self):
        server = self.server(OK)
        import os
        folder = os.path.join(self.home, ".config", "Kyo")
        os.makedirs(folder)
        with open(os.path.join(folder, "Kyo.conf"), "w") as f:
            f.write("[devapi]\nport=%d\n" % server.port)
        rc, out, err = self.run_cli("status", profile=False)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.targets(server), ["/v1/health"])

    def test_request_headers(self):
        server = self.server(OK)
        self.write_token("stored-key")
        rc, _, _ = self.run_cli("status", "--port", str(server.port))
        self.assertEqual(rc, 0)
        rc, _, _ = self.run_cli("quality", "--port", str(server.port), KYO_CONTAINER="1")
        self.assertEqual(rc, 0)
        status, quality = server.requests
        self.assertEqual((status["method"], status["target"]), ("GET", "/v1/health"))
        self.assertIsNone(header(status, "Authorization"))
        self.assertEqual(header(status, "Content-Type"), "application/json")
        self.assertEqual(header(status, "Accept"), "application/json")
        self.assertRegex(header(status, "User-Agent"), r"^Kyo/%s \([A-Za-z0-9_.+ -]{1,40}; cli\)$" % re.escape(VERSION))
        self.assertEqual(header(quality, "Authorization"), "Bearer stored-key")
        self.assertEqual(header(quality, "User-Agent"), "Kyo/%s (Linux; cli; docker)" % VERSION)
        self.assertEqual(quality["body"], b"")


if __name__ == "__main__":
    main()
