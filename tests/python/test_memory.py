"""Memory stays flat over 10,000 records handled (Python's heap and the process's RSS)."""

from __future__ import annotations

import gc
import selectors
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


@pytest.mark.skipif(os.environ.get("LANPROBE_SANITIZED") == "1",
                    reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_browser_handling_10000_answers(lan_factory) -> None:
    # 10,000 answers of 500 hosts whose names keep changing: a new or changed
    # event each, handed to a handler and dropped.
    lan: Lan = lan_factory(0)
    peer = lan.add_peer("flood", 1)
    lan.wait_forwarding()
    sender = lan.socket_in(peer)
    seen = [0]
    with lanprobe.Browser(interval=0, max_hosts=1024, on_new=lambda ev: None,
                          on_changed=lambda ev: None) as b:
        b.on_new = b.on_changed = lambda ev: seen.__setitem__(0, seen[0] + 1)
        sent = [0]

        def work(n: int) -> None:
            for start in range(0, n, 100):
                for i in range(start, min(n, start + 100)):
                    rec = lanprobe.Record(name=f"h-{sent[0]}", ulPktType=2, ulFieldA4=131072,
                                          ulField54=1, mac=f"02:4c:50:10:{i % 500 // 256:02x}:{i % 256:02x}")
                    sender.sendto(rec.encode(), ("198.18.0.1", lanprobe.CLIENT_PORT))
                    sent[0] += 1
                with selectors.DefaultSelector() as sel:
                    sel.register(b, selectors.EVENT_READ)
                    while b.stats()["datagrams"] < sent[0]:
                        sel.select(1.0)
                        b.process()

        heap, rss = grows(work)
    sender.close()
    assert seen[0] == 11_000
    assert heap < 64 * 1024, f"Python heap grew by {heap} bytes"
    assert rss < 4 * 1024, f"RSS grew by {rss} KiB"
