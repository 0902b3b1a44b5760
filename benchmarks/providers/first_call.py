"""A new provider's first call against a later call of a provider already in use, side by side,
for both HTTP clients over HTTP, and for the engine's own over HTTPS: what the first call costs beyond the exchange itself
(the client's share of the process's event loop, its TLS context, a new connection). Over HTTPS
a new connection's handshake is part of the first call; the trust store is loaded once per
process, not per provider."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import vantorel_client  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402


def certificate(folder):
    """A certificate for 127.0.0.1 and its key, trusted by the clients through SSL_CERT_FILE."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    os.environ["SSL_CERT_FILE"] = cert
    return cert, key


def compare(server, scheme, clients):
    for name, own_client in clients:
        used = vantorel_client.Client(server.port, own_client=own_client, scheme=scheme)
        used.complete()

        def first_call():
            vantorel_client.Client(server.port, own_client=own_client, scheme=scheme).complete()

        report(f"{name}, {scheme}: one call",
               {"later call": best_of(used.complete, repeat=200),
                "new provider's first call": best_of(first_call, repeat=200)},
               baseline="later call")


def main() -> None:
    print_build_info()
    own, curl = ("SchemaProvider (own client)", True), ("OpenAIProvider", False)
    with inputs.Server() as server:
        compare(server, "http", [own, curl])
    # libcurl trusts its own CA bundle only, not SSL_CERT_FILE: HTTPS is measured on the own client.
    with tempfile.TemporaryDirectory() as folder, inputs.Server(certificate=certificate(folder)) as server:
        compare(server, "https", [own])


if __name__ == "__main__":
    main()
