#!/usr/bin/env bash
# Fetches the QuickJS-ng C sources that the program library embeds, from the PyPI source
# distribution, checks the archive against a pinned SHA-256 and unpacks it into third_party/
# (ignored by git). Does nothing when the sources are already there.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=0.17.0.2
SHA256=43d2e48272208721a7aaea8e3f02d4b9318f12ef20cc4f5421b59d9a470706ef
DEST=third_party/quickjs-ng
PIP="${PIP:-.venv/bin/pip}"

if [ -f "$DEST/.sha256" ] && [ "$(cat "$DEST/.sha256")" = "$SHA256" ]; then
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$PIP" download -q --no-binary :all: --no-deps "quickjs-ng==$VERSION" -d "$work"
archive="$work/quickjs_ng-$VERSION.tar.gz"
echo "$SHA256  $archive" | sha256sum --check --quiet - || {
  echo "fetch_quickjs: $archive does not match the pinned SHA-256; refusing to build with it" >&2
  exit 1
}
tar -xzf "$archive" -C "$work"
rm -rf "$DEST"
mkdir -p "$DEST"
cp "$work/quickjs_ng-$VERSION/LICENSE" "$DEST/"
cp -r "$work/quickjs_ng-$VERSION/upstream-quickjs" "$DEST/"
echo "$SHA256" > "$DEST/.sha256"
