#!/usr/bin/python3
"""The platform around the lifecycle VM: stand-ins of the metadata service, the authentication
service and the instance-agent service, as the VM sees them on its private link.

    standins.py pki DIR            makes the rig's PKI in DIR (root CA, intermediate, the
                                   instance's leaf and key, the services' TLS certificate,
                                   the authentication service's token key)
    standins.py serve DIR EVENTS --metadata ADDR --auth ADDR --ias ADDR --bearer WORD
    standins.py selfcheck DIR --metadata ADDR --auth ADDR --ias ADDR
                                   sends requests the stand-ins must refuse (no marker, no
                                   signature, a forged token); exits 1 when one was not

serve answers on ADDR:80 (metadata, plain HTTP), ADDR:443 (authentication, TLS) and ADDR:443
(instance agent, TLS), and appends one JSON line per request to EVENTS. Every signature is
checked:

- metadata: version 2 only with the marker header "Authorization: Bearer WORD" (401 without
  it); version 1 without; the instance, its identity (leaf certificate, key, intermediate) and
  its region.
- authentication (POST /v1/x509): the request is signed with the key id
  TENANCY/fed-x509/FINGERPRINT by the private key of the leaf certificate in the body; the leaf
  must chain through the body's intermediate to the rig's root, its fingerprint and tenancy must
  match the key id, and the signed headers must cover the body (digest and length). The answer
  is a token (RS256, signed by the service's own key) that carries the session public key of
  the body as its "jwk" and the instance as its subject.
- instance agent: the key id is "ST$" and a token whose signature verifies with the
  authentication service's key and that has not expired; the request's signature must verify
  with the token's session key, cover date, (request-target) and host, and for a body the
  digest, length and type; the Date must be within 5 minutes. Reports are answered 204.

A refused request gets 401 and an event with "ok": false and the reason. No key, token or
marker word is written to EVENTS.
"""

import base64
import datetime
import email.utils
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

INSTANCE = "vrn1.instance.xa-arden-1.rigvm0001"
TENANCY = "vrn1.tenancy.rig..aaaavmrig"
COMPARTMENT = "vrn1.compartment.rig..aaaavmrig"
AD = "rig:XA-ARDEN-1-AD-1"
REGION = "xa-arden-1"
REGION_KEY = "ard"
REALM = "qv1"
REALM_DOMAIN = "veltracloud.com"
HOSTS = [f"auth.{REGION}.{REALM_DOMAIN}", f"instance-agent.{REGION}.veltra.{REALM_DOMAIN}"]
MAX_SKEW = 300
MAX_BODY = 1 << 20


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# --- PKI -----------------------------------------------------------------------------------

def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn, ous=()):
    attrs = [x509.NameAttribute(NameOID.COMMON_NAME, cn)]
    attrs += [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou) for ou in ous]
    return x509.Name(attrs)


def _cert(subject, key, issuer_name, issuer_key, ca, sans=(), days=2):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=days))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(h) for h in sans]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def _write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def make_pki(d):
    os.makedirs(d, exist_ok=True)
    ca_key, int_key, leaf_key, srv_key, tok_key = (_key() for _ in range(5))
    ca = _cert(_name("Kelvane VM rig root"), ca_key, _name("Kelvane VM rig root"), ca_key, True, days=3)
    inter = _cert(_name("Kelvane VM rig intermediate"), int_key, ca.subject, ca_key, True)
    leaf = _cert(_name(INSTANCE, [f"hux-tenant:{TENANCY}", f"hux-compartment:{COMPARTMENT}"]), leaf_key,
                 inter.subject, int_key, False)
    srv = _cert(_name(HOSTS[0]), srv_key, ca.subject, ca_key, False, sans=HOSTS)
    pem = serialization.Encoding.PEM
    _write(f"{d}/ca.pem", ca.public_bytes(pem))
    _write(f"{d}/intermediate.pem", inter.public_bytes(pem))
    _write(f"{d}/cert.pem", leaf.public_bytes(pem))
    _write(f"{d}/key.pem", _pem_key(leaf_key), 0o600)
    _write(f"{d}/server.pem", srv.public_bytes(pem) + ca.public_bytes(pem))
    _write(f"{d}/server.key", _pem_key(srv_key), 0o600)
    _write(f"{d}/token.key", _pem_key(tok_key), 0o600)


# --- Signatures ------------------------------------------------------------------------------

class Refused(Exception):
    pass


def auth_params(header):
    if not header or not header.startswith("Signature "):
        raise Refused("the request is not signed")
    out = {}
    for part in header[len("Signature "):].split(","):
        k, sep, v = part.strip().partition("=")
        if sep and len(v) >= 2 and v[0] == v[-1] == '"':
            out[k] = v[1:-1]
    for k in ("version", "headers", "keyId", "algorithm", "signature"):
        if k not in out:
            raise Refused(f"the signature has no {k}")
    if out["version"] != "1" or out["algorithm"] != "rsa-sha256":
        raise Refused("unsupported signature version or algorithm")
    return out


