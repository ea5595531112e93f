"""Memory stays flat over 10,000 records handled (Python's heap and the process's RSS)."""

from __future__ import annotations

import gc
import os
import tracemalloc
from collections.abc import Callable

import pytest

import lanprobe
from conftest import Lan

ROUNDS = 10_000


def rss_kib() -> int:
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def grows(work: Callable[[int], None]) -> tuple[int, int]:
    """Heap bytes and RSS KiB gained by work over ROUNDS, after a warm-up."""
    work(1000)
    gc.collect()
    tracemalloc.start()
    heap0, rss0 = tracemalloc.get_traced_memory()[0], rss_kib()
    work(ROUNDS)
    gc.collect()
    heap1, rss1 = tracemalloc.get_traced_memory()[0], rss_kib()
    tracemalloc.stop()
    return heap1 - heap0, rss1 - rss0


def records(n: int) -> None:
    for i in range(n):
        r = lanprobe.Record(name=f"store-{i}", ulPktType=2, ulFieldA4=131072,
                            rgullServSupp={1, 2}, rgszFieldBC=["a", "b"])
        back = lanprobe.Record.decode(r.encode())
        assert back.name == r.name
        _ = (back.rgullServSupp, back.rgszFieldBC, repr(back), back == r)
        try:
            lanprobe.Record(ulField54=-1)
        except lanprobe.InvalidArgument:
            pass


@pytest.mark.skipif(os.environ.get("LANPROBE_SANITIZED") == "1",
                    reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_records_made_decoded_and_refused(sandboxed: None) -> None:
    heap, rss = grows(records)
    assert heap < 64 * 1024, f"Python heap grew by {heap} bytes"
    assert rss < 4 * 1024, f"RSS grew by {rss} KiB"
