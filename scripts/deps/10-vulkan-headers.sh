#!/usr/bin/env bash
# Vulkan 1.4 headers for ggml's Vulkan back end. Debian 12 ships 1.3.239, so the
# headers come from Debian 13's libvulkan-dev, unpacked into the cache (nothing
# is installed). Debian 12's loader (libvulkan1) and glslc are used as they are.
# Prints the include folder on standard output.
source "$(dirname "$0")/../lib/deps-common.sh"

VK_PKG=libvulkan-dev
VK_VERSION=1.4.309.0-1
VK_SHA256=8d329d465e16168afff58b1bd0dd6db46aac2cc3f56054a481b25a04e90b345a

dir=$(kyo_fetch_trixie_deb "$VK_PKG" "$VK_VERSION" "$VK_SHA256")
inc="$dir/usr/include"
[ -f "$inc/vulkan/vulkan_core.h" ] || kyo_die "no vulkan/vulkan_core.h under $inc"

kyo_write_cmake vulkan-headers "# Vulkan headers $VK_VERSION (Debian 13), used with Debian 12's loader
set(KYO_VULKAN_INCLUDE_DIR \"$inc\")"
printf '%s\n' "$inc"
