#!/usr/bin/env bash
# scripts/check-setup.sh passes on this build, and fails naming the package and
# a file of it when the native libexif or the arm64 libjpeg is left out of the
# set-up's lists.
set -u
top=$1 build=$2
fail() { echo "FAIL: $*"; exit 1; }
out=$("$top/scripts/check-setup.sh" "$build" 2>&1) || fail "the build as set up: $out"
for pkg in libexif-dev libjpeg62-turbo-dev:arm64; do
  out=$("$top/scripts/check-setup.sh" --without "$pkg" "$build" 2>&1)
  rc=$?
  [ $rc = 1 ] || fail "without $pkg: status $rc: $out"
  name=${pkg%%:*}
  echo "$out" | grep -q "its package .*${name%-dev}" || fail "without $pkg, not named: $out"
done
echo "ok"
