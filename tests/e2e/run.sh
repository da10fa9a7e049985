#!/usr/bin/env bash
# Browser tests against the real server binary.
#   tests/e2e/run.sh build/quelvane-webui
# Builds the front end if needed, starts the server on a free loopback port with a fresh data
# directory and configuration directory, runs the Playwright tests (headless Debian chromium) and
# stops the server. The server's standard error must hold no unexpected line.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path of quelvane-webui>" >&2
  exit 2
fi
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
if [[ ! -x "$bin" ]]; then
  echo "e2e: server binary not found: $1" >&2
  exit 2
fi
chromium="${CHROMIUM:-/usr/bin/chromium}"
if [[ ! -x "$chromium" ]]; then
  echo "e2e: chromium not found at $chromium" >&2
  exit 2
fi

"$repo/frontend/build.sh"

out="$repo/tests/e2e/out"
mkdir -p "$out"
tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# The server finds its pages as webui/static below its working directory; a directory of its
# own keeps the repository's files (and any bitstreams there) out of the test.
mkdir -p "$tmp/work/webui" "$tmp/data/bitstreams" "$tmp/config" "$tmp/home"
ln -s "$repo/webui/static" "$tmp/work/webui/static"
cp "$repo/tests/e2e/fixtures/index.json" "$tmp/data/bitstreams/index.json"

port="$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"

(
  cd "$tmp/work"
  exec env -u AUTH_PASSWORD -u BIND_ADDRESS -u PORT -u UPDATE_URL -u BITSTREAM_BASE_URL -u DOCS_URL -u XDG_DATA_HOME \
    HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" QUELVANE_DATA_DIR="$tmp/data" WEBUI_PORT="$port" \
    "$bin" >"$out/server.stdout" 2>"$out/server.stderr"
) &
server_pid=$!

for _ in $(seq 1 100); do
  if (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "e2e: the server exited at start:" >&2
    cat "$out/server.stderr" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
E2E_BASE_URL="http://127.0.0.1:$port" E2E_OUT="$out" E2E_TMP="$tmp" CHROMIUM="$chromium" \
  node --test --test-concurrency=1 "$repo/tests/e2e/webui.test.mjs" || status=$?

kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=""

# A clean log is part of "works": audit lines, start-up notes and the shutdown line are expected;
# anything else (a crash, a failed write, a stray error) fails the run.
# The SSH key installation makes the operator's key pair on first use and says so.
unexpected="$(grep -v -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (\[AUDIT\] |\[INIT\] |shutting down Web UI|\[SSH\] (No SSH key found in .*, generating a new Ed25519 key pair\.\.\.|Generated new Ed25519 SSH key at .*)$)' "$out/server.stderr" || true)"
if [[ -n "$unexpected" ]]; then
  echo "e2e: unexpected lines in the server's standard error:" >&2
  echo "$unexpected" >&2
  status=1
fi
exit "$status"
