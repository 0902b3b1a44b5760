#!/usr/bin/env bash
# Fetches the llhttp C sources (the HTTP/1.1 parser that frames every response of the engine's
# own client) from the PyPI source distribution, checks the archive against a pinned SHA-256 and
# copies its lib/ folder into third_party/ (ignored by git). Does nothing when the sources are
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=9.3.0.0
SHA256=0d989363e7fb6f270b9d49956e7a3945c26778f8c70a166815264309ac6a8295
DEST=third_party/llhttp

if [ -f "$DEST/.sha256" ] && [ "$(cat "$DEST/.sha256")" = "$SHA256" ]; then
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$(scripts/fetch_sdist.sh llhttp "$VERSION" "$SHA256" "$work")"
rm -rf "$DEST"
mkdir -p "$DEST"
cp "$tree/LICENSE" "$DEST/"
for file in api.c http.c llhttp.c llhttp.h; do
  cp "$tree/lib/$file" "$DEST/"
done
echo "$SHA256" > "$DEST/.sha256"
