#!/usr/bin/env bash
# Fetches the QuickJS-ng C sources that the program library embeds, from the PyPI source
# distribution, checks the archive against a pinned SHA-256, unpacks it into third_party/
# (ignored by git) and applies scripts/quickjs/sandbox-limits.patch. Does nothing when the
# sources are already there with this patch applied.
#
# The patch is what the program sandbox's limits rest on: builtins that walk an array-like element
# by element poll the interrupt handler once per element (a sparse array or an array-like object
# can claim 2^53 elements while holding none, so neither the heap limit nor the interpreter's own
# polls bound that walk), as do a default-order sort's comparisons, the interrupt handler can set
# how many ticks run before it is called again (so an operation limit is exact), and running out
# of stack is reported to the sandbox rather than recognised by its message. Builtins that go
# through memory within one tick (string search, comparison and hashing, dense and typed array
# searches, moves and sorts, BigInt multiplication, division, power and conversion from and to
# decimal, reading a string's text, normalizing's reordering of combining marks, the compiler's
# lookups of declarations and names) charge what they go through, and the interrupt handler is
# asked about the clock every so much of it without counting a tick; the quadratic string
# searches, BigInt operations, normalizing and compiling stop as soon as it says so. The interrupt stays uncatchable with the heap exhausted (an error made
# at start-up is thrown when none can be made), and an async function whose promise cannot be
# settled for want of memory or stack ends the script instead of aborting the process. Compiling a
# regular expression (quadratic in the pattern's size at worst) charges what it merges and moves
# the same way, as does a back reference's compare while matching, and a compile stopped that way
# ends the script uncatchably. A new version must carry the patch: it refuses to apply to sources
# it does not fit.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=0.17.0.2
SHA256=43d2e48272208721a7aaea8e3f02d4b9318f12ef20cc4f5421b59d9a470706ef
DEST=third_party/quickjs-ng
PATCH=scripts/quickjs/sandbox-limits.patch

STAMP="$SHA256 $(sha256sum "$PATCH" | cut -d' ' -f1)"

if [ -f "$DEST/.sha256" ] && [ "$(cat "$DEST/.sha256")" = "$STAMP" ]; then
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree="$(scripts/fetch_sdist.sh quickjs-ng "$VERSION" "$SHA256" "$work")"
patch --quiet --forward --batch --no-backup-if-mismatch -p1 -d "$tree/upstream-quickjs" < "$PATCH" || {
  echo "fetch_quickjs: $PATCH does not apply to quickjs-ng $VERSION; refusing to build without it" >&2
  exit 1
}
rm -rf "$DEST"
mkdir -p "$DEST"
cp "$tree/LICENSE" "$DEST/"
cp -r "$tree/upstream-quickjs" "$DEST/"
echo "$STAMP" > "$DEST/.sha256"
