"""Runs every benchmark scenario found under benchmarks/<scenario>/bench.py, one after another."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
selected = set(sys.argv[1:])
for script in sorted(here.glob("*/bench.py")):
    if selected and script.parent.name not in selected:
        continue
    print(f"=== {script.parent.name}")
    runpy.run_path(str(script), run_name="__main__")
