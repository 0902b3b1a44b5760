#!/usr/bin/env bash
# fetch_sdist.sh <package> <version> <sha256> <folder>: downloads a PyPI source distribution into
# <folder>, checks the archive against the pinned SHA-256 and unpacks it there; prints the path
# of the unpacked tree. Third-party C sources the engine embeds come this way.
set -euo pipefail
package="$1" version="$2" sha256="$3" work="$4"
PIP="${PIP:-.venv/bin/pip}"

"$PIP" download -q --no-binary :all: --no-deps "$package==$version" -d "$work"
archive="$work/${package//-/_}-$version.tar.gz"
[ -f "$archive" ] || archive="$work/$package-$version.tar.gz"
echo "$sha256  $archive" | sha256sum --check --quiet - >&2 || {
  echo "fetch_sdist: $archive does not match the pinned SHA-256; refusing to build with it" >&2
  exit 1
}
tar -xzf "$archive" -C "$work"
echo "${archive%.tar.gz}"
