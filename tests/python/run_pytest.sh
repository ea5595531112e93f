#!/usr/bin/env bash
# run_pytest.sh PYTHON TEST_FILE...: pytest from Debian (python3-pytest) on
# the Python module's tests, as CTest runs them. A missing pytest skips
# (exit 77), and fails under CI=true.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/lib/skip.sh
source "$here/../../scripts/lib/skip.sh"
python=$1
shift
"$python" -c 'import pytest' 2>/dev/null ||
  lprb_skip "pytest is not installed for $python (apt-get install python3-pytest)"
cd "$here"
exec "$python" -m pytest -p no:cacheprovider -q -rs "$@"
