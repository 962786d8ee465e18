#!/ usr / bin / env python3
"""A small OAuth 2.0 authorization server for the tests, on 127.0.0.1.

Endpoints: /device (RFC 8628), /token (device code, authorization code with PKCE, refresh token),
/authorize (a consent page; its form posts back and redirects with a code), /introspect (RFC 7662,
for Dovecot). Test controls: /control/approve (user_code, user), /control/revoke (user),
/control/expire (every access token), /control/stats.

Prints its port on the first line of standard output, then serves until killed.
Options: --lifetime SECONDS (access tokens), --client ID[:SECRET] (repeatable; default "vostrel-test"),
--slow-down (the second poll of a device code is told slow_down).
"""
import base64
import hashlib
import html
import json
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CLIENTS = {}
LIFETIME = 3600
SLOW_DOWN = False
DEVICES = {}    # device_code -> {"user_code", "user", "client", "scope", "polls"}
CODES = {}      # code -> {"client", "redirect_uri", "challenge", "user", "scope"}
REFRESH = {}    # refresh token -> {"user", "client", "scope", "revoked"}
ACCESS = {}     # access token -> {"user", "expires", "scope"}
STATS = {"refreshes": 0, "introspections": 0, "device_polls": 0}


def new_tokens(user, client, scope):
    access = "at-" + secrets.token_urlsafe(24)
    refresh = "rt-" + secrets.token_urlsafe(24)
    ACCESS[access] = {"user": user, "expires": time.time() + LIFETIME, "scope": scope}
    REFRESH[refresh] = {"user": user, "client": client, "scope": scope, "revoked": False}
    return {"access_token": access, "refresh_token": refresh, "token_type": "Bearer",
            "expires_in": LIFETIME, "scope": scope}


