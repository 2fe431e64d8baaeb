# Sourced, from the checkout's top directory, by every script that installs
# or builds: one of them at a time per checkout, the others wait. Two builds
# at once in one build directory break it (a half-written object read as
# another is linked). The scripts it starts are inside the lock already.
if [ -z "${GATEWAY_BUILD_LOCK:-}" ]; then
  exec 9>>"$PWD/.build.lock"
  if ! flock -n 9; then
    echo "waiting for another build or test run in this checkout to finish" >&2
    flock 9
  fi
  export GATEWAY_BUILD_LOCK=$$
fi

# Lets the lock go before a long run that builds nothing (the board).
build_unlock() {
  if [ "${GATEWAY_BUILD_LOCK:-}" = "$$" ]; then
    exec 9>&-
    unset GATEWAY_BUILD_LOCK
  fi
}
