# Sourced by the tests that run README commands as a reader pastes them.
#
#   readme_test_folder NAME       makes the test's own folder $work (removed at
#                                 exit) and defines fail MESSAGE
#   readme_block FILE HEADING     the first ```sh block after the line HEADING
#   checked_script                stdin's commands, each ended by a check that
#                                 stops at the first failing one ("FAILED: STATUS")
#   in_clean_shell DIR HOME [NAME=VALUE...] -- SCRIPT
#                                 runs SCRIPT with bash in DIR with only PATH,
#                                 HOME, the given settings and the suite's
#                                 engine thread settings (tests/CMakeLists.txt)
readme_test_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  fail() { echo "FAIL: $*" >&2; exit 1; }
}

readme_block() {
  awk -v heading="$2" '$0 == heading {in_section = 1}
                       in_section && /^```sh$/ {in_block = 1; next}
                       in_block && /^```$/ {exit}
                       in_block' "$1"
}

checked_script() {
  local line
  while IFS= read -r line; do
    case "$line" in
      *\\) printf '%s\n' "$line" ;;
      *) printf '%s || { echo "FAILED: $?"; exit 1; }\n' "$line" ;;
    esac
  done
}

in_clean_shell() {
  local dir=$1 home=$2 settings=()
  shift 2
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  local engine=()
  local names name
  IFS=, read -ra names <<<"${KYO_TEST_ENGINE_THREAD_NAMES:-}"
  for name in "${names[@]}"; do
    [ -n "${!name:-}" ] && engine+=("$name=${!name}")
  done
  (cd "$dir" && env -i PATH=/usr/bin:/bin HOME="$home" "${settings[@]}" "${engine[@]}" bash -c "$1")
}
