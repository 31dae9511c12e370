"""The certificates of the TLS tests, made with openssl into a folder: a CA and, signed by
it (RSA 2048, PEM, keys unencrypted),

- server: for localhost, 127.0.0.1 and ::1;
- client: a client's certificate (CN client);
- expired: for the server's names, valid only in January 2020 (openssl ca sets the
  dates, which openssl req cannot put in the past);
- wrong: for elsewhere.invalid only;
- untrusted: for the server's names, self-signed, so no CA vouches for it.

Each NAME gives NAME.pem and NAME.key, the CA ca.pem and ca.key, and the folder
"authorities" holds ca.pem under its hash name (a CA folder as -z:ca=FOLDER takes it).

The C++ tests run this file as a program: certificates.py FOLDER."""
import os
import shutil
import subprocess
import sys

SERVER_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"
NAMES = ("server", "client", "expired", "wrong", "untrusted")

CA_CONFIG = """[ca]
default_ca = test
[test]
database = {db}/index.txt
new_certs_dir = {db}
serial = {db}/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


def available():
    return shutil.which("openssl") is not None


def _openssl(folder, *args):
    subprocess.run(["openssl"] + list(args), cwd=folder, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _request(folder, name, subject, names):
    _openssl(folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
             "-subj", subject, "-addext", "subjectAltName=" + names, "-addext", "basicConstraints=CA:FALSE")


def _signed(folder, name, subject, names):
    _openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
             "-days", "30", "-subj", subject, "-CA", "ca.pem", "-CAkey", "ca.key",
             "-addext", "subjectAltName=" + names, "-addext", "basicConstraints=CA:FALSE")


def make(folder):
    """Makes every certificate in `folder` (created when missing); returns the folder."""
    os.makedirs(folder, exist_ok=True)
    _openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "30", "-subj", "/CN=dicomtk test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _signed(folder, "server", "/CN=localhost", SERVER_NAMES)
    _signed(folder, "client", "/CN=client", "DNS:client")
    _signed(folder, "wrong", "/CN=elsewhere.invalid", "DNS:elsewhere.invalid")
    _openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "untrusted.key",
             "-out", "untrusted.pem", "-days", "30", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=" + SERVER_NAMES)

    db = os.path.join(folder, "ca-db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG.format(db="ca-db"))
    _request(folder, "expired", "/CN=localhost", SERVER_NAMES)
    _openssl(folder, "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
             "-in", "expired.csr", "-out", "expired.pem", "-startdate", "20200101000000Z",
             "-enddate", "20200201000000Z")

    authorities = os.path.join(folder, "authorities")
    os.makedirs(authorities, exist_ok=True)
    hashed = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", os.path.join(folder, "ca.pem")],
                            check=True, capture_output=True).stdout.decode().strip()
    shutil.copy(os.path.join(folder, "ca.pem"), os.path.join(authorities, hashed + ".0"))
    return folder


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certificates.py FOLDER")
    try:
        make(sys.argv[1])
    except subprocess.CalledProcessError as e:
        sys.exit("openssl failed: %s" % (e.stderr or b"").decode(errors="replace"))
