#!/bin/sh
# Runs the browser test against a built program.
# Usage: run.sh PROGRAM BUILD_DIR   (screenshots go to BUILD_DIR/browser-screenshots)
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 PROGRAM BUILD_DIR" >&2
  exit 2
fi
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
build=$(mkdir -p "$2" && cd "$2" && pwd)

cd "$(dirname "$0")"
# npm ci leaves its own copy of the lock file in node_modules; an older one means a stale install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

VANTREL_BINARY=$program BROWSER_OUT_DIR=$build/browser-screenshots exec node --test upload.test.mjs
