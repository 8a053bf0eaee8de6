"""A throw-away OpenLDAP directory: Debian's slapd started as a plain process
with its own cn=config in a temporary folder, on loopback, for plain LDAP,
StartTLS and LDAPS with a CA made on the spot. Used by the directory tests and
by bench/ldap_signin.py."""
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(folder, name):
    """A CA and a server certificate for 127.0.0.1 and localhost signed by it."""
    folder.mkdir()
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr", cwd=folder)
    (folder / "ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "server.pem", cwd=folder)
    return folder


def config_ldif(folder, ca, base, search_dn, max_bytes):
    """cn=config: the mdb database for `base`, readable by `search_dn` only,
    passwords usable for binds alone, and the attributes the sign-in searches
    by indexed, as a directory of real size has them."""
    return f"""dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: {folder}/slapd.pid
olcTLSCACertificateFile: {ca}/ca.pem
olcTLSCertificateFile: {ca}/server.pem
olcTLSCertificateKeyFile: {ca}/server.key

dn: cn=module{{0}},cn=config
objectClass: olcModuleList
cn: module{{0}}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={{-1}}frontend,cn=config
objectClass: olcDatabaseConfig
objectClass: olcFrontendConfig
olcDatabase: {{-1}}frontend

dn: olcDatabase={{0}}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {{0}}config
olcAccess: {{0}}to * by * none

dn: olcDatabase={{1}}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {{1}}mdb
olcSuffix: {base}
olcDbDirectory: {folder}/db
olcDbMaxSize: {max_bytes}
olcDbIndex: objectClass eq
olcDbIndex: uid eq
olcDbIndex: member,uniqueMember eq
olcAccess: {{0}}to attrs=userPassword by anonymous auth by * none
olcAccess: {{1}}to * by dn.exact="{search_dn}" read by * none
"""


class Slapd:
    """One slapd with its own cn=config in `folder`, loaded with `data`
    (LDIF text), listening for ldap:// and ldaps:// on two free loopback
    ports. `search_dn` is the one entry that may read the directory."""

    def __init__(self, folder, data, base, search_dn, max_bytes=16 << 20):
        self.folder = folder
        self.ca = make_ca(folder / "ca", "directory test CA")
        (folder / "slapd.d").mkdir()
        (folder / "db").mkdir()
        (folder / "config.ldif").write_text(config_ldif(folder, self.ca, base, search_dn,
                                                        max_bytes))
        (folder / "data.ldif").write_text(data)
        for n, ldif in (("0", "config.ldif"), ("1", "data.ldif")):
            subprocess.run(["slapadd", "-q", "-n", n, "-F", str(folder / "slapd.d"), "-l",
                            str(folder / ldif)], check=True, capture_output=True)
        self.ldap_port = free_port()
        self.ldaps_port = free_port()
        self.proc = None
        self.start()

    def start(self):
        urls = f"ldap://127.0.0.1:{self.ldap_port}/ ldaps://127.0.0.1:{self.ldaps_port}/"
        # -d 0 keeps slapd in the foreground, so the caller holds its process id.
        self.proc = subprocess.Popen(["slapd", "-d", "0", "-h", urls, "-F",
                                      str(self.folder / "slapd.d")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("slapd ended: " + self.proc.stderr.read().decode())
            try:
                socket.create_connection(("127.0.0.1", self.ldaps_port), 0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("slapd did not start listening")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None
