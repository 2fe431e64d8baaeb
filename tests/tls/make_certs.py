#!/usr/bin/python3
"""Client certificates the virtual board does not make, for the tests.

make_certs.py CA_CRT CA_KEY OUT_DIR

Writes NAME.crt and NAME.key to OUT_DIR for:
  expired   role operator, signed by the board's CA, valid 2020 only
  usage     role operator, signed by the board's CA, for servers only
            (extended key usage serverAuth, key usage keyEncipherment)
  norole    signed by the board's CA, no role extension
  guest     role guest (no rules), signed by the board's CA
  badrole   the role as a PrintableString instead of a UTF8String
  foreign   role operator, signed by a CA of its own (foreign-ca.crt)
  operator-wide, viewer-wide
            roles operator and viewer, signed by a CA of their own
            (wide-ca.crt), all valid 2000 to 2199: for tests that set the
            board's clock, by which the gateway judges certificates
  p384, p521, rsa2048, ed25519
            role operator, signed by the board's CA, on a key of that kind
            (the others are on P-256)
  viewer-ca role viewer, issued as a CA by mistake (CA:TRUE, keyCertSign)
  escalated role operator, signed by viewer-ca; escalated.crt holds it
            and viewer-ca after it
  dear      no role, three certificates (two intermediate CAs under the
            board's) of 1130 empty e-mail names each: cheap to send (about
            7.8 KiB, within the limits), dear to parse
  revoked   role operator, signed by the board's CA, listed in:
  crl.pem   the board CA's revocation list, listing revoked
  crl-stale.pem   the same, its next update a month past
  crl-foreign.pem the same list, signed by foreign-ca
  crl-bad.pem     PEM armour around bytes that are no list
"""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ROLE_OID = x509.ObjectIdentifier("1.3.6.1.4.1.50316.802.1")


