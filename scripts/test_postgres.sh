# Sourced by scripts/test.sh: starts a throwaway PostgreSQL server on a free loopback port with
# trust authentication, exports its URI as VANTOREL_TEST_POSTGRES_URI and stops it on exit.
# initdb refuses to run as root, so as root the server runs as the `postgres` system user.

start_test_postgres() {
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
    echo "test: PostgreSQL server binaries not found; run scripts/setup.sh" >&2
    return 1
  fi
  local as_pg=()
  [ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)

  VANTOREL_PG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vantorel-pg.XXXXXX")"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$VANTOREL_PG_DIR"
  trap stop_test_postgres EXIT

  local port
  port="$(.venv/bin/python -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  "${as_pg[@]}" "$bindir/initdb" -D "$VANTOREL_PG_DIR/data" -U postgres -A trust --no-sync \
    >"$VANTOREL_PG_DIR/initdb.log" 2>&1 || { cat "$VANTOREL_PG_DIR/initdb.log" >&2; return 1; }
  "${as_pg[@]}" "$bindir/pg_ctl" -D "$VANTOREL_PG_DIR/data" -l "$VANTOREL_PG_DIR/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $VANTOREL_PG_DIR -c fsync=off -c max_connections=200" \
    start >/dev/null || { cat "$VANTOREL_PG_DIR/server.log" >&2; return 1; }
  VANTOREL_PG_CTL=("${as_pg[@]}" "$bindir/pg_ctl")
  export VANTOREL_TEST_POSTGRES_URI="postgresql://postgres@127.0.0.1:$port/postgres"
  export VANTOREL_TEST_POSTGRES_BIN="$bindir"
}

stop_test_postgres() {
  if [ -n "${VANTOREL_PG_DIR:-}" ] && [ -d "$VANTOREL_PG_DIR" ]; then
    "${VANTOREL_PG_CTL[@]}" -D "$VANTOREL_PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$VANTOREL_PG_DIR"
  fi
}
