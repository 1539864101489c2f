"""A batch member gets the verdict it gets alone: one the bridge refuses is
answered by the bridge and never reaches the listener, and the batch gets one
array on one line, in batch order, whoever answered each member. Every
answer carries the id exactly as the AI app wrote it, however the listener
spells it."""
import json
import re
import unittest

import e2e_answers_test as answers
from mcp_common import McpTestCase

CLOSED_PORT_URL = "http://127.0.0.1:9"

# Batch members, as written, and whether the bridge answers them itself.
MEMBERS = [
    ('{"jsonrpc":"2.0","id":"b1","method":"ping"}', False),
    ('{"jsonrpc":"1.0","id":"b4","method":"ping"}', True),
    ('{"id":"b5","method":"ping"}', True),
    ('{"jsonrpc":"2.0","id":1.5,"method":"tools/call","params":{"name":"x"}}', True),
    ('{"jsonrpc":"2.0","id":"b6","method":"tools/list","params":5}', True),
    ('{"jsonrpc":"2.0","id":"b7","method":"a b"}', True),
    ('{"jsonrpc":"2.0","id":"b9","method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":7}}}',
     True),
    ('{"jsonrpc":"2.0","method":"notifications/x","params":5}', True),
    ('{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"zz"}}', True),
    ('{"jsonrpc":"2.0","id":"b8","method":"tools/call","params":{"name":"echo","arguments":{"n":8}}}', False),
    ('{"jsonrpc":"2.0","method":"notifications/initialized"}', False),
    ('{"jsonrpc":"2.0","id":1e2,"method":"ping"}', False),
    ("7", True),
]


def ids_of(line):
    """The ids of a compact answer line, as written, in order."""
    return re.findall(rb'"id":("(?:[^"\\]|\\.)*"|[^,}]+)', line)


class VerdictsTest(McpTestCase):
    def test_a_batch_member_gets_the_verdict_it_gets_alone(self):
        server = self.listener()
        relayed = self.bridge(KYO_API_URL=server.base_url)
        offline = self.bridge(KYO_API_URL=CLOSED_PORT_URL)
        line = ("[" + ",".join(text for text, _ in MEMBERS) + "]").encode()
        got = relayed.ask(line)
        written = relayed.raw_lines[-1]
        self.assertTrue(relayed.no_line(1))  # one line for the whole batch
        expected = offline.ask(line)
        # The bridge's own answers sit where the offline bridge puts them;
        # the listener's, in their members' places.
        answered = [text for text, _ in MEMBERS if '"id"' in text and "notifications" not in text or text == "7"]
        self.assertEqual(len(got), len(answered), got)
        for text, answer, offline_answer in zip(answered, got, expected):
            refused = dict(MEMBERS)[text]
            with self.subTest(member=text):
                if refused:
                    self.assertEqual(answer, offline_answer)
                    self.assertIn("error", answer)
                    if text != "7":  # alone, a lone non-object gets another error
                        self.assertEqual(relayed.ask(text.encode()), answer)
                else:
                    self.assertEqual(answer.get("result", {}).get("echo"), json.loads(text)["method"], answer)
        # (1.5 is no usable id: its error has none.)
        self.assertEqual(ids_of(written), [i for text in answered for i in ids_of(text.encode()) if i != b"1.5"])
        # Only the members the bridge does not answer reached the listener,
        # as one batch; the refused ones sent alone never did.
        self.assertEqual(len(server.requests), 1, [r["body"] for r in server.requests])
        self.assertEqual(server.requests[0]["body"], [json.loads(text) for text, refused in MEMBERS if not refused])
        # A batch of refused members only is answered without the listener.
        refused_only = ("[" + ",".join(text for text, refused in MEMBERS if refused) + "]").encode()
        self.assertEqual(relayed.ask(refused_only), offline.ask(refused_only))
        self.assertEqual(len(server.requests), 1)
        # The bridge's answers and the listener's share the line in batch
        # order, also when the listener answers in reverse.
        reverse = b'[{"jsonrpc":"2.0","id":1,"method":"stand_in/reverse"},{"jsonrpc":"1.0","id":2,"method":"x"},' \
                  b'{"jsonrpc":"2.0","id":3,"method":"ping"}]'
        self.assertEqual([m["id"] for m in relayed.ask(reverse)], [1, 2, 3])
        self.assertTrue(relayed.no_line(0.5))
        for bridge in (relayed, offline):
            self.assertEqual(bridge.close(), 0)
        self.assertNotIn("dropped an answer", relayed.stderr)

    def test_relayed_answers_carry_the_id_as_written(self):
        # The listener spells each id its own way: the AI app gets its own.
        spelling = {b"-0": b"-0.0", b"1e2": b"100", b"100": b"100.0", b"7": b"7e0", b'"a"': b'"\\u0061"'}
        mode = {}

        def respond(conn, head, body):
            texts = [m.group(1) for m in re.finditer(rb'"id":("(?:[^"\\]|\\.)*"|[^,}]+)', body)]
            replies = [b'{"jsonrpc":"2.0","id":%s,"result":{}}' % spelling[t.strip()] for t in texts]
            data = b"[%s]" % b",".join(replies) if body.startswith(b"[") or mode["array"] else replies[0]
            if mode["stream"]:
                data = b"data: " + data + b"\n\n"
            conn.sendall(answers.http_reply(200, data, "text/event-stream" if mode["stream"] else "application/json",
                                            length=len(data)))

        server = answers.RawListener(respond=respond)
        self.cleanups.append(server.stop)
        b = self.bridge(KYO_API_URL=server.base_url)
        for stream in (False, True):
            mode["stream"] = stream
            # a single request answered by an object, or by an array of one
            for array in (False, True):
                mode["array"] = array
                for written in spelling:
                    with self.subTest(id=written, stream=stream, array=array):
                        reply = b.ask(b'{"jsonrpc":"2.0","id":%s,"method":"ping"}' % written)
                        self.assertEqual(isinstance(reply, list), array)
                        self.assertEqual(ids_of(b.raw_lines[-1]), [written])
            mode["array"] = False
            with self.subTest(batch=True, stream=stream):
                batch = list(spelling)
                b.ask(b"[" + b",".join(b'{"jsonrpc":"2.0","id":%s,"method":"ping"}' % i for i in batch) + b"]")
                self.assertEqual(ids_of(b.raw_lines[-1]), batch)
        self.assertEqual(b.close(), 0)
        self.assertNotIn("dropped", b.stderr)


if __name__ == "__main__":
    unittest.main()
