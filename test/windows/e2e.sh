#!/usr/bin/env bash
# End-to-end checks of the Windows program under Wine: the start-up lines, the form page, an
# upload, and the rules that only the Windows build has. Talks to 127.0.0.1:9999 with curl.
# Usage: e2e.sh path/to/vantrel.exe path/to/scripts/windows-wine
set -uo pipefail
export LC_ALL=C
exe="$(realpath "$1")"
wine="$(realpath "$2")"
port=9999
url="http://127.0.0.1:$port"
base="$(mktemp -d)"
work="$base/work"
mkdir "$work"
pid=""
failures=0
B="vantrelBoundary7MA4YWxkTrZu0gW"

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -rf "$base"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$case]: $*" >&2
  failures=$((failures + 1))
}

expect_eq() {  # what got want
  [ "$2" == "$3" ] || fail "$1: got $(printf '%q' "$2"), want $(printf '%q' "$3")"
}

port_answers() { curl -s -o /dev/null --max-time 2 "$url/" 2>/dev/null; }

# Report lines with their time stamps replaced, for comparison.
unstamp() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} NO\.:/STAMP NO.:/g'; }

# Standard output written since mark_out.
mark_out() { mark=$(stat -c %s "$base/out"); }
new_out() { tail -c +"$((mark + 1))" "$base/out"; }
# Waits (bounded) until the new standard output ends with the given bytes.
wait_out() {
  for _ in $(seq 50); do
    [ "$(new_out | unstamp)" == "$1" ] && return 0
    sleep 0.1
  done
  expect_eq "standard output" "$(new_out | unstamp)" "$1"
}

# Multipart bodies, byte for byte: curl's own form encoding would alter backslashes and quotes.
body_start() { : >"$base/body"; }
file_part() {  # field, quoted file name as sent, content file
  printf -- '--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: application/octet-stream\r\n\r\n' \
    "$B" "$1" "$2" >>"$base/body"
  cat "$3" >>"$base/body"
  printf '\r\n' >>"$base/body"
}
value_part() {  # field, content file
  printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n' "$B" "$1" >>"$base/body"
  cat "$2" >>"$base/body"
  printf '\r\n' >>"$base/body"
}
body_end() { printf -- '--%s--\r\n' "$B" >>"$base/body"; }

# Posts the body; status, headers and answer in $status, $base/headers, $base/answer.
post() {
  status=$(curl -s --max-time 60 -o "$base/answer" -D "$base/headers" -w '%{http_code}' \
    -H "Content-Type: multipart/form-data; boundary=$B" --data-binary @"$base/body" "$url/upload")
}
header() { grep -i "^$1:" "$base/headers" | head -1 | cut -d' ' -f2- | tr -d '\r'; }

