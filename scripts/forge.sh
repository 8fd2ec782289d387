# shellcheck shell=bash
# Starts and stops the bundled test forge for the demo and the bench scripts; sourced, never
# run.
#   forge_start DIR [ARGS...]: starts "$forge" (the caller sets it to the test-forge program)
#     with ARGS, its output in DIR/forge.out and DIR/forge.err, and sets forge_url to the URL
#     it prints first. A forge that prints none within 30 seconds is stopped and the script
#     exits 1, saying what the forge wrote on its standard error.
#   forge_wait: waits for the forge that forge_start started to end by itself (as it does with
#     --exit-after-done) and returns its exit status.
#   forge_stop: stops the forge that forge_start started, if one runs: SIGTERM, then SIGKILL
#     when it is still there after 5 seconds.
#   scratch_dir: a private directory that sourcing makes for the script's files; when the
#     script exits, the forge is stopped and the directory removed.
forge_pid=
forge_url=
scratch_dir=$(mktemp -d)
trap 'forge_stop; rm -rf "$scratch_dir"' EXIT

forge_start() {
  local dir=$1
  shift
  # A file left by an earlier forge must not be taken for this one's URL.
  rm -f "$dir/forge.out"
  # shellcheck disable=SC2154 # the sourcing script sets forge
  "$forge" "$@" >"$dir/forge.out" 2>"$dir/forge.err" &
  forge_pid=$!
  forge_url=
  local _
  for _ in $(seq 600); do
    # Only a whole first line: the forge may be half way through writing it.
    if [ "$(wc -l <"$dir/forge.out" 2>/dev/null || echo 0)" -gt 0 ]; then
      forge_url=$(head -n 1 "$dir/forge.out")
      [ -n "$forge_url" ] && return 0
      break
    fi
    kill -0 "$forge_pid" 2>/dev/null || break
    sleep 0.05
  done
  forge_stop
  echo "the test forge did not start: $(cat "$dir/forge.err")" >&2
  exit 1
}

forge_wait() {
  local status=0
  wait "$forge_pid" || status=$?
  forge_pid=
  return "$status"
}

forge_stop() {
  [ -n "$forge_pid" ] || return 0
  kill "$forge_pid" 2>/dev/null || true
  local _
  for _ in $(seq 100); do
    kill -0 "$forge_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$forge_pid" 2>/dev/null || true
  wait "$forge_pid" 2>/dev/null || true
  forge_pid=
}
