"""lanprobe.scan() on a sandbox LAN."""

from __future__ import annotations

import os
import signal
import threading

import pytest

import lanprobe
from conftest import MODELS, Lan, host_mac


@pytest.mark.parametrize("kwargs", [{}, {"interval": 1.0, "timeout": 2.5}],
                         ids=["one round", "rounds"])
def test_scan_finds_every_host_with_source_and_interface(lan: Lan, kwargs: dict[str, float]) -> None:
    hosts = lanprobe.scan(**kwargs)
    assert [h.mac for h in hosts] == sorted(h.mac for h in lan.hosts)
    for h, sim in zip(hosts, sorted(lan.hosts, key=lambda s: s.mac)):
        assert h.source.address == sim.address
        assert h.source.interface == "br0"
        assert h.source.if_index > 0
        assert h.source.port == lanprobe.CLIENT_PORT
        assert h.record.name == f"store-{sim.index:03d}"
        assert h.record.model == MODELS[sim.index % len(MODELS)]
        assert h.record.mac == sim.mac
        assert h.record.rgullServSupp == {1, 2, 5}
        assert 0 < h.first_seen <= h.last_seen


def test_scan_ends_once_what_it_waits_for_answered(lan: Lan) -> None:
    # Ending early is what is checked: a scan that ran to its limit of 600 s
    # would hold the test far past any run's time.
    assert len(lanprobe.scan(timeout=600, count=len(lan.hosts))) == len(lan.hosts)
    wanted = [host_mac(3).upper(), host_mac(5)]
    found = lanprobe.scan(timeout=600, macs=wanted)
    assert {host_mac(3), host_mac(5)} <= {h.mac for h in found}


def test_scan_that_runs_out_of_time_says_who_is_missing(lan: Lan) -> None:
    missing = host_mac(200)
    with pytest.raises(lanprobe.Timeout) as caught:
        lanprobe.scan(timeout=3.0, macs=[host_mac(1), missing])
    assert caught.value.code == -10
    assert missing in str(caught.value)
    assert host_mac(1) in {h.mac for h in caught.value.hosts}


def test_scan_on_an_interface_that_is_not_there(lan: Lan) -> None:
    with pytest.raises(lanprobe.InterfaceError) as caught:
        lanprobe.scan(timeout=1.0, interfaces=["nosuch0"])
    assert caught.value.code == -2
    assert caught.value.text == lanprobe._lanprobe.error_text(-2)


@pytest.mark.parametrize(
    "call",
    [
        lambda: lanprobe.scan(timeout=600, count=1000),
        lambda: lanprobe.Browser(interval=0).serve(),
        lambda: lanprobe.Responder(lanprobe.Record.host("r"), listen_port=19990).serve(),
    ],
    ids=["scan", "Browser.serve", "Responder.serve"],
)
def test_interrupted_wait_raises_keyboard_interrupt(lan: Lan, call) -> None:
    # SIGINT comes from another thread, so the kernel may hand it to either;
    # both must end the wait, which would otherwise last 600 s or for ever.
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()


def test_scan_releases_the_gil_while_it_waits(lan: Lan) -> None:
    # A Responder served by a thread of this process must answer the scan of
    # the main thread: neither may hold the GIL while it waits.
    record = lanprobe.Record(name="in-process", ulPktType=2, ulFieldA4=131072, ulField54=1)
    with lanprobe.Responder(record) as responder:
        done = threading.Event()

        def serve() -> None:
            while not done.is_set():
                responder.serve(0.1)

        t = threading.Thread(target=serve)
        t.start()
        try:
            found = lanprobe.scan(timeout=600, count=len(lan.hosts) + 1)
        finally:
            done.set()
            t.join()
    assert "in-process" in {h.record.name for h in found}


@pytest.mark.parametrize(
    "kwargs",
    [
        {"timeout": 0},
        {"timeout": -1.0},
        {"macs": ["02:4c:50:00:00"]},
        {"macs": ["not a mac"]},
        {"macs": "02:4c:50:00:00:01"},
        {"count": -1},
        {"interfaces": "br0"},
        {"address": "255.255.255"},
    ],
)
def test_scan_refuses_bad_arguments(sandboxed: None, kwargs: dict[str, object]) -> None:
    with pytest.raises(lanprobe.InvalidArgument):
        lanprobe.scan(**kwargs)  # type: ignore[arg-type]
