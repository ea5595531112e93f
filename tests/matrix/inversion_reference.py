#!/usr/bin/env python3
"""MatrixInversion against numpy.linalg.inv on random well-conditioned matrices.

Usage: inversion_reference.py PATH/TO/liblanprobe.so
Exits 77 (skipped) when numpy is not installed; 1 then under CI=true, where
scripts/deps installs it.
"""
import ctypes
import os
import sys

try:
    import numpy as np
except ImportError:
    if os.environ.get("CI") == "true":
        print("numpy is not installed (Debian: python3-numpy), and CI=true makes a skip a failure")
        sys.exit(1)
    print("numpy is not installed (Debian: python3-numpy); skipping")
    sys.exit(77)

HEADER = 8  # the two int32 counts take the room of one double


def load(path):
    lib = ctypes.CDLL(path)
    lib.MatrixAlloc.restype = ctypes.c_void_p
    lib.MatrixAlloc.argtypes = [ctypes.c_int32, ctypes.c_int32]
    lib.MatrixFree.restype = None
    lib.MatrixFree.argtypes = [ctypes.c_void_p]
    lib.MatrixInversion.restype = ctypes.c_int32
    lib.MatrixInversion.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    return lib


def elements(ptr, n):
    return np.ctypeslib.as_array((ctypes.c_double * (n * n)).from_address(ptr + HEADER)).reshape(n, n)


def invert(lib, a):
    n = a.shape[0]
    pa = lib.MatrixAlloc(n, n)
    pb = lib.MatrixAlloc(n, n)
    if not pa or not pb:
        raise MemoryError("MatrixAlloc failed")
    try:
        elements(pa, n)[:] = a
        elements(pb, n)[:] = 7.0
        rc = lib.MatrixInversion(pa, pb)
        return rc, elements(pb, n).copy()
    finally:
        lib.MatrixFree(pa)
        lib.MatrixFree(pb)


def main():
    lib = load(sys.argv[1])
    rng = np.random.default_rng(20261101)
    failures = 0
    checked = 0
    while checked < 300:
        n = int(rng.integers(1, 13))
        a = rng.uniform(-10.0, 10.0, size=(n, n))
        if np.linalg.cond(a) > 1e3:
            continue
        checked += 1
        rc, got = invert(lib, a)
        want = np.linalg.inv(a)
        scale = max(1.0, float(np.abs(want).max()))
        err = float(np.abs(got - want).max()) / scale
        if rc != 0 or err > 1e-11:
            failures += 1
            print(f"n={n} rc={rc} relative error {err:.3e}\n{a!r}")

    # Rank-deficient matrices are refused and leave the output alone.
    for n in (2, 3, 6):
        a = rng.uniform(-10.0, 10.0, size=(n, n))
        a[n - 1] = a[0] * 2.0
        rc, got = invert(lib, a)
        if rc != -2 or not np.all(got == 7.0):
            failures += 1
            print(f"singular n={n}: rc={rc}")

    print(f"{checked} random matrices compared with numpy.linalg.inv, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