def check_signature(handler, body, public_key, generic=("date", "(request-target)", "host")):
    """Checks the request's signature with public_key; the signed headers must cover `generic`
    and, for a request with a body, the body's length, type and digest. Gives the key id."""
    p = auth_params(handler.headers.get("Authorization"))
    names = p["headers"].split()
    required = list(generic)
    if handler.command in ("PUT", "POST", "PATCH"):
        required += ["content-length", "content-type", "x-content-sha256"]
    for h in required:
        if h not in names:
            raise Refused(f"the signature does not cover {h}")
    if "x-content-sha256" in names:
        digest = base64.b64encode(hashlib.sha256(body).digest()).decode()
        if handler.headers.get("X-Content-SHA256") != digest:
            raise Refused("X-Content-SHA256 does not match the body")
    if "content-length" in names and handler.headers.get("Content-Length") != str(len(body)):
        raise Refused("Content-Length does not match the body")
    date = handler.headers.get("Date")
    try:
        when = email.utils.parsedate_to_datetime(date).timestamp()
    except (TypeError, ValueError):
        raise Refused("the Date header can not be read")
    if abs(when - time.time()) > MAX_SKEW:
        raise Refused("the Date header is more than 5 minutes away")
    lines = []
    for h in names:
        if h == "(request-target)":
            v = f"{handler.command.lower()} {handler.path}"
        else:
            v = handler.headers.get(h, "")
        lines.append(f"{h}: {v}")
    try:
        public_key.verify(base64.b64decode(p["signature"]), "\n".join(lines).encode(), padding.PKCS1v15(),
                          hashes.SHA256())
    except (InvalidSignature, ValueError):
        raise Refused("the signature does not verify")
    return p["keyId"]


def issued_by(cert, issuer):
    try:
        issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                                   cert.signature_hash_algorithm)
    except InvalidSignature:
        return False
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return cert.issuer == issuer.subject and cert.not_valid_before <= now <= cert.not_valid_after


def fingerprint(cert):
    return ":".join(f"{b:02X}" for b in cert.fingerprint(hashes.SHA1()))


def der_cert(text):
    return x509.load_der_x509_certificate(base64.b64decode(text))


# --- The services ----------------------------------------------------------------------------

