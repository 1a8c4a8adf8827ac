#!/usr/bin/env bash
# Upload times of the program, end to end with curl over loopback, beside the same curl command
# against a server that only reads and discards the body (the transport-only time).
#   bench/upload_bench.sh build/vantrel/vantrel [build/bench/discard_server]
# Builds nothing. The discard server defaults to bench/discard_server of the program's build
# folder. Cases: one 1 GiB file (with the program's peak RSS), one upload of 1000 files of
# 10 KiB, 32 concurrent uploads of 10 MiB. Each runs BENCH_REPEAT times (default 3); the table
# shows medians.
# The program listens on its fixed port 9999: every run holds the lock file below, which other
# users of the port take as well, and waits while the port is taken.
set -euo pipefail
shopt -s inherit_errexit

if [[ $# -lt 1 || ! -x $1 ]]; then
  echo "usage: $0 path/to/vantrel [path/to/discard_server]" >&2
  exit 2
fi
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
program=$(absolute "$1")
discard=${2:-$(dirname "$program")/../bench/discard_server}
if [[ ! -x $discard ]]; then
  echo "no discard server at $discard (build the target discard_server)" >&2
  exit 2
fi
discard=$(absolute "$discard")
for tool in curl flock ss; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done

repeat=${BENCH_REPEAT:-3}
big_bytes=$(( ${BENCH_BIG_MIB:-1024} * 1024 * 1024 ))
small_count=1000
small_bytes=10240
many_count=32
many_bytes=$(( 10 * 1024 * 1024 ))
port=9999
port_lock=/tmp/vantrel-port9999.lock

root=$(mktemp -d)
files=$root/files  # what is uploaded
run=$root/run      # the program's working directory: what it stores
tmp=$root/tmp      # the program's TMPDIR
mkdir -p "$files/small" "$files/many" "$run" "$tmp"

program_pid=
discard_pid=
cleanup() {
  local status=$?
  stop_program
  if [[ -n $discard_pid ]]; then
    kill "$discard_pid" 2>/dev/null || true
    wait "$discard_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stop_program() {
  if [[ -n $program_pid ]]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
    program_pid=
  fi
  flock -u 9 2>/dev/null || true
}

port_taken() { [[ -n $(ss -Htln "sport = :$port") ]]; }

# Takes the port lock and starts a fresh program on port 9999, retrying while someone else holds
# the port (at most about 10 minutes). The lock stays held until stop_program.
start_program() {
  local attempt
  for attempt in $(seq 120); do
    exec 9>>"$port_lock"
    if ! flock -w 600 9; then
      echo "port lock $port_lock held for 10 minutes" >&2
      return 1
    fi
    if ! port_taken; then
      # fd 9 is closed in the program, so the lock ends with stop_program, not with the program.
      (cd "$run" && TMPDIR=$tmp exec "$program" >"$root/program.out" 2>"$root/program.err" 9>&-) &
      program_pid=$!
      local i
      for i in $(seq 200); do
        kill -0 "$program_pid" 2>/dev/null || break
        # It answers, and the listener is its own.
        if ss -Htlnp "sport = :$port" | grep -q "pid=$program_pid," &&
           curl -q -s --noproxy '*' -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
          return 0
        fi
        sleep 0.05
      done
      if ! grep -q "address already in use" "$root/program.err" 2>/dev/null; then
        echo "the program did not start:" >&2
        cat "$root/program.err" >&2 || true
        stop_program
        return 1
      fi
    fi
    stop_program
    sleep 5
  done
  echo "port $port stayed taken" >&2
  return 1
}

seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Prints the peak resident set of the program so far, in KiB.
peak_rss_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$program_pid/status"; }

# One curl upload; fails unless the answer is status 200. The program sets no time-outs: a
# hanging upload ends after 10 minutes.
upload() {
  local url=$1 code
  shift
  code=$(curl -q -s --noproxy '*' --max-time 600 -o /dev/null -w '%{http_code}' "$@" "$url") || {
    echo "curl failed (exit $?) on $url" >&2
    return 1
  }
  [[ $code == 200 ]] || { echo "status $code from $url" >&2; return 1; }
}

small_args=()
many_args=()

# Runs one case against a URL and prints its seconds.
run_case() {
  local name=$1 url=$2 start i
  case $name in
    big)
      start=$EPOCHREALTIME
      upload "$url" -F "userfile=@$files/big.bin" || return 1
      ;;
    small)
      start=$EPOCHREALTIME
      upload "$url" "${small_args[@]}" || return 1
      ;;
    many)
      local pids=()
      start=$EPOCHREALTIME
      for i in "${!many_args[@]}"; do
        upload "$url" -F "${many_args[$i]}" &
        pids+=($!)
      done
      local failed=0
      for i in "${pids[@]}"; do wait "$i" || failed=1; done
      (( failed == 0 )) || return 1
      ;;
  esac
  seconds_since "$start"
}