stored() { (cd "$work" && find . -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '); }

content() {  # file, size: deterministic bytes
  head -c "$2" /dev/urandom >"$base/$1"
}

# ------------------------------------------------------------------------------------------
case="start"
# Other test runs on this machine may hold the port for a while: wait for it, bounded, and
# start again when one of them took it first.
start_server() {
  for _ in $(seq 120); do port_answers || break; sleep 1; done
  if port_answers; then
    echo "port $port stays held by another program" >&2
    return 1
  fi
  # Wine takes the system's time zone from the host's; a zone far from UTC shows that local
  # time is used.
  # Wine names the host's files in the locale's encoding: UTF-8 for the Chinese names.
  (cd "$work" && TZ=Asia/Shanghai LC_ALL=C.UTF-8 exec "$wine" "$exe" >"$base/out" 2>"$base/err") &
  pid=$!
  # The first start of Wine in a fresh prefix is slow.
  for _ in $(seq 600); do
    kill -0 "$pid" 2>/dev/null || break
    grep -q "Listening Port" "$base/out" && port_answers && break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && port_answers
}
started=""
for _ in 1 2 3 4 5; do
  if start_server; then
    started=1
    break
  fi
  grep -q "bind: " "$base/err" 2>/dev/null || break
done
if [ -z "$started" ]; then
  fail "not listening; stdout: $(cat "$base/out" 2>/dev/null); stderr: $(cat "$base/err" 2>/dev/null)"
  exit 1
fi
out="$(cat "$base/out")"
[[ "$out" =~ ^(([0-9]{1,3}\.){3}[0-9]{1,3}$'\n')*"Listening Port: 9999"$ ]] || fail "start-up lines: $(printf '%q' "$out")"
grep -q '^127\.' "$base/out" && fail "loopback address listed"
grep -q $'\r' "$base/out" && fail "CR in standard output"

case="form page"
for path in / /any/path "/upload"; do
  status=$(curl -s --max-time 20 -o "$base/answer" -D "$base/headers" -w '%{http_code}' "$url$path")
  expect_eq "status of $path" "$status" 200
  expect_eq "content type of $path" "$(header Content-Type)" "text/html"
  expect_eq "length of $path" "$(stat -c %s "$base/answer")" 225
  grep -q '上传' "$base/answer" || fail "no submit label on $path"
done

case="two files"
content a.txt 1500
content b.png 4096
mark_out
body_start
file_part userfile a.txt "$base/a.txt"
file_part userfile b.png "$base/b.png"
body_end
post
expect_eq status "$status" 200
expect_eq "content type" "$(header Content-Type)" "text/plain; charset=utf-8"
expect_eq "length" "$(header Content-Length)" 102
expect_eq answer "$(unstamp <"$base/answer")" "STAMP NO.: 0 Size: 1 KB Name：a.txt
STAMP NO.: 1 Size: 4 KB Name：b.png"
wait_out "总文件数：2 个文件STAMP NO.: 0 Size: 1 KB Name：a.txt
STAMP NO.: 1 Size: 4 KB Name：b.png"
cmp -s "$base/a.txt" "$work/a.txt" || fail "a.txt differs"
cmp -s "$base/b.png" "$work/b.png" || fail "b.png differs"
# The stamp is local time in the system's zone.
stamp="$(head -c 19 "$base/answer")"
then=$(TZ=Asia/Shanghai date -d "$stamp" +%s 2>/dev/null || echo 0)
now=$(date +%s)
[ $((now - then)) -ge -5 ] && [ $((now - then)) -le 30 ] || fail "stamp $stamp is not local time now"
rm -f "$work"/*

case="path elements and drives"
printf 'x' >"$base/one"
mark_out
body_start
file_part userfile 'C:\dir\a.txt' "$base/one"      # the quoted backslashes are dropped
file_part userfile '..\\up.txt' "$base/one"        # ..\up.txt
file_part userfile 'C:x.txt' "$base/one"
file_part userfile 'd/e\\f.txt' "$base/one"        # d/e\f.txt
file_part userfile $'\xe4\xb8\xad\xe6\x96\x87.txt' "$base/one"
file_part userfile $'bad\xff.txt' "$base/one"      # U+FFFD in place of the byte
body_end
post
expect_eq status "$status" 200
expect_eq answer "$(unstamp <"$base/answer")" 'STAMP NO.: 0 Size: 0 KB Name：C:dira.txt
STAMP NO.: 1 Size: 0 KB Name：..\up.txt
STAMP NO.: 2 Size: 0 KB Name：C:x.txt
STAMP NO.: 3 Size: 0 KB Name：d/e\f.txt
STAMP NO.: 4 Size: 0 KB Name：中文.txt
STAMP NO.: 5 Size: 0 KB Name：bad'$'\xef\xbf\xbd''.txt'
expect_eq "stored" "$(stored)" "bad"$'\xef\xbf\xbd'".txt dira.txt f.txt up.txt x.txt 中文.txt "
rm -f "$work"/*

case="names the system can't take"
for name in CON nul.txt 'a.txt:x' 'Lpt1.log'; do
  mark_out
  body_start
  file_part userfile ok.txt "$base/one"
  file_part userfile "$name" "$base/one"
  file_part userfile later.txt "$base/one"
  body_end
  post
  expect_eq "status for $name" "$status" 200
  expect_eq "answer for $name" "$(unstamp <"$base/answer")" "STAMP NO.: 0 Size: 0 KB Name：ok.txt"
  wait_out "总文件数：3 个文件STAMP NO.: 0 Size: 0 KB Name：ok.txt
文件上传异常"
  expect_eq "stored for $name" "$(stored)" "ok.txt "
  rm -f "$work"/*
done

case="empty answer"
# A file chooser with no file chosen: an empty file name, so a plain value here.
: >"$base/none"
mark_out
body_start
file_part userfile '' "$base/none"
body_end
post
expect_eq status "$status" 200
expect_eq "content type" "$(header Content-Type)" "text/plain; charset=utf-8"
expect_eq length "$(header Content-Length)" 0
wait_out "总文件数：0 个文件"
expect_eq stored "$(stored)" ""

case="plain values limit"
head -c 10485759 /dev/zero | tr '\0' 'v' >"$base/value"
for extra in 0 1; do
  [ "$extra" = 1 ] && printf 'v' >>"$base/value"
  mark_out
  body_start
  value_part note "$base/value"
  file_part userfile kept.txt "$base/one"
  body_end
  post
  expect_eq "status, $((10485759 + extra)) bytes" "$status" 200
  if [ "$extra" = 0 ]; then
    expect_eq "answer below the limit" "$(unstamp <"$base/answer")" "STAMP NO.: 0 Size: 0 KB Name：kept.txt"
    expect_eq "stored below the limit" "$(stored)" "kept.txt "
  else
    expect_eq "answer at the limit" "$(stat -c %s "$base/answer")" 0
    sleep 0.5
    expect_eq "output at the limit" "$(new_out)" ""
    expect_eq "stored at the limit" "$(stored)" ""
  fi
  rm -f "$work"/*
done

case="second instance"
mark_out
(cd "$base" && exec "$wine" "$exe" >"$base/out2" 2>"$base/err2") &
second=$!
code=""
for _ in $(seq 300); do
  if ! kill -0 "$second" 2>/dev/null; then
    wait "$second"
    code=$?
    break
  fi
  sleep 0.1
done
if [ -z "$code" ]; then
  kill -9 "$second" 2>/dev/null
  fail "second instance still running"
else
  expect_eq "exit status" "$code" 1
  grep -q '^Listening Port: 9999$' "$base/out2" || fail "no port line: $(cat "$base/out2")"
  err="$(cat "$base/err2")"
  [[ "$err" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ "ListenAndServe: listen tcp :9999: bind: ".+$ ]] ||
    fail "serving failure line: $(printf '%q' "$err")"
fi

case="end"
kill -0 "$pid" 2>/dev/null || fail "the server has ended"
[ -s "$base/err" ] && fail "standard error: $(cat "$base/err")"
if [ "$failures" -gt 0 ]; then
  echo "$failures failed checks" >&2
  exit 1
fi
echo "all checks passed"
