#!/usr/bin/env bash
# The official MCP SDK for TypeScript, the real MCP client that the kyo-cli
# mcp tests drive kyo-cli with. The SDK tarball is checked against its SHA-256
# first; then `npm ci --ignore-scripts` installs it with its dependencies from
# the lock file in scripts/deps/mcp-sdk (every package checked against the
# lock's integrity) into a folder of the cache. Prints that folder.
source "$(dirname "$0")/../lib/deps-common.sh"

SDK_NAME=@modelcontextprotocol/sdk
SDK_VERSION=1.32.2
SDK_SHA256=b8d52553a4b7937c0fd9be60c4013af3f46c9a41c5ddde39b7dd0672e4fe19ef

lock_dir="$(cd "$(dirname "$0")" && pwd)/mcp-sdk"
grep -q "\"$SDK_NAME\": \"$SDK_VERSION\"" "$lock_dir/package.json" \
  || kyo_die "$lock_dir/package.json does not pin $SDK_NAME@$SDK_VERSION"
kyo_fetch_npm "$SDK_NAME" "$SDK_VERSION" "$SDK_SHA256" >/dev/null

dest="$KYO_CACHE_DIR/npm-mcp-sdk-$SDK_VERSION-${SDK_SHA256:0:12}"
kyo_entry_lock "$dest"
if [ ! -f "$dest/.complete" ] || ! cmp -s "$lock_dir/package-lock.json" "$dest/package-lock.json"; then
  kyo_log "installing $SDK_NAME@$SDK_VERSION into $dest"
  rm -rf "$dest"; mkdir -p "$dest"
  cp "$lock_dir/package.json" "$lock_dir/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2) \
    || { rm -rf "$dest"; kyo_die "npm ci of $SDK_NAME@$SDK_VERSION failed"; }
  [ -f "$dest/node_modules/@modelcontextprotocol/sdk/package.json" ] \
    || { rm -rf "$dest"; kyo_die "$SDK_NAME is missing after npm ci in $dest"; }
  touch "$dest/.complete"
fi

kyo_write_cmake mcp-sdk "# $SDK_NAME $SDK_VERSION with its locked dependencies
set(KYO_MCP_SDK_DIR \"$dest\")"
printf '%s\n' "$dest"
