#!/usr/bin/env bash
# Prepares this checkout: system packages, a Python 3.10 virtualenv in .venv, and the engine and
# module built and installed into it. Safe to run again: each step is skipped when already done,
# and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(cmake ninja-build g++ ccache pkg-config nlohmann-json3-dev libasio-dev
  libcurl4-openssl-dev libc-ares-dev libsqlite3-dev sqlite3 libpq-dev libssl-dev libgtest-dev postgresql)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python310() {
  local candidate
  for candidate in "${PYTHON310:-}" python3.10 \
      "$(command -v pyenv >/dev/null && pyenv root)"/versions/3.10*/bin/python3.10 \
      "$HOME"/.pyenv/versions/3.10*/bin/python3.10; do
    # pyenv shims exist for versions that are not active, so ask each candidate what it is.
    [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' \
      >/dev/null 2>&1 && { echo "$candidate"; return; }
  done
  echo "setup: no Python 3.10 found; install one or set PYTHON310" >&2
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python310)" -m venv .venv
fi
if [ ! -f .venv/.requirements-stamp ] || [ requirements-dev.txt -nt .venv/.requirements-stamp ]; then
  .venv/bin/pip install -q --upgrade pip
  .venv/bin/pip install -q -r requirements-dev.txt
  touch .venv/.requirements-stamp
fi

# The reference MCP server the client tests talk to, from npm into .npm-tools (not committed).
# Without npm those tests are skipped.
MCP_EVERYTHING="@modelcontextprotocol/server-everything@2026.8.31"
if command -v npm >/dev/null; then
  if [ "$(cat .npm-tools/.stamp 2>/dev/null)" != "$MCP_EVERYTHING" ]; then
    npm install --prefix .npm-tools --no-audit --no-fund --loglevel=error "$MCP_EVERYTHING" >/dev/null
    echo "$MCP_EVERYTHING" > .npm-tools/.stamp
  fi
else
  echo "setup: npm not found; the tests against the reference MCP server will be skipped" >&2
fi

scripts/fetch_quickjs.sh
scripts/fetch_llhttp.sh

export CCACHE_BASEDIR="$PWD"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
.venv/bin/pip install -q --no-build-isolation --no-deps .
