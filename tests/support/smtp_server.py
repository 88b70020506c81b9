#!/usr/bin/python3
"""A local SMTP server for tests: optional STARTTLS with a throw-away
self-signed certificate, AUTH PLAIN against one user, and a log of what it
saw (one JSON object per line in DIR/events.jsonl).

  smtp_server.py --dir DIR [--host 127.0.0.1] [--starttls] [--auth-require-tls]
                 [--user U --password P] [--san-ip A.B.C.D ...] [--delay-ms N]

--delay-ms makes the server take that long before it accepts a message (a
slow mail server).

Prints "PORT <n>" on standard output once it listens; runs until SIGTERM.
"""
import argparse
import asyncio
import json
import logging
import os
import signal
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def make_certificate(directory, san_ips):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    san = ["DNS:localhost", "IP:127.0.0.1"] + ["IP:" + ip for ip in san_ips]
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "1",
         "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
         "-addext", "subjectAltName=" + ",".join(san)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, record):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
            f.flush()


class Handler:
    def __init__(self, recorder, delay):
        self.recorder = recorder
        self.delay = delay

    async def handle_DATA(self, server, session, envelope):
        if self.delay > 0:
            await asyncio.sleep(self.delay)
        self.recorder.write({
            "event": "message",
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "content": envelope.original_content.decode("utf-8", "replace"),
            "tls": session.ssl is not None,
            "authenticated": bool(session.authenticated),
        })
        return "250 OK"


def make_authenticator(recorder, user, password):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == user and auth_data.password.decode() == password)
        recorder.write({
            "event": "auth",
            "mechanism": mechanism,
            "login": auth_data.login.decode() if isinstance(auth_data, LoginPassword) else "",
            "password_matches": ok,
            "tls": session.ssl is not None,
        })
        return AuthResult(success=ok, handled=False)
    return authenticator


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--starttls", action="store_true")
    p.add_argument("--auth-require-tls", action="store_true")
    p.add_argument("--user", default="mailer")
    p.add_argument("--password", default="mail-secret")
    p.add_argument("--san-ip", action="append", default=[])
    p.add_argument("--delay-ms", type=int, default=0)
    args = p.parse_args()
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    recorder = Recorder(os.path.join(args.dir, "events.jsonl"))
    tls_context = None
    if args.starttls:
        cert, key = make_certificate(args.dir, args.san_ip)
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(cert, key)

    loop = asyncio.get_running_loop()
    handler = Handler(recorder, args.delay_ms / 1000.0)
    authenticator = make_authenticator(recorder, args.user, args.password)

    def factory():
        return SMTP(handler, hostname="smtp.test", tls_context=tls_context,
                    require_starttls=bool(tls_context), authenticator=authenticator,
                    auth_require_tls=args.auth_require_tls)

    server = await loop.create_server(factory, host=args.host, port=0)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(None))
    loop.add_signal_handler(signal.SIGINT, lambda: stop.done() or stop.set_result(None))
    await stop
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Exception as e:  # reported to the test through the missing port line
        print("ERROR %s" % e, file=sys.stderr, flush=True)
        sys.exit(1)
