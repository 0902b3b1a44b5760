"""Runtime context: appends per second to each context store (SQLite beside the checkpoint
store's commit rate), assemble time against window size beside a plain copy, and one llm_call
step with interposed dispatch beside direct provider calls."""

import pathlib
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent))
sys.path.insert(0, str(here))

import appends  # noqa: E402
import assemble  # noqa: E402
import dispatch  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402

APPENDS = 300
WINDOWS = (100, 1000, 10000)


def main() -> None:
    print_build_info()
    with tempfile.TemporaryDirectory() as folder:
        rates = appends.measure(folder, APPENDS)
    base = rates["SQLite checkpoint store (save)"]
    print(f"\nappends per second ({APPENDS} records, one transaction each for SQLite)")
    for name, per_second in rates.items():
        print(f"  {name:<34} {per_second:12.0f} /s   {per_second / base:8.2f}x of checkpoint saves")

    print("\nassemble time against window size")
    per_message = []
    for size in WINDOWS:
        results = assemble.measure(size)
        copy, asm = results["plain copy of the messages"], results["RuntimeTurnAssembler.assemble"]
        per_message.append((asm / size, copy / size))
        print(f"  {size:>6} messages: copy {copy * 1e3:9.3f} ms   assemble {asm * 1e3:9.3f} ms   "
              f"{asm / copy:7.1f}x of copy   {asm / size * 1e6:6.1f} us per message assembled")
    growth = per_message[-1][0] / per_message[0][0]
    print(f"  time per message from {WINDOWS[0]} to {WINDOWS[-1]} messages: assemble x{growth:.2f}, "
          f"copy x{per_message[-1][1] / per_message[0][1]:.2f} (about 1 means linear)")

    with tempfile.TemporaryDirectory() as folder:
        steps = dispatch.measure(folder, best_of)
    report("one llm_call step against a loopback server (goal: memory stores within 1.5x of direct; "
           "SQLite adds two journal commits)", steps, "direct provider calls")


if __name__ == "__main__":
    main()
