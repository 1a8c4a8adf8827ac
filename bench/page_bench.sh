#!/usr/bin/env bash
# Form page throughput of the program against nginx serving the same bytes.
#   bench/page_bench.sh build/vantrel
# Needs wrk, nginx and curl. The program listens on its fixed port 9999, nginx on 9998
# (loopback only); both run in a temporary directory that is removed at the end.
set -euo pipefail

if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/vantrel" >&2
  exit 2
fi
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
program_pid=
nginx_pid=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until a port answers HTTP, at most 10 s.
await_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Runs wrk against a URL and prints its requests per second; its error lines go to stderr.
measure() {
  local out
  out=$(wrk -t4 -c64 -d10s "$1")
  grep -E "Socket errors|Non-2xx" <<<"$out" >&2 || true
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

mkdir -p "$work/program" "$work/nginx/html" "$work/nginx/logs"
(cd "$work/program" && exec "$program" >/dev/null 2>"$work/program.err") &
program_pid=$!
await_port 9999

# nginx serves exactly the bytes the program sends as its page.
curl -s -o "$work/nginx/html/index.html" http://127.0.0.1:9999/
page_bytes=$(wc -c <"$work/nginx/html/index.html")
[[ $page_bytes -eq 225 ]] || echo "note: the page has $page_bytes bytes, not 225" >&2

program_rps=$(measure http://127.0.0.1:9999/)
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/html;
  server {
    listen 127.0.0.1:9998;
    root $work/nginx/html;
  }
}
EOF
# The workers may run as an unprivileged user: let them read the page.
chmod 755 "$work" "$work/nginx" "$work/nginx/html"
chmod 644 "$work/nginx/html/index.html"
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
await_port 9998

nginx_rps=$(measure http://127.0.0.1:9998/)

printf 'vantrel: %s requests/s\n' "$program_rps"
printf 'nginx:   %s requests/s\n' "$nginx_rps"
awk -v a="$program_rps" -v b="$nginx_rps" 'BEGIN { if (b > 0) printf "ratio vantrel/nginx: %.2f\n", a / b }'