def client_ok(form):
    cid = form.get("client_id", "")
    if cid not in CLIENTS:
        return False
    return CLIENTS[cid] is None or CLIENTS[cid] == form.get("client_secret", "")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, content="application/json", headers=None):
        data = (json.dumps(body) if content == "application/json" else body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def error(self, code, status=400):
        self.reply(status, {"error": code, "error_description": "test server: " + code})

    def form(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode()
        return {
k: v[0] for k, v in urllib.parse.parse_qs(raw, keep_blank_values=True).items()
}

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/authorize":
            if q.get("client_id") not in CLIENTS or q.get("code_challenge_method") != "S256":
                return self.reply(400, "<p>bad request</p>", "text/html")
            fields = "".join('<input type="hidden" name="%s" value="%s">' % (html.escape(k), html.escape(v))
                             for k, v in q.items())
            page = ('<form method="post" action="/authorize">%s<input name="user" value="%s">'
                    '<button name="consent" value="yes">Allow</button></form>'
                    % (fields, html.escape(q.get("login_hint", ""))))
            return self.reply(200, page, "text/html")
        if url.path == "/control/stats":
            with LOCK:
                return self.reply(200, STATS)
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        path = urllib.parse.urlparse(self.path).path
        f = self.form()
        with LOCK:
            handler = {"/device": self.device, "/token": self.token, "/authorize": self.consent,
                       "/introspect": self.introspect, "/control/approve": self.approve,
                       "/control/revoke": self.revoke, "/control/expire": self.expire}.get(path)
            if handler is None:
                return self.reply(404, {"error": "not_found"})
            return handler(f)

    def device(self, f):
        if not client_ok(f):
            return self.error("invalid_client", 401)
        code = secrets.token_urlsafe(16)
        user_code = "%04d-%04d" % (secrets.randbelow(10000), secrets.randbelow(10000))
        DEVICES[code] = {"user_code": user_code, "user": None, "client": f["client_id"],
                         "scope": f.get("scope", ""), "polls": 0, "denied": False}
        port = self.server.server_address[1]
        self.reply(200, {"device_code": code, "user_code": user_code,
                         "verification_uri": "http://127.0.0.1:%d/device-page" % port,
                         "verification_uri_complete": "http://127.0.0.1:%d/device-page?code=%s" % (port, user_code),
                         "expires_in": 600, "interval": 1})

    def token(self, f):
        if not client_ok(f):
            return self.error("invalid_client", 401)
        grant = f.get("grant_type")
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            STATS["device_polls"] += 1
            d = DEVICES.get(f.get("device_code"))
            if d is None:
                return self.error("invalid_grant")
            d["polls"] += 1
            if d["denied"]:
                return self.error("access_denied")
            if d["user"] is None:
#With-- slow - down the second poll is told to slow down, as RFC 8628 allows.
                return self.error("slow_down" if SLOW_DOWN and d["polls"] == 2 else "authorization_pending")
            del DEVICES[f["device_code"]]
            return self.reply(200, new_tokens(d["user"], d["client"], d["scope"]))
        if grant == "authorization_code":
            c = CODES.pop(f.get("code", ""), None)
            if c is None or c["client"] != f["client_id"] or c["redirect_uri"] != f.get("redirect_uri"):
                return self.error("invalid_grant")
            digest = hashlib.sha256(f.get("code_verifier", "").encode()).digest()
            if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != c["challenge"]:
                return self.error("invalid_grant")
            return self.reply(200, new_tokens(c["user"], c["client"], c["scope"]))
        if grant == "refresh_token":
            r = REFRESH.get(f.get("refresh_token", ""))
            if r is None or r["revoked"] or r["client"] != f["client_id"]:
                return self.error("invalid_grant")
            STATS["refreshes"] += 1
            access = "at-" + secrets.token_urlsafe(24)
            ACCESS[access] = {"user": r["user"], "expires": time.time() + LIFETIME, "scope": r["scope"]}
            return self.reply(200, {"access_token": access, "token_type": "Bearer", "expires_in": LIFETIME})
        return self.error("unsupported_grant_type")

    def consent(self, f):
        if f.get("consent") != "yes" or f.get("client_id") not in CLIENTS:
            return self.reply(400, "<p>no consent</p>", "text/html")
        code = secrets.token_urlsafe(16)
        CODES[code] = {"client": f["client_id"], "redirect_uri": f.get("redirect_uri"),
                       "challenge": f.get("code_challenge"), "user": f.get("user"), "scope": f.get("scope", "")}
        target = f["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": f.get("state", "")})
        self.reply(302, "", "text/plain", {"Location": target})

    def introspect(self, f):
        STATS["introspections"] += 1
        a = ACCESS.get(f.get("token", ""))
        if a is None or a["expires"] < time.time():
            return self.reply(200, {"active": False})
        self.reply(200, {"active": True, "username": a["user"], "scope": a["scope"], "exp": int(a["expires"])})

    def approve(self, f):
#Without a user_code every pending code is approved(for a test that cannot read the code).
        for d in DEVICES.values():
            if f.get("user_code") in (None, "", d["user_code"]):
                if f.get("deny"):
                    d["denied"] = True
                else:
                    d["user"] = f.get("user")
                if f.get("user_code"):
                    return self.reply(200, {"ok": True})
        self.reply(200 if DEVICES and not f.get("user_code") else 404, {"ok": bool(DEVICES)})

    def revoke(self, f):
        for r in REFRESH.values():
            if r["user"] == f.get("user"):
                r["revoked"] = True
        for a in ACCESS.values():
            if a["user"] == f.get("user"):
                a["expires"] = 0
        self.reply(200, {"ok": True})

    def expire(self, f):
        for a in ACCESS.values():
            a["expires"] = 0
        self.reply(200, {"ok": True})


def main():
    global LIFETIME, SLOW_DOWN
    args = sys.argv[1:]
    clients = []
    while args:
        opt = args.pop(0)
        if opt == "--lifetime":
            LIFETIME = int(args.pop(0))
        elif opt == "--slow-down":
            SLOW_DOWN = True
        elif opt == "--client":
            clients.append(args.pop(0))
    for c in clients or ["vostrel-test"]:
        cid, _, secret = c.partition(":")
        CLIENTS[cid] = secret or None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
