#!/usr/bin/env bash
# playwright-core, with which the web UI tests drive Debian's Chromium
# (/usr/bin/chromium; playwright-core downloads no browser of its own). The
# package has no dependencies: its tarball, checked against its SHA-256, is
# unpacked as node_modules/playwright-core of a folder of the cache.
source "$(dirname "$0")/../lib/deps-common.sh"

PW_NAME=playwright-core
PW_VERSION=1.66.0
PW_SHA256=48c71e982a7bfa578df2dd534f26aab915d19e85ea7aa931ea550da25ef30890

tgz=$(kyo_fetch_npm "$PW_NAME" "$PW_VERSION" "$PW_SHA256")
dest="$KYO_CACHE_DIR/npm-$PW_NAME-$PW_VERSION-${PW_SHA256:0:12}"
kyo_entry_lock "$dest"
if [ ! -f "$dest/.complete" ]; then
  rm -rf "$dest"; mkdir -p "$dest/node_modules/$PW_NAME"
  tar -xzf "$tgz" -C "$dest/node_modules/$PW_NAME" --strip-components=1 \
    || { rm -rf "$dest"; kyo_die "cannot unpack $tgz into $dest"; }
  touch "$dest/.complete"
fi

kyo_write_cmake playwright-core "# $PW_NAME $PW_VERSION (drives Debian's Chromium in the web UI tests)
set(KYO_PLAYWRIGHT_CORE_DIR \"$dest/node_modules/$PW_NAME\")"
