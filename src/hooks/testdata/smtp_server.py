#!/usr/bin/python3
"""An SMTP server for the mail tests, on 127.0.0.1.

  smtp_server.py MODE OUT_DIR [CERT KEY]

MODE is "plain" (no TLS offered), "starttls", "tls" (TLS from the start) or
"stall" (accepts and never answers). Every accepted message is written to
OUT_DIR as one JSON file. The AUTH PLAIN login "mailer"/"s3cret" is accepted
and required when offered. Prints "PORT <n>" once it listens.
"""
import json
import os
import socket
import ssl
import sys
import threading
import warnings

warnings.filterwarnings("ignore", category=DeprecationWarning)

MODE, OUT = sys.argv[1], sys.argv[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if MODE == "stall":
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print("PORT", srv.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult  # noqa: E402


class Handler:
    def __init__(self):
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        record = {
            "from": envelope.mail_from,
            "rcpt": envelope.rcpt_tos,
            "data": envelope.content.decode("utf-8", "replace"),
            "tls": session.ssl is not None
            or server.transport.get_extra_info("ssl_object") is not None,
            "login": session.auth_data,
        }
        path = os.path.join(OUT, "msg%03d.json" % self.n)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = mechanism == "PLAIN" and auth_data.login == b"mailer" and auth_data.password == b"s3cret"
    return AuthResult(success=ok, handled=False, auth_data=auth_data.login.decode())


kwargs = dict(authenticator=authenticate, auth_require_tls=False, auth_required=False)
ctx = None
if MODE in ("starttls", "tls"):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
port = free_port()
if MODE == "starttls":
    ctl = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=ctx,
                     require_starttls=True, **kwargs)
elif MODE == "tls":
    ctl = Controller(Handler(), hostname="127.0.0.1", port=port, ssl_context=ctx, **kwargs)
else:
    ctl = Controller(Handler(), hostname="127.0.0.1", port=port, **kwargs)
ctl.start()
print("PORT", port, flush=True)
threading.Event().wait()
