# Helpers for fetching pinned third-party packages into the dependency cache.
# Sourced by scripts/deps/*.sh. Every download is checked against a SHA-256
# before it is used; nothing is installed system-wide from these helpers.
set -euo pipefail

: "${KYO_CACHE_DIR:=/var/cache/kyo}"
export KYO_CACHE_DIR
KYO_DOWNLOADS="$KYO_CACHE_DIR/downloads"
# Where the CMake settings of the built dependencies are published: one folder
# per project build (scripts/setup sets it), so checkouts that share the cache
# with different keys each see their own builds.
: "${KYO_DEPS_D:=$KYO_CACHE_DIR/deps.d}"
KYO_LOCKS="$KYO_CACHE_DIR/locks"
mkdir -p "$KYO_DOWNLOADS" "$KYO_DEPS_D" "$KYO_LOCKS"

kyo_log() { printf 'setup: %s\n' "$*" >&2; }
kyo_die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

# kyo_sha256_ok FILE SHA256 -> 0 when FILE exists and matches.
kyo_sha256_ok() {
  [ -f "$1" ] || return 1
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  [ "$got" = "$2" ]
}

# kyo_fetch_npm NAME VERSION SHA256 -> prints the path of the checked tarball.
# Uses `npm pack` (never `npm install`: install scripts would download more).
kyo_fetch_npm() {
  local name=$1 version=$2 sha=$3
  local safe=${name//\//-}; safe=${safe#@}
  local out="$KYO_DOWNLOADS/npm-$safe-$version.tgz"
  if ! kyo_sha256_ok "$out" "$sha"; then
    command -v npm >/dev/null || kyo_die "npm is not installed; cannot fetch $name@$version"
    local tmp; tmp=$(mktemp -d "$KYO_DOWNLOADS/npm-XXXXXX")
    kyo_log "fetching npm package $name@$version"
    (cd "$tmp" && npm pack --silent --ignore-scripts "$name@$version" >/dev/null) \
      || { rm -rf "$tmp"; kyo_die "npm pack $name@$version failed"; }
    local tgz; tgz=$(ls "$tmp"/*.tgz 2>/dev/null | head -n1)
    [ -n "$tgz" ] || { rm -rf "$tmp"; kyo_die "npm pack $name@$version produced no tarball"; }
    if ! kyo_sha256_ok "$tgz" "$sha"; then
      local got; got=$(sha256sum "$tgz" | cut -d' ' -f1)
      rm -rf "$tmp"
      kyo_die "SHA-256 mismatch for $name@$version: expected $sha, got $got"
    fi
    mv -f "$tgz" "$out"; rm -rf "$tmp"
  fi
  printf '%s\n' "$out"
}

# The Debian mirror this machine already uses, read from its apt sources.
kyo_debian_mirror() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit} }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || kyo_die "cannot find the Debian mirror in the apt sources"
  printf '%s\n' "$uri"
}

# kyo_fetch_trixie_deb PACKAGE VERSION SHA256 -> prints a folder holding the
# package's unpacked files. The package comes from Debian 13 (trixie) through
# a private apt configuration in the cache; nothing is installed.
kyo_fetch_trixie_deb() {
  local pkg=$1 version=$2 sha=$3
  local unpacked="$KYO_CACHE_DIR/debs/$pkg-$version-${sha:0:12}"
  if [ -f "$unpacked/.complete" ]; then printf '%s\n' "$unpacked"; return; fi
  # setups of other checkouts share the private apt folder and the unpacked
  # folder: one at a time, and look again once the lock is ours
  local lock_fd
  exec {lock_fd}>"$KYO_LOCKS/apt-trixie.lock"
  flock "$lock_fd" || kyo_die "cannot lock $KYO_LOCKS/apt-trixie.lock"
  if [ -f "$unpacked/.complete" ]; then exec {lock_fd}>&-; printf '%s\n' "$unpacked"; return; fi
  local deb="$KYO_DOWNLOADS/${pkg}_${version}_amd64.deb"
  if ! kyo_sha256_ok "$deb" "$sha"; then
    local aptdir="$KYO_CACHE_DIR/apt-trixie"
    mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial" "$aptdir/parts" "$aptdir/prefs"
    local mirror; mirror=$(kyo_debian_mirror)
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$mirror" > "$aptdir/sources.list"
    : > "$aptdir/status"
    local -a opts=(
      -o "Dir::Etc::SourceList=$aptdir/sources.list"
      -o "Dir::Etc::SourceParts=$aptdir/parts"
      -o "Dir::Etc::Preferences=/dev/null"
      -o "Dir::Etc::PreferencesParts=$aptdir/prefs"
      -o "Dir::State::Lists=$aptdir/lists"
      -o "Dir::State::status=$aptdir/status"
      -o "Dir::Cache=$aptdir"
      -o "Dir::Cache::archives=$aptdir/archives"
      -o "APT::Sandbox::User=root"
      -o "APT::Architecture=amd64"
      -o "APT::Architectures::=amd64"
    )
    if [ ! -f "$aptdir/.updated" ] || ! apt-cache "${opts[@]}" show "$pkg=$version" >/dev/null 2>&1; then
      kyo_log "reading the Debian 13 package lists (private apt configuration)"
      apt-get "${opts[@]}" -qq update >&2 || kyo_die "apt-get update for the Debian 13 lists failed"
      touch "$aptdir/.updated"
    fi
    local tmp; tmp=$(mktemp -d "$KYO_DOWNLOADS/deb-XXXXXX")
    kyo_log "downloading $pkg=$version from Debian 13"
    (cd "$tmp" && apt-get "${opts[@]}" -qq download "$pkg=$version" >&2) \
      || { rm -rf "$tmp"; kyo_die "apt-get download $pkg=$version failed"; }
    local got_deb; got_deb=$(ls "$tmp"/*.deb | head -n1)
    if ! kyo_sha256_ok "$got_deb" "$sha"; then
      local got; got=$(sha256sum "$got_deb" | cut -d' ' -f1)
      rm -rf "$tmp"; kyo_die "SHA-256 mismatch for $pkg=$version: expected $sha, got $got"
    fi
    mv -f "$got_deb" "$deb"; rm -rf "$tmp"
  fi
  rm -rf "$unpacked"; mkdir -p "$unpacked"
  dpkg-deb -x "$deb" "$unpacked" || kyo_die "dpkg-deb -x $deb failed"
  touch "$unpacked/.complete"
  exec {lock_fd}>&-
  printf '%s\n' "$unpacked"
}

# kyo_patch_key SCRIPT PATCH_DIR -> a 12-digit key over SCRIPT and every
# *.patch below PATCH_DIR (in name order), for cache folders that must change
# whenever the script or a patch does.
kyo_patch_key() {
  local script=$1 patch_dir=$2
  { cat "$script"; if [ -d "$patch_dir" ]; then find "$patch_dir" -type f -name '*.patch' | LC_ALL=C sort | xargs -r cat; fi; } \
    | sha256sum | cut -c1-12
}

# kyo_apply_patches PATCH_DIR SRC: applies every *.patch below PATCH_DIR, in
# name order, to the plain source folder SRC (-p1, no fuzz).
kyo_apply_patches() {
  local patch_dir=$1 src=$2 p
  [ -d "$patch_dir" ] || return 0
  for p in $(find "$patch_dir" -type f -name '*.patch' | LC_ALL=C sort); do
    kyo_log "applying $(basename "$p")"
    patch -p1 --batch --forward --fuzz=0 --quiet --no-backup-if-mismatch -d "$src" -i "$p" \
      || kyo_die "cannot apply $p to $src"
  done
}

# kyo_write_cmake NAME CONTENT: publish CMake settings for the project build.
kyo_write_cmake() {
  local tmp="$KYO_DEPS_D/.$1.cmake.tmp"
  printf '%s\n' "$2" > "$tmp"
  mv -f "$tmp" "$KYO_DEPS_D/$1.cmake"
}

# Keyed cache entries. Several checkouts may share the cache with different
# keys (a branch beside main, CI beside a build), so an entry is built under its
# own lock, stamped on every use, and an entry of another key is removed only
# when no setup has used it for KYO_CACHE_KEEP_DAYS days (default 14) and no
# setup holds its lock.

# kyo_entry_lock ROOT: waits for and takes the lock of entry ROOT; it is held
# until the calling script exits, so two setups never build one key at once.
kyo_entry_lock() {
  exec {KYO_ENTRY_FD}>"$KYO_LOCKS/$(basename "$1").lock"
  flock "$KYO_ENTRY_FD" || kyo_die "cannot lock $KYO_LOCKS/$(basename "$1").lock"
}

# kyo_entry_used ROOT: marks entry ROOT as used by this setup now.
kyo_entry_used() {
  touch "$1/.last-used"
}

# kyo_entry_prune PATTERN KEEP: removes the entries matching PATTERN (other
# than KEEP) that are unused for the keep period and that nobody holds.
kyo_entry_prune() {
  local pattern=$1 keep=$2 days=${KYO_CACHE_KEEP_DAYS:-14} d stamp
  for d in "$KYO_CACHE_DIR"/$pattern; do
    [ -d "$d" ] && [ ! -L "$d" ] && [ "$d" != "$keep" ] || continue
    stamp="$d/.last-used"; [ -e "$stamp" ] || stamp=$d
    [ -n "$(find "$stamp" -maxdepth 0 -mtime +"$days" 2>/dev/null)" ] || continue
    (
      flock -n 9 || exit 0
      kyo_log "removing $d (unused for over $days days)"
      rm -rf "$d"
    ) 9>"$KYO_LOCKS/$(basename "$d").lock"
  done
}