# Names in a directory of files with exactly the given size, sorted.
names_of_size() { find "$1" -maxdepth 1 -type f -size "$2c" -printf '%f\n' | sort; }

# Checks that the program stored every file of the case whole, and left no temporary file.
check_stored() {
  local name=$1 dir bytes
  case $name in
    big) dir=$files bytes=$big_bytes ;;
    small) dir=$files/small bytes=$small_bytes ;;
    many) dir=$files/many bytes=$many_bytes ;;
  esac
  local missing
  missing=$(comm -23 <(names_of_size "$dir" "$bytes") <(names_of_size "$run" "$bytes") | head -3)
  if [[ -n $missing ]]; then
    echo "the $name case left files missing or of a wrong size: $missing" >&2
    return 1
  fi
  if [[ -n $(ls -A "$tmp") ]]; then
    echo "temporary files remain after the $name case: $(ls -A "$tmp" | head -3)" >&2
    return 1
  fi
}

# --- test files ---------------------------------------------------------------------------------

echo "making test files in $root" >&2
head -c "$big_bytes" /dev/urandom >"$files/big.bin"
head -c $(( small_count * small_bytes )) /dev/urandom | (cd "$files/small" && split -b "$small_bytes" -d -a 4 - s)
head -c $(( many_count * many_bytes )) /dev/urandom | (cd "$files/many" && split -b "$many_bytes" -d -a 2 - c)
for f in "$files"/small/*; do small_args+=(-F "userfile=@$f"); done
for f in "$files"/many/*; do many_args+=("userfile=@$f"); done
(( ${#small_args[@]} == 2 * small_count && ${#many_args[@]} == many_count )) || { echo "test files missing" >&2; exit 1; }

# --- the discard server (a free port, no lock needed) -------------------------------------------

coproc DISCARD { exec "$discard" 0; }
discard_pid=$DISCARD_PID
read -r discard_port <&"${DISCARD[0]}"
transport_url=http://127.0.0.1:$discard_port/upload
program_url=http://127.0.0.1:$port/upload

# --- the runs -----------------------------------------------------------------------------------

declare -A label=([big]="1 GiB, one file" [small]="1000 files of 10 KiB" [many]="32 x 10 MiB at once")
declare -A target=([big]=1.5 [small]=5 [many]=2)
declare -A program_median transport_median
peak_kib=0
# BENCH_BIG_MIB makes the big case smaller for a quick trial of the script.
(( big_bytes == 1 << 30 )) || label[big]="$(( big_bytes >> 20 )) MiB, one file"

# The 1 GiB case runs on a fresh program each time, so that VmHWM is its own. The other cases
# run one program for all their repetitions, as a program that keeps running would serve them:
# their first run pays for the process's first touch of the memory that holds the parts. Each
# program run follows a transport run, so that both meet the same load of the machine.
for name in big small many; do
  program_times=()
  transport_times=()
  for (( rep = 1; rep <= repeat; rep++ )); do
    transport_times+=("$(run_case "$name" "$transport_url")")
    [[ $name != big && $rep -gt 1 ]] || start_program
    program_times+=("$(run_case "$name" "$program_url")")
    if [[ $name == big ]]; then
      kib=$(peak_rss_kib)
      (( kib > peak_kib )) && peak_kib=$kib
    fi
    [[ $name != big && $rep -lt $repeat ]] || stop_program

    check_stored "$name"
    if [[ $name == big && $rep == "$repeat" ]]; then
      cmp -s "$files/big.bin" "$run/big.bin" || { echo "big.bin stored with other content" >&2; exit 1; }
    fi
    find "$run" -mindepth 1 -delete
  done
  echo "$name: program ${program_times[*]} s; transport ${transport_times[*]} s" >&2
  program_median[$name]=$(median "${program_times[@]}")
  transport_median[$name]=$(median "${transport_times[@]}")
done

# --- the table ----------------------------------------------------------------------------------

printf '%-22s %10s %12s %7s %8s %10s %s\n' case "vantrel s" "transport s" ratio target "peak RSS" verdict
for name in big small many; do
  p=${program_median[$name]}
  t=${transport_median[$name]}
  rss=-
  rss_ok=1
  if [[ $name == big ]]; then
    rss=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f MiB", k / 1024 }')
    (( peak_kib < 48 * 1024 )) || rss_ok=0
  fi
  ratio=$(awk -v p="$p" -v t="$t" 'BEGIN { if (t > 0) printf "%.2f", p / t; else print "inf" }')
  verdict=$(awk -v r="$ratio" -v g="${target[$name]}" -v m="$rss_ok" 'BEGIN { print (r != "inf" && r <= g && m) ? "met" : "missed" }')
  printf '%-22s %10s %12s %7s %8s %10s %s\n' "${label[$name]}" "$p" "$t" "$ratio" "<=${target[$name]}x" "$rss" "$verdict"
done
echo "(peak RSS: VmHWM of a fresh program after the upload of ${label[big]%%,*}, highest of $repeat runs; target under 48 MiB)"
