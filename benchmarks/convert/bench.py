"""Python value -> engine JSON -> Python value, against json.loads(json.dumps(x))."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import inputs  # noqa: E402
import stdlib  # noqa: E402
import vantorel_engine_convert  # noqa: E402
from common import best_of, print_build_info, report  # noqa: E402


def main() -> None:
    print_build_info()
    cases = {
        "transcript (1,000 messages)": inputs.transcript(),
        "dict (10,000 keys)": inputs.wide_dict(),
        "state (both)": inputs.state(),
    }
    for title, value in cases.items():
        assert vantorel_engine_convert.roundtrip(value) == stdlib.roundtrip(value)
        report(title, {
            "json.loads(json.dumps(x))": best_of(lambda: stdlib.roundtrip(value)),
            "python_to_json + json_to_python": best_of(lambda: vantorel_engine_convert.roundtrip(value)),
        }, baseline="json.loads(json.dumps(x))")


if __name__ == "__main__":
    main()
