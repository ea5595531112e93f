"""A source install puts the module where PYTHONPATH=P/lib/python3/dist-packages finds it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest


def test_source_install_imports_from_dist_packages(tmp_path: Path) -> None:
    build = os.environ.get("LANPROBE_BUILD_DIR")
    if not build:
        pytest.skip("LANPROBE_BUILD_DIR is not set (CTest sets it)")
    prefix = tmp_path / "P"
    r = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                       capture_output=True, text=True, check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "lanprobe" / "py.typed").is_file()
    # A clean environment: nothing of the build tree on the path, and the
    # library found through the module's own search path.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(site)}
    for sanitizer in ("LD_PRELOAD", "ASAN_OPTIONS"):  # a sanitized build's runtime
        if sanitizer in os.environ:
            env[sanitizer] = os.environ[sanitizer]
    code = ("import lanprobe; r = lanprobe.Record(name='x', ulPktType=2, ulFieldA4=240); "
            "assert lanprobe.Record.decode(r.encode()) == r; print(lanprobe.__file__)")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                       check=False)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(site / "lanprobe" / "__init__.py")
