"""A small stateful stand-in for the Kyo HTTP API, for the kyo-cli command
tests.

It builds on tests/cli/standin_server.py: every request is recorded raw, and
scripted rules (failures, delays, closed connections, see StandIn) are
matched first; a request that no rule takes goes to the stateful routes
below. Each route is a method that gets the decoded path pieces, the query,
the request record and the parsed JSON body, and returns a rule-like dict
({"status", "body", "headers"}).

State lives in plain dicts that tests fill or inspect: jobs, keys,
connections, media servers, browser sessions, invites, the support session,
browse folders and favorites, and the connection test.

As a program: api_standin.py [STATE.json [LOG.jsonl]] prints the port and
serves until standard input closes; STATE.json may hold "script" (rules)
and "state" (members merged into the initial state).
"""
import copy
import json
import os
import re
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from standin_server import StandIn, header, request_log_writer  # noqa: E402,F401


def ok(body, status=200, headers=None):
    return {"status": status, "body": body, "headers": headers or {}}


def error(status, message, code=None, **extra):
    body = {"error": message}
    if code is not None:
        body["error_code"] = code
    body.update(extra)
    return {"status": status, "body": body}


class ApiStandIn(StandIn):
    """The stateful API server. `job_plan` is the list of job records that the
    polls of a new job answer in turn (the last one repeats); each is merged
    over {"job_id", "status"}. `result_body` and `result_headers` answer
    "/jobs/ID/result"."""

    def __init__(self, script=None, state=None, on_request=None):
        super().__init__(script, on_request=on_request)
        self.state_lock = threading.RLock()
        self.next_id = 1
        self.job_plan = [{"status": "running", "progress": 50},
                         {"status": "completed", "progress": 100}]
        self.result_body = b"1\n00:00:01,000 --> 00:00:02,000\nHello\n"
        self.result_headers = {}
        self.job_plans = []  # plans for the next new jobs, in turn (else job_plan)
        self.jobs = {}
        self.session = {"key_management": True}
        self.keys = {}
        self.key_scope_honoured = True
        self.connections = []
        self.deliveries = {}  # deliveries replies by connection id
        self.catch_up_reply = {"already_looking": False}
        self.lanterna = {"servers": []}
        self.public_url = ""
        self.invite_scope_honoured = True
        self.browser_sessions = []
        self.invites = []
        self.support = {"state": "idle", "available": True}
        self.support_plan = []  # session records that the next GETs answer in turn
        self.folders = {}  # listing replies by path
        self.places = None  # the places reply of "/browse" (default: built from the favorites)
        self.favorites = []
        self.recent = []
        self.browse_owner = True
        self.follow_reply = None
        self.diagnostics = {"version": "4.0.18", "checks": []}
        self.job_diagnostics = {}
        self.speed_plan = []
        self.speed = {"running": False}
        self.devices = {}  # the devices reply
        self.device_add_reply = None  # the answer to adding a computer (default: address recorded)
        self.job_list = []
        self.inspect = {"audio_tracks": [], "embedded_tracks": []}  # the answer of "/subtitles/inspect"
        for name, value in (state or {}).items():
            setattr(self, name, value)
        self.routes = [
            ("POST", r"/subtitles", self.post_subtitles),
            ("GET", r"/jobs/([^/]+)", self.get_job),
            ("GET", r"/jobs/([^/]+)/result", self.get_result),
            ("GET", r"/jobs/([^/]+)/diagnostics", self.get_job_diagnostics),
            ("GET", r"/session", lambda m, q, r, b: ok(self.session)),
            ("PATCH", r"/keys/([^/]+)", self.patch_key),
            ("GET", r"/keys", lambda m, q, r, b: ok({"keys": list(self.keys.values())})),
            ("POST", r"/keys", self.create_key),
            ("DELETE", r"/keys/([^/]+)", self.revoke_key),
            ("POST", r"/keys/([^/]+)/key", self.reissue_key),
            ("GET", r"/devices", lambda m, q, r, b: ok(self.devices)),
            ("POST", r"/devices", self.add_device),
            ("DELETE", r"/devices/([^/]+)", lambda m, q, r, b: ok({"removed": m[0]})),
            ("POST", r"/devices/requests/([^/]+)", self.answer_device_request),
            ("GET", r"/jobs", lambda m, q, r, b: ok({"jobs": self.job_list})),
            ("POST", r"/jobs/([^/]+)/(tracks|subtitle-file|retry)", self.job_action),
            ("DELETE", r"/jobs/([^/]+)", lambda m, q, r, b: ok({"job_id": m[0], "status": "canceled"})),
            ("POST", r"/subtitles/inspect", lambda m, q, r, b: ok(self.inspect)),
            ("GET", r"/diagnostics", lambda m, q, r, b: ok(self.diagnostics)),
            ("GET", r"/connections", lambda m, q, r, b: ok({"connections": self.connections})),
            ("POST", r"/connections", self.add_connection),
            ("GET", r"/connections/([^/]+)", self.get_connection),
            ("PUT", r"/connections/([^/]+)", self.change_connection),
            ("DELETE", r"/connections/([^/]+)", self.remove_connection),
            ("GET", r"/connections/([^/]+)/deliveries", self.get_deliveries),
            ("POST", r"/connections/([^/]+)/password", self.connection_action),
            ("POST", r"/connections/([^/]+)/catch-up", self.connection_action),
            ("POST", r"/connections/([^/]+)/deliveries/([^/]+)/retry", self.connection_action),
            ("GET", r"/lanterna/servers", lambda m, q, r, b: ok(self.lanterna)),
            ("POST", r"/lanterna/sync", lambda m, q, r, b: ok({"started": True}, status=202)),
            ("POST", r"/lanterna/servers/([^/]+)/sync", self.sync_media_server),
            ("GET", r"/sessions", lambda m, q, r, b: ok({"sessions": self.browser_sessions})),
            ("DELETE", r"/sessions", self.revoke_person_sessions),
            ("DELETE", r"/sessions/([^/]+)", self.revoke_session),
            ("GET", r"/invites", lambda m, q, r, b: ok({"invites": self.invites})),
            ("POST", r"/invites", self.create_invite),
            ("DELETE", r"/invites/([^/]+)", self.cancel_invite),
            ("GET", r"/support/session", self.get_support),
            ("POST", r"/support/session", self.request_support),
            ("DELETE", r"/support/session", self.end_support),
            ("POST", r"/support/session/request-proof", lambda m, q, r, b: ok({"written": True})),
            ("POST", r"/support/session/approve", self.approve_support),
            ("GET", r"/browse", self.get_browse),
            ("GET", r"/browse/favorites", self.list_favorites),
            ("POST", r"/browse/favorites", self.add_favorite),
            ("PUT", r"/browse/favorites/([^/]+)", self.change_favorite),
            ("DELETE", r"/browse/favorites/([^/]+)", self.remove_favorite),
            ("GET", r"/connection-test", self.get_speed),
            ("POST", r"/connection-test", self.start_speed),
            ("DELETE", r"/connection-test", self.stop_speed),
        ]

    # Plumbing
    def new_id(self, prefix):
        with self.state_lock:
            value = "%s-%d" % (prefix, self.next_id)
            self.next_id += 1
            return value

    def _take_rule(self, method, target, record=None):
        rule = super()._take_rule(method, target, record)
        if rule is not None or record is None:
            return rule
        raw_path, _, query = target.partition("?")
        path = raw_path[3:] if re.match(r"^/v[14]/", raw_path) else raw_path
        try:
            body = json.loads(record["body"]) if record["body"] else {}
        except ValueError:
            body = None
        for route_method, pattern, handler in self.routes:
            if route_method != method:
                continue
            match = re.fullmatch(pattern, path)
            if match:
                pieces = [urllib.parse.unquote(p) for p in match.groups()]
                with self.state_lock:
                    return handler(pieces, urllib.parse.parse_qs(query), record, body)
        return None

    # Jobs
    def post_subtitles(self, match, query, record, body):
        job_id = self.new_id("job")
        self.jobs[job_id] = {"request": body, "polls": 0}
        if self.job_plans:
            self.jobs[job_id]["plan"] = self.job_plans.pop(0)
        return ok({"job_id": job_id, "mode_id": "standard", "status": "queued"}, status=202)

    def get_job(self, match, query, record, body):
        job = self.jobs.get(match[0])
        if job is None:
            return error(404, "No such job.", "unknown_job")
        plan = job.get("plan", self.job_plan)
        step = plan[min(job["polls"], len(plan) - 1)]
        job["polls"] += 1
        reply = {"job_id": match[0]}
        reply.update(step)
        return ok(reply)

    def get_result(self, match, query, record, body):
        job = self.jobs.get(match[0])
        if job is None:
            return error(404, "No such job.", "unknown_job")
        return ok(job.get("result_body", self.result_body),
                  headers=job.get("result_headers", self.result_headers))

    def get_job_diagnostics(self, match, query, record, body):
        if match[0] not in self.job_diagnostics:
            return error(404, "Unknown job %s" % match[0], "unknown_job")
        return ok(self.job_diagnostics[match[0]])

    # Keys
    def patch_key(self, match, query, record, body):
        key = self.keys.get(match[0])
        if key is None:
            return error(404, "No such key.", "unknown_key")
        for name, value in (body or {}).items():
            if name == "role" or self.key_scope_honoured:
                key[name] = value
        if "favorite_ids" in (body or {}) and self.key_scope_honoured:
            key["favorites_access"] = "chosen"
        return ok(key)

    # Sonarr and Radarr connections
    def create_key(self, match, query, record, body):
        body = body or {}
        key_id = self.new_id("key")
        key = {"id": key_id, "key": "kyo_" + key_id, "label": body.get("label"), "role": body.get("role")}
        if self.key_scope_honoured:
            for name in ("browse_scope", "favorites_access", "favorite_ids"):
                if name in body:
                    key[name] = body[name]
            if "favorite_ids" in body:
                key["favorites_access"] = "chosen"
        self.keys[key_id] = key
        return ok(key, status=201)

    def revoke_key(self, match, query, record, body):
        if self.keys.pop(match[0], None) is None:
            return error(404, "No such key.", "unknown_key")
        return ok({"revoked": match[0]})

    def reissue_key(self, match, query, record, body):
        key = self.keys.get(match[0])
        if key is None:
            return error(404, "No such key.", "unknown_key")
        key["key"] = "kyo_new_" + match[0]
        return ok(key)

    def add_device(self, match, query, record, body):
        if self.device_add_reply is not None:
            return ok(self.device_add_reply)
        return ok({"address": (body or {}).get("address"), "found": False})

    def answer_device_request(self, match, query, record, body):
        body = body or {}
        status = "always_allowed" if body.get("always") else "allowed" if body.get("allow") else "declined"
        return ok({"id": match[0], "status": status})

    def job_action(self, match, query, record, body):
        return ok({"job_id": match[0], "action": match[1], "status": "queued"})

    def find_connection(self, connection_id):
        for connection in self.connections:
            if connection.get("id") == connection_id:
                return connection
        return None

    def add_connection(self, match, query, record, body):
        connection = dict(body, id=self.new_id("c"), name=body.get("name") or body["kind"].title(),
                          status="waiting_for_test")
        self.connections.append(connection)
        credentials = {"hook_path": "/hooks/%s" % connection["id"], "password": "pw-%s" % connection["id"]}
        return ok({"connection": connection, "credentials": credentials}, status=201)

    def get_connection(self, match, query, record, body):
        connection = self.find_connection(match[0])
        if connection is None:
            return error(404, "There is no connection %s" % match[0], "connection_not_found")
        return ok({"connection": connection})

    def change_connection(self, match, query, record, body):
        connection = self.find_connection(match[0])
        connection.update(body)
        return ok({"connection": connection})

    def remove_connection(self, match, query, record, body):
        self.connections.remove(self.find_connection(match[0]))
        return {"status": 204, "body": ""}

    def get_deliveries(self, match, query, record, body):
        return ok(self.deliveries.get(match[0], {"deliveries": []}))

    def connection_action(self, match, query, record, body):
        if record["target"].endswith("/password"):
            return ok({"credentials": {"password": "new-password"}})
        if record["target"].endswith("/catch-up"):
            return ok(self.catch_up_reply)
        return ok({})

    # Lanterna media servers
    def sync_media_server(self, match, query, record, body):
        if not any(server.get("id") == match[0] for server in self.lanterna.get("servers", [])):
            return error(404, "There is no media server %s" % match[0], "unknown_server")
        return ok({"started": True}, status=202)

    # Browser sessions and sign-in links
    def revoke_person_sessions(self, match, query, record, body):
        person = query.get("person_id", [""])[0]
        before = len(self.browser_sessions)
        self.browser_sessions = [s for s in self.browser_sessions if s.get("person_id") != person]
        return ok({"revoked": before - len(self.browser_sessions)})

    def revoke_session(self, match, query, record, body):
        before = len(self.browser_sessions)
        self.browser_sessions = [s for s in self.browser_sessions if s.get("id") != match[0]]
        if len(self.browser_sessions) == before:
            return error(404, "There is no session %s" % match[0], "unknown_session")
        return ok({"revoked": 1})

    def create_invite(self, match, query, record, body):
        invite_id = self.new_id("inv")
        if "person_id" in body:
            person = {"label": self.keys.get(body["person_id"], {}).get("label", body["person_id"]), "role": "member"}
        else:
            person = {"label": body.get("label", ""), "role": body.get("role", "member"),
                      "browse_scope": "everywhere"}
            if self.invite_scope_honoured:
                for name in ("browse_scope", "favorites_access", "favorite_ids"):
                    if name in body:
                        person[name] = body[name]
                if "favorite_ids" in body:
                    person["favorites_access"] = "chosen"
        self.invites.append({"id": invite_id, "person_label": person["label"], "role": person["role"]})
        return ok({"id": invite_id, "invite": "tok-" + invite_id, "public_url": self.public_url, "person": person},
                  status=201)

    def cancel_invite(self, match, query, record, body):
        before = len(self.invites)
        self.invites = [i for i in self.invites if i.get("id") != match[0]]
        if len(self.invites) == before:
            return error(404, "There is no sign-in link %s" % match[0], "unknown_invite")
        return {"status": 204, "body": ""}

    # Remote help
    def get_support(self, match, query, record, body):
        if self.support_plan:
            self.support = dict(self.support_plan.pop(0))
        return ok(self.support)

    def request_support(self, match, query, record, body):
        self.support = {"state": "creating", "available": True, "request": body}
        return ok(self.support)

    def end_support(self, match, query, record, body):
        self.support = {"state": "ended", "available": True, "ended": "you ended it"}
        return ok(self.support)

    def approve_support(self, match, query, record, body):
        self.support = dict(self.support, state="active", approval=body)
        return ok(self.support)

    # Browse and favorites
    def get_browse(self, match, query, record, body):
        if "path" not in query:
            if self.places is not None:
                return ok(self.places)
            return ok({"favorites": self.favorites, "recent": self.recent, "places": [],
                       "manage_favorites": self.browse_owner})
        path = query["path"][0]
        if path not in self.folders:
            return ok({"state": "missing", "error": "There is no folder %s" % path})
        return ok(dict(self.folders[path], state="ok", path=path))

    def list_favorites(self, match, query, record, body):
        return ok({"favorites": self.favorites, "recent": self.recent, "manage_favorites": self.browse_owner,
                   "role": "owner" if self.browse_owner else "member"})

    def find_favorite(self, favorite_id):
        for favorite in self.favorites:
            if favorite.get("id") == favorite_id:
                return favorite
        return None

    def add_favorite(self, match, query, record, body):
        favorite = {"id": self.new_id("fav"), "path": body.get("path", ""),
                    "name": body.get("name") or body.get("path", "").rstrip("/").split("/")[-1]}
        self.favorites.append(favorite)
        return ok({"favorite": favorite}, status=201)

    def change_favorite(self, match, query, record, body):
        favorite = self.find_favorite(match[0])
        if favorite is None:
            return error(404, "There is no favorite %s" % match[0], "unknown_favorite")
        if "name" in body:
            favorite["name"] = body["name"]
        if "members" in body:
            allowed = [k for k, v in sorted(body["members"].items()) if v]
            favorite["who"] = {"all_members": False, "members": allowed}
        if "use_new_place" in body and self.follow_reply is not None:
            return ok(dict(self.follow_reply, favorite=dict(favorite, **self.follow_reply.get("favorite", {}))))
        return ok({"favorite": favorite, "used_new_place": True} if "use_new_place" in body else {"favorite": favorite})

    def remove_favorite(self, match, query, record, body):
        favorite = self.find_favorite(match[0])
        if favorite is None:
            return error(404, "There is no favorite %s" % match[0], "unknown_favorite")
        self.favorites.remove(favorite)
        return {"status": 204, "body": ""}

    # Connection test: while the test runs or checks services, each GET takes
    # the next speed_plan step.
    def get_speed(self, match, query, record, body):
        if self.speed_plan and (self.speed.get("running") or self.speed.get("services_checking")):
            self.speed = dict(self.speed_plan.pop(0))
        return ok(self.speed)

    def start_speed(self, match, query, record, body):
        self.speed = dict(self.speed, running=True, progress_text="Starting")
        return ok(self.speed, status=202)

    def stop_speed(self, match, query, record, body):
        self.speed = dict(self.speed, running=False)
        self.speed_plan = []
        return ok(self.speed)


def main():
    config = {}
    if len(sys.argv) > 1:
        with open(sys.argv[1]) as f:
            config = json.load(f)
    state = copy.deepcopy(config.get("state", {}))
    if isinstance(state.get("result_body"), str):
        state["result_body"] = state["result_body"].encode()
    server = ApiStandIn(config.get("script"), state=state, on_request=request_log_writer(sys.argv[2:3])).start()
    print(server.port, flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
