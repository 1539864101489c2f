#!/usr/bin/env bash
# ONNX Runtime for kyo-unmix-worker, which loads it at run time (dlopen):
# - the C/C++ API headers from Debian 13's libonnxruntime-dev (unpacked only,
#   nothing installed); the worker asks for API version 20 at run time;
# - the x86-64 core library 1.20.1 and its shared-provider library from the
#   npm package onnxruntime-node (fetched with npm pack, never npm install),
#   used by the tests, the benchmark and the example runtime envelope.
source "$(dirname "$0")/../lib/deps-common.sh"

ORT_DEB_VERSION=1.21.0+dfsg-1
ORT_DEB_SHA=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
ORT_NPM_VERSION=1.20.1
ORT_NPM_SHA=0d8e3928e14fd4e2bdcf4feabbd5db689ba980ccabb9c806f43a303cdc13c5a5

deb_dir=$(kyo_fetch_trixie_deb libonnxruntime-dev "$ORT_DEB_VERSION" "$ORT_DEB_SHA")
include_dir="$deb_dir/usr/include/onnxruntime"
[ -f "$include_dir/onnxruntime_c_api.h" ] || kyo_die "no onnxruntime_c_api.h in $include_dir"

lib_dir="$KYO_CACHE_DIR/onnxruntime-node-$ORT_NPM_VERSION-${ORT_NPM_SHA:0:12}/lib"
kyo_entry_lock "$(dirname "$lib_dir")"
if [ ! -f "$lib_dir/.complete" ]; then
  tgz=$(kyo_fetch_npm onnxruntime-node "$ORT_NPM_VERSION" "$ORT_NPM_SHA")
  tmp=$(mktemp -d "$KYO_DOWNLOADS/ort-XXXXXX")
  tar -xzf "$tgz" -C "$tmp" \
    package/bin/napi-v3/linux/x64/libonnxruntime.so.1.20.1 \
    package/bin/napi-v3/linux/x64/libonnxruntime_providers_shared.so \
    || { rm -rf "$tmp"; kyo_die "cannot unpack the ONNX Runtime libraries from $tgz"; }
  rm -rf "$lib_dir"; mkdir -p "$lib_dir"
  mv "$tmp"/package/bin/napi-v3/linux/x64/libonnxruntime.so.1.20.1 \
     "$tmp"/package/bin/napi-v3/linux/x64/libonnxruntime_providers_shared.so "$lib_dir/"
  rm -rf "$tmp"
  touch "$lib_dir/.complete"
fi

kyo_write_cmake onnxruntime "set(KYO_ONNXRUNTIME_INCLUDE_DIR \"$include_dir\")
set(KYO_ONNXRUNTIME_LIBRARY_DIR \"$lib_dir\")
set(KYO_ONNXRUNTIME_LIBRARY \"$lib_dir/libonnxruntime.so.1.20.1\")"
