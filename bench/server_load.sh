#!/usr/bin/env bash
# Server core benchmark:
#  1. exec-to-listening time and idle memory;
#  2. small static file request rate, this server vs. nginx serving the same file (wrk);
#  3. latency of small static GETs while 1,000 long downloads hold connections open.
# Usage: bench/server_load.sh [path-to-binary]   (default build/quelvane-webui)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/quelvane-webui}
[[ -x $binary ]] || ./scripts/build.sh release
binary=$(realpath "$binary")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null; rm -rf "$work"' EXIT

mkdir -p "$work/webui/static" "$work/config" "$work/data"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$work/webui/static/small.txt"
head -c $((256 * 1024 * 1024)) /dev/zero > "$work/webui/static/big.bin"
qv_port=38601
ng_port=38602

echo "== start-up"
python3 bench/startup.py "$binary" 38603

(cd "$work" && XDG_CONFIG_HOME=$work/config QUELVANE_DATA_DIR=$work/data WEBUI_PORT=$qv_port \
  exec "$binary" >/dev/null 2>"$work/server.log") &
server_pid=$!
sleep 0.5

cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server { listen 127.0.0.1:$ng_port; root $work/webui/static; }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.3

echo "== small file (1 KiB), 2 threads, 50 connections, 10 s"
printf "quelvane-webui: "; wrk -t2 -c50 -d10s "http://127.0.0.1:$qv_port/small.txt" | grep Requests/sec
printf "nginx:          "; wrk -t2 -c50 -d10s "http://127.0.0.1:$ng_port/small.txt" | grep Requests/sec

echo "== small GETs while 1000 downloads are held open"
python3 bench/hold_streams.py 127.0.0.1 $qv_port /big.bin 1000 > "$work/hold.out" &
for _ in $(seq 1 600); do grep -q ready "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
# wait until the server has taken every connection
for _ in $(seq 1 600); do
  threads=$(ls /proc/$server_pid/task | wc -l)
  ((threads >= 1000)) && break
  sleep 0.1
done
echo "server threads: $threads"
wrk -t2 -c10 -d10s --latency "http://127.0.0.1:$qv_port/small.txt" | grep -E "Requests/sec|50%|90%|99%"
rss=$(grep VmRSS /proc/$server_pid/status)
echo "server memory with 1000 open downloads: $rss"
