"""N runs (100, 500, 1,000) each making one model call to a loopback OpenAI-compatible server that
answers after 100 ms: the built-in OpenAIProvider under run_async and from N threads calling run,
a Python Provider on the vendor's blocking client the same two ways, and the vendor's async SDK
client with asyncio.gather and no framework, side by side. Each variant runs in a process of its
own against one server process; ratios are to the SDK reference."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import print_build_info  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LATENCY_S = 0.1
SIZES = [int(s) for s in os.environ.get("MODEL_CALLS_SIZES", "100,500,1000").split(",")]
ROUNDS = int(os.environ.get("MODEL_CALLS_ROUNDS", "3"))
BASELINE = "openai.AsyncOpenAI + gather"


def measure(name, n, base_url):
    out = subprocess.run([sys.executable, os.path.join(HERE, "measure.py"), name, str(n), base_url, str(ROUNDS)],
                         capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    print_build_info()
    import variants

    server = subprocess.Popen([sys.executable, os.path.join(HERE, "server.py"), str(LATENCY_S)],
                              stdout=subprocess.PIPE, text=True)
    try:
        base_url = f"http://127.0.0.1:{server.stdout.readline().strip()}"
        for n in SIZES:
            results = {name: measure(name, n, base_url) for name in variants.VARIANTS}
            base = results[BASELINE].get("seconds")
            print(f"\n{n} runs, one call each, server latency {LATENCY_S * 1e3:.0f} ms "
                  f"(median of {ROUNDS} batches)")
            print(f"  {'variant':<40} {'batch':>9} {'vs SDK':>8} {'in flight':>10} {'peak RSS':>10}")
            for name, r in results.items():
                if "error" in r:
                    print(f"  {name:<40} failed: {r['error']}")
                    continue
                ratio = f"{base / r['seconds']:.2f}x" if base else "-"
                note = "" if r["rounds"] == ROUNDS else "  (calls made one at a time: one batch)"
                print(f"  {name:<40} {r['seconds'] * 1e3:7.0f}ms {ratio:>8} {r['in_flight']:>10} "
                      f"{r['peak_mib']:8.1f}MiB{note}")
        print("\n  'vs SDK': how many times faster than the SDK reference (above 1 is faster); "
              "'peak RSS': above the idle process")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
