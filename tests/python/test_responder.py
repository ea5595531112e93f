"""lanprobe.Responder answering the C++ tool's scan."""

from __future__ import annotations

import json
import selectors
import subprocess

import pytest

import lanprobe
from conftest import LANPROBE_BIN, Lan


def serve_while(responder: lanprobe.Responder, proc: subprocess.Popen[str]) -> str:
    """Runs the responder in a selector loop until proc ends; proc's stdout."""
    with selectors.DefaultSelector() as sel:
        sel.register(responder.fileno(), selectors.EVENT_READ)
        while proc.poll() is None:
            due = responder.next_timeout()
            sel.select(0.05 if due is None else min(due, 0.05))
            responder.process()
    out, _ = proc.communicate()
    return out


def cli_scan(lan: Lan, *args: str) -> subprocess.Popen[str]:
    return subprocess.Popen(
        ["ip", "netns", "exec", lan.peers[0], LANPROBE_BIN, "scan", "--json", *args],
        stdout=subprocess.PIPE, text=True)


def test_responder_answers_the_cli_and_set_record_shows_next(lan_factory) -> None:
    lan = lan_factory(0)
    lan.add_peer("scanner", 1)
    lan.wait_forwarding()
    record = lanprobe.Record(name="py-store", address="198.18.0.1", model="PY-1",
                             ulPktType=2, ulFieldA4=131072, ulField54=2000,
                             rgullServSupp={1, 2})
    with lanprobe.Responder(record, interfaces=["br0"]) as responder:
        assert responder.interfaces() == ["br0"]
        hosts = json.loads(serve_while(responder, cli_scan(lan, "--count", "1", "--timeout", "30")))
        assert [h["szField11"] for h in hosts] == ["py-store"]
        assert hosts[0]["source"]["address"] == "198.18.0.1"
        assert hosts[0]["szField50"] == "PY-1"
        assert hosts[0]["rgullServSupp"] == [1, 2]

        record.name = "py-store-renamed"
        record.szField51 = "2.0"
        responder.set_record(record)
        hosts = json.loads(serve_while(responder, cli_scan(lan, "--count", "1", "--timeout", "30")))
        assert [(h["szField11"], h["szField51"]) for h in hosts] == [("py-store-renamed", "2.0")]


def test_announce_reaches_a_scan_unasked(lan_factory) -> None:
    lan = lan_factory(0)
    lan.add_peer("listener", 1)
    lan.wait_forwarding()
    record = lanprobe.Record(name="announcer", ulPktType=2, ulFieldA4=131072, ulField54=1)
    # The scan's query goes to a port nobody answers on: only the
    # announcement can end it.
    with lanprobe.Responder(record, interfaces=["br0"]) as responder:
        scan = cli_scan(lan, "--count", "1", "--timeout", "30", "--port", "19999")
        while scan.poll() is None:
            responder.announce()
            with selectors.DefaultSelector() as sel:
                sel.register(scan.stdout, selectors.EVENT_READ)  # type: ignore[arg-type]
                sel.select(0.3)
        hosts = json.loads(scan.communicate()[0])
    assert scan.returncode == 0
    assert [h["szField11"] for h in hosts] == ["announcer"]


def test_closed_responder_refuses_calls(lan_factory) -> None:
    lan_factory(0)
    r = lanprobe.Responder(lanprobe.Record(ulPktType=2, ulFieldA4=131072, ulField54=1),
                           listen_port=19999, answer_port=11234)
    r.close()
    assert r.closed
    for call in (r.fileno, r.process, r.next_timeout, r.announce):
        with pytest.raises(lanprobe.Closed) as caught:
            call()
        assert caught.value.code == -1


def test_second_responder_on_one_port_is_refused(lan_factory) -> None:
    lan_factory(0)
    rec = lanprobe.Record(ulPktType=2, ulFieldA4=131072, ulField54=1)
    with lanprobe.Responder(rec, listen_port=19998):
        with pytest.raises(lanprobe.NetworkError) as caught:
            lanprobe.Responder(rec, listen_port=19998)
        assert caught.value.code == -5
