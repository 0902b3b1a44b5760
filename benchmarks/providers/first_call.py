"""A new provider's first call against a later call of a provider already in use, side by side,
for both HTTP clients: what the first call costs beyond the exchange itself (setting up the
client's share of the process's event loop, TLS context, connection)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import vantorel_client  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402


def main() -> None:
    print_build_info()
    with inputs.Server() as server:
        for name, own_client in (("SchemaProvider (own client)", True), ("OpenAIProvider", False)):
            used = vantorel_client.Client(server.port, own_client=own_client)
            used.complete()

            def first_call():
                vantorel_client.Client(server.port, own_client=own_client).complete()

            report(f"{name}: one call",
                   {"later call": best_of(used.complete, repeat=200),
                    "new provider's first call": best_of(first_call, repeat=200)},
                   baseline="later call")


if __name__ == "__main__":
    main()