class Rig:
    def __init__(self, d, events, bearer):
        self.dir = d
        self.events = open(events, "a", buffering=1)
        self.lock = threading.Lock()
        self.bearer = bearer
        read = lambda n: open(f"{d}/{n}", "rb").read()
        self.ca = x509.load_pem_x509_certificate(read("ca.pem"))
        self.token_key = serialization.load_pem_private_key(read("token.key"), None)
        self.identity = {n: read(n).decode() for n in ("cert.pem", "key.pem", "intermediate.pem")}

    def event(self, **kw):
        kw["t"] = round(time.time(), 3)
        with self.lock:
            self.events.write(json.dumps(kw, sort_keys=True) + "\n")

    def instance(self):
        return {
            "availabilityDomain": AD, "faultDomain": "FAULT-DOMAIN-1", "compartmentId": COMPARTMENT,
            "id": INSTANCE, "image": "vrn1.image.rig..debian12", "region": REGION,
            "canonicalRegionName": REGION, "shape": "VM.Rig.TCG", "state": "Running",
            "displayName": "kelvane-vm", "hostname": "kelvane-vm",
            "agentConfig": {"monitoringDisabled": False, "managementDisabled": False, "allPluginsDisabled": False,
                            "pluginsConfig": [{"name": "", "desiredState": "ENABLED"},
                                              {"name": "Fleet Hub Agent", "desiredState": "ENABLED"}]},
            "regionInfo": self.region_info(),
        }

    def region_info(self):
        return {"realmKey": REALM, "realmDomainComponent": REALM_DOMAIN, "regionKey": REGION_KEY.upper(),
                "regionIdentifier": REGION}

    def token(self, session_spki_b64, leaf):
        pub = serialization.load_der_public_key(base64.b64decode(session_spki_b64))
        nums = pub.public_numbers()
        n = nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big")
        e = nums.e.to_bytes((nums.e.bit_length() + 7) // 8, "big")
        now = int(time.time())
        header = {"alg": "RS256", "typ": "JWT", "kid": "rig-auth"}
        claims = {"iss": "authService.rig", "sub": leaf.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                  "tenant": TENANCY, "ptype": "instance", "iat": now, "exp": now + 3600,
                  "jwk": {"kty": "RSA", "kid": "session", "alg": "RS256", "n": b64url(n), "e": b64url(e)}}
        signing = f"{b64url(json.dumps(header).encode())}.{b64url(json.dumps(claims).encode())}"
        sig = self.token_key.sign(signing.encode(), padding.PKCS1v15(), hashes.SHA256())
        return f"{signing}.{b64url(sig)}"

    def verify_token(self, text):
        parts = text.split(".")
        if len(parts) != 3:
            raise Refused("the token is not a JWT")
        try:
            self.token_key.public_key().verify(b64url_decode(parts[2]), f"{parts[0]}.{parts[1]}".encode(),
                                               padding.PKCS1v15(), hashes.SHA256())
        except (InvalidSignature, ValueError):
            raise Refused("the token's signature does not verify with the authentication service's key")
        claims = json.loads(b64url_decode(parts[1]))
        if claims.get("exp", 0) < time.time():
            raise Refused("the token has expired")
        jwk = claims["jwk"]
        pub = rsa.RSAPublicNumbers(int.from_bytes(b64url_decode(jwk["e"]), "big"),
                                   int.from_bytes(b64url_decode(jwk["n"]), "big")).public_key()
        return claims, pub


def make_handler(rig, service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body=b"", ctype="application/json"):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            elif isinstance(body, str):
                body = body.encode()
            self.send_response(status)
            if body:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            rid = self.headers.get("hux-request-id")
            if rid:
                self.send_header("hux-request-id", rid)
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            if n > MAX_BODY:
                raise Refused("the body is too large")
            return self.rfile.read(n)

        def handle_any(self):
            try:
                body = self.body()
                if service == "metadata":
                    self.metadata()
                elif service == "auth":
                    self.auth(body)
                else:
                    self.ias(body)
            except Refused as e:
                rig.event(svc=service, ok=False, method=self.command, path=urllib.parse.urlsplit(self.path).path,
                          reason=str(e))
                self.reply(401, {"code": "NotAuthenticated", "message": str(e)})

        do_GET = do_PUT = do_POST = handle_any

        def metadata(self):
            path = urllib.parse.urlsplit(self.path).path
            for prefix, version in (("/hux/v2", 2), ("/hux/v1", 1)):
                if path.startswith(prefix + "/"):
                    break
            else:
                self.reply(404, {"code": "NotFound"})
                return
            if version == 2 and self.headers.get("Authorization") != f"Bearer {rig.bearer}":
                raise Refused("version 2 without the metadata marker header")
            rel = path[len(prefix):]
            docs = {"/instance/": lambda: (rig.instance(), "application/json"),
                    "/identity/": lambda: (rig.identity, "application/json"),
                    "/instance/region": lambda: (REGION, "text/plain"),
                    "/instance/regionInfo": lambda: (rig.region_info(), "application/json"),
                    "/identity/cert.pem": lambda: (rig.identity["cert.pem"], "text/plain"),
                    "/identity/key.pem": lambda: (rig.identity["key.pem"], "text/plain"),
                    "/identity/intermediate.pem": lambda: (rig.identity["intermediate.pem"], "text/plain")}
            if rel not in docs:
                rig.event(svc="metadata", ok=False, method=self.command, path=path, reason="no such document")
                self.reply(404, {"code": "NotFound"})
                return
            body, ctype = docs[rel]()
            rig.event(svc="metadata", ok=True, method=self.command, path=path)
            self.reply(200, body, ctype)

        def auth(self, body):
            if self.command != "POST" or urllib.parse.urlsplit(self.path).path != "/v1/x509":
                raise Refused(f"no such operation {self.command} {self.path}")
            try:
                req = json.loads(body)
                leaf = der_cert(req["certificate"])
                inters = [der_cert(c) for c in req.get("intermediateCertificates") or []]
                session = req["publicKey"]
            except (ValueError, KeyError, TypeError):
                raise Refused("the body is not a federation request")
            if not any(issued_by(leaf, i) and issued_by(i, rig.ca) for i in inters):
                raise Refused("the leaf certificate does not chain to the rig's root through a given intermediate")
            # The token request signs no host (the service's own rule for it).
            key_id = check_signature(self, body, leaf.public_key(), generic=("date", "(request-target)"))
            tenancy, _, fp = key_id.partition("/fed-x509/")
            ous = [a.value for a in leaf.subject.get_attributes_for_oid(NameOID.ORGANIZATIONAL_UNIT_NAME)]
            if f"hux-tenant:{tenancy}" not in ous:
                raise Refused("the key id's tenancy is not the certificate's")
            if fp.upper() != fingerprint(leaf):
                raise Refused("the key id's fingerprint is not the certificate's")
            token = rig.token(session, leaf)
            rig.event(svc="auth", ok=True, method="POST", path="/v1/x509",
                      subject=leaf.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value, tenancy=tenancy)
            self.reply(200, {"token": token})

        def ias(self, body):
            p = auth_params(self.headers.get("Authorization"))
            if not p["keyId"].startswith("ST$"):
                raise Refused("the key id is not a security token")
            claims, session = rig.verify_token(p["keyId"][3:])
            check_signature(self, body, session)
            url = urllib.parse.urlsplit(self.path)
            q = dict(urllib.parse.parse_qsl(url.query))
            prefix = "/20180530/instanceagent/plugin/"
            if self.command == "PUT" and url.path.startswith(prefix):
                instance = urllib.parse.unquote(url.path[len(prefix):])
                try:
                    plugins = json.loads(body).get("plugins") or []
                    plugins = [{k: p.get(k) for k in ("name", "version", "status", "message")} for p in plugins]
                except (ValueError, AttributeError):
                    raise Refused("the body is not a report")
                rig.event(svc="ias", ok=True, method="PUT", path=url.path, instance=instance,
                          principal=claims.get("sub"), tenant=claims.get("tenant"),
                          availabilityDomain=q.get("availabilityDomain"), compartmentId=q.get("compartmentId"),
                          plugins=plugins)
                self.reply(204)
                return
            rig.event(svc="ias", ok=True, method=self.command, path=url.path, principal=claims.get("sub"))
            self.reply(200, [] if url.path.endswith("/plugins") else {"code": "NotFound"})

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(d, events, metadata, auth, ias, bearer):
    rig = Rig(d, events, bearer)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")
    servers = [Server((metadata, 80), make_handler(rig, "metadata"))]
    for addr, name in ((auth, "auth"), (ias, "ias")):
        s = Server((addr, 443), make_handler(rig, name))
        s.socket = tls.wrap_socket(s.socket, server_side=True)
        servers.append(s)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    print("stand-ins listening", flush=True)
    for t in threads:
        t.join()


def selfcheck(d, metadata, auth, ias):
    """Sends the stand-ins requests they must refuse; prints one line each, gives the number of
    requests that were not refused."""
    ctx = ssl.create_default_context(cafile=f"{d}/ca.pem")

    def send(addr, host, raw, tls):
        import socket
        with socket.create_connection((addr, 443 if tls else 80), timeout=10) as s:
            if tls:
                s = ctx.wrap_socket(s, server_hostname=host)
            s.sendall(raw.encode())
            return s.recv(4096).split(b"\r\n", 1)[0].decode()

    forger = _key()
    now = int(time.time())
    claims = {"sub": INSTANCE, "exp": now + 3600, "jwk": {"kty": "RSA", "n": "AQAB", "e": "AQAB"}}
    head = f"{b64url(json.dumps({'alg': 'RS256'}).encode())}.{b64url(json.dumps(claims).encode())}"
    forged = f"{head}.{b64url(forger.sign(head.encode(), padding.PKCS1v15(), hashes.SHA256()))}"
    date = email.utils.formatdate(usegmt=True)
    cases = [
        ("metadata version 2 without the marker", metadata, "", False,
         "GET /hux/v2/instance/ HTTP/1.1\r\nHost: 169.254.169.254\r\nConnection: close\r\n\r\n"),
        ("an unsigned token request", auth, HOSTS[0], True,
         f"POST /v1/x509 HTTP/1.1\r\nHost: {HOSTS[0]}\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}"),
        ("a report signed under a forged token", ias, HOSTS[1], True,
         f"GET /20180530/instanceagents/x/plugins?compartmentId=c HTTP/1.1\r\nHost: {HOSTS[1]}\r\nDate: {date}\r\n"
         f"Authorization: Signature version=\"1\",headers=\"date (request-target) host\",keyId=\"ST${forged}\","
         f"algorithm=\"rsa-sha256\",signature=\"AAAA\"\r\nConnection: close\r\n\r\n"),
    ]
    bad = 0
    for what, addr, host, tls, raw in cases:
        status = send(addr, host, raw, tls)
        ok = " 401 " in status + " "
        bad += 0 if ok else 1
        print(f"{what}: {status}")
    return bad


def main():
    a = sys.argv[1:]
    if len(a) >= 2 and a[0] == "selfcheck":
        opts = dict(zip(a[2::2], a[3::2]))
        return 1 if selfcheck(a[1], opts["--metadata"], opts["--auth"], opts["--ias"]) else 0
    if len(a) == 2 and a[0] == "pki":
        make_pki(a[1])
        return 0
    if len(a) >= 3 and a[0] == "serve":
        opts = dict(zip(a[3::2], a[4::2]))
        serve(a[1], a[2], opts["--metadata"], opts["--auth"], opts["--ias"], opts["--bearer"])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
