"""The proxy table: for each set of proxy variables and each URL, who
kyo-cli speaks to and who curl speaks to (stand-in proxies A, B, S and the
target on loopback, as in tests/cli/e2e_proxy_test.py), with the two rows
where kyo-cli keeps this computer direct.

usage: proxy_bench.py KYO_CLI
"""
import os
import sys

os.environ["KYO_CLI"] = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli"))
import e2e_proxy_test  # noqa: E402


def main():
    case = e2e_proxy_test.ProxyTest("test_proxy_variables_against_curl")
    case.setUp()
    try:
        names = {case.address(label): label for label in ("A", "B", "S")}
        t = case.recorders["target"].port
        rows = e2e_proxy_test.proxy_rows(case.address("A"), case.address("B"), case.address("S"), t)
        rows += [({"http_proxy": case.address("A")}, "http://127.0.0.1:%d" % t, "target"),
                 ({"http_proxy": case.address("A")}, "http://localhost:%d" % t, "target")]
        print("%-58s %-22s %-8s %-8s %s" % ("variables", "url", "kyo-cli", "curl", "expected"))
        same = 0
        for variables, url, expected in rows:
            kyo = ",".join(case.run_kyo(url, variables)) or "none"
            curl = ",".join(case.run_curl(url, variables)) or "none"
            same += kyo == curl
            shown = " ".join("%s=%s" % (k, v) for k, v in variables.items())
            for address, label in names.items():
                shown = shown.replace(address, label)
            print("%-58s %-22s %-8s %-8s %s" % (shown, url.replace(str(t), "T"), kyo, curl, expected), flush=True)
        print("kyo-cli and curl agree on %d of %d rows" % (same, len(rows)))
    finally:
        case.tearDown()


if __name__ == "__main__":
    main()
