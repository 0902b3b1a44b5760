"""Measures one variant in a process of its own, so its peak memory is its own: prints a JSON
line with the median batch time, the most requests the server saw in flight at once, and the
peak resident memory above the idle process (sampled while the batches ran).

Usage: python measure.py VARIANT N BASE_URL ROUNDS"""

import json
import os
import resource
import statistics
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import variants  # noqa: E402


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def server_peak(base_url) -> int:
    with urllib.request.urlopen(base_url + "/stats", timeout=30) as reply:
        return json.load(reply)["peak"]


def main() -> None:
    name, n, base_url, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536, hard))
    batch = variants.VARIANTS[name](base_url, n)
    expected = [f"re: q{i}" for i in range(n)]
    # A probe of ten calls starts every pool, loop and thread. A variant that makes its calls one
    # after another (the server never sees two in flight) would take minutes over a large batch,
    # so it is timed on one batch only; the others get a first full batch that also opens the
    # connections kept for reuse.
    server_peak(base_url)
    assert variants.VARIANTS[name](base_url, 10)() == expected[:10]
    if server_peak(base_url) <= 1:
        rounds = 1
    else:
        assert batch() == expected
    idle = rss_bytes()
    peak = [idle]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_bytes())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    times, in_flight = [], []
    for _ in range(rounds):
        server_peak(base_url)  # resets the server's count
        start = time.perf_counter()
        answers = batch()
        times.append(time.perf_counter() - start)
        in_flight.append(server_peak(base_url))
        assert answers == expected, answers[:3]
    stop.set()
    sampler.join()
    print(json.dumps({"seconds": statistics.median(times), "in_flight": max(in_flight),
                      "peak_mib": (peak[0] - idle) / 2**20, "rounds": rounds}))


if __name__ == "__main__":
    main()
