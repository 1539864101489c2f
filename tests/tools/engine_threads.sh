# Sourced by shell tests: fills the array engine_threads with NAME=VALUE of the
# thread settings that ctest gives the tests running a compute engine
# (KYO_TEST_ENGINE_ENV in tests/CMakeLists.txt), for commands run in a clean
# environment (env -i ... "${engine_threads[@]}" ...).
engine_threads=()
IFS=, read -ra _engine_thread_names <<<"${KYO_TEST_ENGINE_THREAD_NAMES:-}"
for _name in "${_engine_thread_names[@]}"; do
  [ -n "${!_name:-}" ] && engine_threads+=("$_name=${!_name}")
done
unset _name _engine_thread_names
