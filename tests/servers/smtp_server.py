"""An SMTP server for the mail tests, on Debian's python3-aiosmtpd: it keeps
every message it accepts (envelope and the exact bytes after the DATA
transparency is undone), offers STARTTLS, AUTH (PLAIN, LOGIN, CRAM-MD5, NTLM,
XOAUTH2, EXTERNAL with a client certificate) and
SIZE, refuses recipients whose local part is "nobody", and answers VRFY.

Listeners, each on its own free loopback port:
    plain      STARTTLS offered, AUTH allowed in the clear
    implicit   TLS from the first byte (smtps)
    notls      neither STARTTLS nor AUTH

    with SmtpServers(workdir) as smtp: smtp.url("plain"), smtp.messages
"""

import base64
import hmac
import os
import re
import ssl
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from certs import make_pki  # noqa: E402
from ports import free_port  # noqa: E402
import ntlm_check  # noqa: E402

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword  # noqa: E402

USER = "zarn"
PASSWORD = "mail-secret"
BEARER = "token-for-zarn"
SIZE_LIMIT = 10 * 1024 * 1024


@dataclass
class Stored:
    mail_from: str
    rcpt_tos: list
    mail_options: list
    auth_param: str
    data: bytes
    listener: str


@dataclass
class _Shared:
    messages: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)


class _Handler:
    def __init__(self, shared: _Shared, listener: str):
        self.shared = shared
        self.listener = listener

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0].lower() == "nobody":
            return "550 5.1.1 <%s>: no such mailbox here" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.shared.lock:
            self.shared.messages.append(Stored(
                envelope.mail_from, list(envelope.rcpt_tos), list(envelope.mail_options),
                getattr(session, "auth_param", ""), envelope.original_content, self.listener))
        return "250 2.0.0 message kept"

    async def handle_VRFY(self, server, session, envelope, address):
        if address.lower().startswith(USER):
            return "250 Zarn Tester <%s@localhost>" % USER
        return "550 5.1.1 %s: unknown" % address

    # CRAM-MD5 (RFC 2195) next to aiosmtpd's own PLAIN and LOGIN.
    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%s@localhost>" % (os.getpid(), base64.b16encode(os.urandom(6)).decode())).encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        user, digest = answer.rsplit(b" ", 1)
        expected = hmac.new(PASSWORD.encode(), challenge, "md5").hexdigest().encode()
        ok = user == USER.encode() and hmac.compare_digest(digest, expected)
        return AuthResult(success=ok, handled=False, auth_data=user)


    # XOAUTH2: the user and a bearer token; a wrong token draws an error
    # challenge, then the refusal.
    async def auth_XOAUTH2(self, server, args):
        if len(args) > 1:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except ValueError:
                return AuthResult(success=False, handled=False)
        else:
            blob = await server.challenge_auth("")
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=False)
        fields = dict(part.split(b"=", 1) for part in blob.split(b"\x01") if b"=" in part)
        if fields.get(b"user") == USER.encode() and fields.get(b"auth") == b"Bearer " + BEARER.encode():
            return AuthResult(success=True, handled=False, auth_data=USER)
        await server.challenge_auth(b'{"status":"401","schemes":"bearer"}')
        return AuthResult(success=False, handled=False)


    # NTLM: negotiate (initial response or the first answer), challenge,
    # then the NTLMv2 answer checked against the password.
    async def auth_NTLM(self, server, args):
        negotiate = base64.b64decode(args[1]) if len(args) > 1 else await server.challenge_auth("")
        if not isinstance(negotiate, bytes) or not negotiate.startswith(ntlm_check.SIGNATURE):
            return AuthResult(success=False, handled=False)
        nonce = ntlm_check.new_server_challenge()
        answer = await server.challenge_auth(ntlm_check.challenge_message(nonce))
        ok = isinstance(answer, bytes) and ntlm_check.check_authenticate(answer, nonce, USER, PASSWORD)
        return AuthResult(success=ok, handled=False, auth_data=USER)

    # EXTERNAL: whoever the TLS client certificate names, when the name
    # sent (if any) is that of the certificate.
    async def auth_EXTERNAL(self, server, args):
        ssl_object = server.transport.get_extra_info("ssl_object") if server.transport else None
        certificate = ssl_object.getpeercert() if ssl_object else None
        if not certificate:
            return AuthResult(success=False, handled=False)
        names = [value for rdn in certificate.get("subject", ()) for key, value in rdn if key == "commonName"]
        claimed = base64.b64decode(args[1]) if len(args) > 1 and args[1] != "=" else b""
        ok = bool(names) and claimed in (b"", names[0].encode())
        return AuthResult(success=ok, handled=False, auth_data=names[0] if names else None)


class _Smtp(SMTP):
    """Takes the AUTH= parameter of MAIL FROM (RFC 4954), which aiosmtpd
    refuses as unknown, and keeps it for the stored message."""

    async def smtp_MAIL(self, arg):
        if arg:
            match = re.search(r"\s+AUTH=(\S+)", arg, re.IGNORECASE)
            if match and self.session is not None:
                self.session.auth_param = match.group(1)
                arg = arg[:match.start()] + arg[match.end():]
        return await super().smtp_MAIL(arg)


def _check_login(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        ok = auth_data.login == USER.encode() and auth_data.password == PASSWORD.encode()
        return AuthResult(success=ok)
    return AuthResult(success=False)


class _Controller(Controller):
    def __init__(self, handler, smtp_kwargs, **kwargs):
        self._smtp_kwargs = smtp_kwargs
        super().__init__(handler, **kwargs)

    def factory(self):
        return _Smtp(self.handler, **self._smtp_kwargs)


class SmtpServers:
    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.pki = make_pki(self.workdir / "pki")
        self.shared = _Shared()
        self.ports = {}
        self._controllers = []

    @property
    def messages(self):
        with self.shared.lock:
            return list(self.shared.messages)

    def url(self, listener: str, path: str = "") -> str:
        scheme = "smtps" if listener == "implicit" else "smtp"
        return f"{scheme}://127.0.0.1:{self.ports[listener]}{path}"

    def _tls(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.pki.server_cert, self.pki.server_key)
        # Client certificates are asked for, not required (SASL EXTERNAL).
        context.load_verify_locations(self.pki.ca)
        context.verify_mode = ssl.CERT_OPTIONAL
        return context

    def start(self):
        layouts = {
            "plain": dict(tls_context=self._tls(), auth_require_tls=False, authenticator=_check_login),
            "implicit": dict(auth_require_tls=False, authenticator=_check_login),
            "notls": dict(auth_exclude_mechanism=["PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "EXTERNAL", "NTLM"]),
        }
        try:
            for name, smtp_kwargs in layouts.items():
                port = free_port()
                smtp_kwargs = dict(smtp_kwargs, data_size_limit=SIZE_LIMIT, hostname="mail.test")
                controller = _Controller(_Handler(self.shared, name), smtp_kwargs, hostname="127.0.0.1", port=port,
                                         ssl_context=self._tls() if name == "implicit" else None,
                                         ready_timeout=15)
                controller.start()
                self._controllers.append(controller)
                self.ports[name] = port
        except Exception:
            self.stop()
            raise
        return self

    def stop(self):
        for controller in self._controllers:
            try:
                controller.stop()
            except Exception:
                pass
        self._controllers = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