def der_string(tag, text):
    raw = text.encode()
    return bytes([tag, len(raw)]) + raw


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(out, stem, cert, key):
    with open(f"{out}/{stem}.crt", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(f"{out}/{stem}.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def client(out, stem, ca_cert, ca_key, role=b"", server_usage=False, start=None, days=30, key=None):
    key = key or ec.generate_private_key(ec.SECP256R1())
    start = start or datetime.datetime.utcnow() - datetime.timedelta(days=1)
    b = (x509.CertificateBuilder().subject_name(name(f"test {stem}")).issuer_name(ca_cert.subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=days))
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
    if server_usage:
        b = b.add_extension(x509.KeyUsage(False, False, True, False, False, False, False, False, False), critical=True)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    else:
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    if role:
        b = b.add_extension(x509.UnrecognizedExtension(ROLE_OID, role), critical=False)
    write(out, stem, b.sign(ca_key, hashes.SHA256()), key)


# 1130 empty rfc822Name entries (2 bytes of DER each) as a SubjectAltName.
EMPTY_NAMES = x509.UnrecognizedExtension(x509.ObjectIdentifier("2.5.29.17"),
                                         b"\x30\x82" + (1130 * 2).to_bytes(2, "big") + b"\x81\x00" * 1130)


def dear_chain(out, ca_cert, ca_key, now):
    issuer, issuer_key, pems = ca_cert, ca_key, []
    for n in range(2):
        k = ec.generate_private_key(ec.SECP256R1())
        c = (x509.CertificateBuilder().subject_name(name(f"test dear {n}")).issuer_name(issuer.subject)
             .public_key(k.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
             .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
             .add_extension(EMPTY_NAMES, critical=False).sign(issuer_key, hashes.SHA256()))
        pems.insert(0, c.public_bytes(serialization.Encoding.PEM))
        issuer, issuer_key = c, k
    key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder().subject_name(name("test dear")).issuer_name(issuer.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(EMPTY_NAMES, critical=False).sign(issuer_key, hashes.SHA256()))
    write(out, "dear", leaf, key)
    with open(f"{out}/dear.crt", "ab") as f:
        f.write(b"".join(pems))


def revocation(out, ca_cert, ca_key, foreign, foreign_key, now, role):
    client(out, "revoked", ca_cert, ca_key, role)
    with open(f"{out}/revoked.crt", "rb") as f:
        serial = x509.load_pem_x509_certificate(f.read()).serial_number

    def crl(issuer, key, last, stem):
        entry = (x509.RevokedCertificateBuilder().serial_number(serial)
                 .revocation_date(now - datetime.timedelta(hours=1)).build())
        c = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(last)
             .next_update(last + datetime.timedelta(days=30)).add_revoked_certificate(entry)
             .sign(key, hashes.SHA256()))
        with open(f"{out}/{stem}", "wb") as f:
            f.write(c.public_bytes(serialization.Encoding.PEM))

    crl(ca_cert, ca_key, now, "crl.pem")
    crl(ca_cert, ca_key, now - datetime.timedelta(days=60), "crl-stale.pem")
    # Named as the board's CA, signed by another key.
    crl(ca_cert, foreign_key, now, "crl-foreign.pem")
    with open(f"{out}/crl-bad.pem", "w") as f:
        f.write("-----BEGIN X509 CRL-----\nAAECAwQFBgcICQ==\n-----END X509 CRL-----\n")


def main():
    ca_crt, ca_key_path, out = sys.argv[1:4]
    with open(ca_crt, "rb") as f:
        ca_cert = x509.load_pem_x509_certificate(f.read())
    with open(ca_key_path, "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), None)
    operator = der_string(0x0C, "operator")
    client(out, "expired", ca_cert, ca_key, operator, start=datetime.datetime(2020, 1, 1), days=365)
    client(out, "usage", ca_cert, ca_key, operator, server_usage=True)
    client(out, "norole", ca_cert, ca_key)
    client(out, "guest", ca_cert, ca_key, der_string(0x0C, "guest"))
    client(out, "badrole", ca_cert, ca_key, der_string(0x13, "operator"))

    foreign_key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    foreign = (x509.CertificateBuilder().subject_name(name("vboard test CA")).issuer_name(name("vboard test CA"))
               .public_key(foreign_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .sign(foreign_key, hashes.SHA256()))
    write(out, "foreign-ca", foreign, foreign_key)
    client(out, "foreign", foreign, foreign_key, operator)

    wide = datetime.datetime(2000, 1, 1)
    wide_key = ec.generate_private_key(ec.SECP256R1())
    wide_ca = (x509.CertificateBuilder().subject_name(name("wide test CA")).issuer_name(name("wide test CA"))
               .public_key(wide_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(wide).not_valid_after(datetime.datetime(2199, 12, 31))
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .sign(wide_key, hashes.SHA256()))
    write(out, "wide-ca", wide_ca, wide_key)
    client(out, "operator-wide", wide_ca, wide_key, operator, start=wide, days=365 * 199)
    client(out, "viewer-wide", wide_ca, wide_key, der_string(0x0C, "viewer"), start=wide, days=365 * 199)

    viewer_ca_key = ec.generate_private_key(ec.SECP256R1())
    viewer_ca = (x509.CertificateBuilder().subject_name(name("test viewer-ca")).issuer_name(ca_cert.subject)
                 .public_key(viewer_ca_key.public_key()).serial_number(x509.random_serial_number())
                 .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
                 .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                 .add_extension(x509.KeyUsage(True, False, False, False, False, True, False, False, False),
                                critical=True)
                 .add_extension(x509.UnrecognizedExtension(ROLE_OID, der_string(0x0C, "viewer")), critical=False)
                 .sign(ca_key, hashes.SHA256()))
    write(out, "viewer-ca", viewer_ca, viewer_ca_key)
    client(out, "escalated", viewer_ca, viewer_ca_key, operator)
    with open(f"{out}/escalated.crt", "ab") as f:
        f.write(viewer_ca.public_bytes(serialization.Encoding.PEM))

    dear_chain(out, ca_cert, ca_key, now)
    revocation(out, ca_cert, ca_key, foreign, foreign_key, now, operator)

    for stem, key in (("p384", ec.generate_private_key(ec.SECP384R1())),
                      ("p521", ec.generate_private_key(ec.SECP521R1())),
                      ("rsa2048", rsa.generate_private_key(public_exponent=65537, key_size=2048)),
                      ("ed25519", ed25519.Ed25519PrivateKey.generate())):
        client(out, stem, ca_cert, ca_key, operator, key=key)


if __name__ == "__main__":
    main()
