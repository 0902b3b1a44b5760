.PHONY: run test sanitize tsan bench setup

setup:
	scripts/setup.sh

run:
	scripts/run_example.sh

test:
	scripts/test.sh

sanitize:
	scripts/sanitize.sh

tsan:
	scripts/tsan.sh

bench: setup
	.venv/bin/python benchmarks/run_all.py $(SCENARIOS)
