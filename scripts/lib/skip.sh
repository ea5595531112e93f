# shellcheck shell=bash
# lprb_skip WHY...: a test that cannot run on this machine says why and exits
# 77 (ctest: skipped). Under CI=true, where scripts/deps has installed all the
# tests need, it exits 1 instead: a skip is a failure there.
lprb_skip() {
  if [[ ${CI:-} == true ]]; then
    echo "SKIP: $* (CI=true makes a skip a failure)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
