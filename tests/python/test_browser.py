"""lanprobe.Browser on a sandbox LAN: events with handlers, in a selector loop, through asyncio."""

from __future__ import annotations

import asyncio
import json
import selectors
from collections.abc import Callable

import pytest

import lanprobe
import lanprobe.aio
from conftest import Lan, host_mac, host_record, wait_for


def loop_until(browser: lanprobe.Browser, done: Callable[[], bool]) -> list[lanprobe.Event]:
    """Runs the browser in a selector loop until done(); every event seen."""
    seen: list[lanprobe.Event] = []
    with selectors.DefaultSelector() as sel:
        sel.register(browser, selectors.EVENT_READ)
        while not done():
            sel.select(browser.next_timeout())
            seen += browser.process()
    return seen


def test_handlers_see_new_changed_gone_and_all_for_now(lan_factory) -> None:
    lan: Lan = lan_factory(3)
    got: list[tuple[str, str]] = []
    rounds: list[lanprobe.Event] = []
    changed: list[lanprobe.Event] = []

    def note(ev: lanprobe.Event) -> None:
        got.append((ev.kind, ev.host.mac if ev.host else ""))

    with lanprobe.Browser(interval=0, missed_rounds=1, on_new=note, on_gone=note,
                          on_changed=lambda ev: changed.append(ev),
                          on_all_for_now=rounds.append) as b:
        b.query()
        events = loop_until(b, lambda: bool(rounds))
        # Every host that answered came before the round's end, once each.
        assert sorted(got) == sorted(("new", h.mac) for h in lan.hosts)
        assert [e.kind for e in events][-1] == "all_for_now"
        assert rounds[0].hosts == 3 and rounds[0].host is None
        assert {h.mac for h in b.hosts()} == {h.mac for h in lan.hosts}
        first = b.host(host_mac(2).upper())
        assert first is not None and first.record.name == "store-002"
        assert first.source.address == "198.18.1.2" and first.source.interface == "br0"

        # Host 2 changes its model and firmware; host 3 stops answering.
        h2, h3 = lan.hosts[1], lan.hosts[2]
        lan.stop(h2)
        rec = host_record(2) | {"szField50": "LP-9999", "szField51": "9.9"}
        h2.record_file.write_text(json.dumps(rec))
        lan.start(h2)
        lan.stop(h3)
        got.clear()
        rounds.clear()
        b.query()
        loop_until(b, lambda: bool(rounds))
        assert ("gone", h3.mac) in got
        assert [(e.host.mac, sorted(e.changed)) for e in changed if e.host] == [
            (h2.mac, ["firmware", "model"])]
        stats = b.stats()
        assert stats["new"] == 3 and stats["gone"] == 1 and stats["changed"] == 1
        assert stats["hosts"] == 2


def test_gone_says_why(lan_factory) -> None:
    lan: Lan = lan_factory(1)
    gone: list[lanprobe.Event] = []
    with lanprobe.Browser(interval=0, missed_rounds=1, on_gone=gone.append) as b:
        rounds: list[lanprobe.Event] = []
        b.on_all_for_now = rounds.append
        b.query()
        loop_until(b, lambda: bool(rounds))
        lan.stop(lan.hosts[0])
        b.query()
        loop_until(b, lambda: bool(gone))
    assert gone[0].reason == "missed"
    assert gone[0].host is not None and gone[0].host.record.name == "store-001"


def test_one_mac_answering_from_two_places_is_a_conflict(lan_factory) -> None:
    lan: Lan = lan_factory(0)
    for i in (1, 2):
        lan.add_host(i, mac=host_mac(1))
    lan.wait_forwarding()
    for h in lan.hosts:
        lan.start(h)
    conflicts: list[lanprobe.Event] = []
    with lanprobe.Browser(interval=0, on_conflict=conflicts.append) as b:
        b.query()
        loop_until(b, lambda: bool(conflicts))
    ev = conflicts[0]
    assert ev.host is not None and ev.other is not None
    assert ev.host.mac == host_mac(1)
    assert {ev.host.source.address, ev.other.address} == {"198.18.1.1", "198.18.1.2"}


def test_a_handler_may_close_the_browser(lan: Lan) -> None:
    seen: list[str] = []
    b = lanprobe.Browser(interval=0)

    def close_on_first(ev: lanprobe.Event) -> None:
        seen.append(ev.kind)
        b.close()

    b.on_new = close_on_first
    b.query()
    wait_for(lambda: b.closed or bool(b.process()) and b.closed, "no host answered")
    assert seen == ["new"]
    with pytest.raises(lanprobe.Closed):
        b.process()


def test_serve_hands_events_to_handlers_until_closed(lan: Lan) -> None:
    macs: list[str] = []

    def all_for_now(ev: lanprobe.Event) -> None:
        b.close()

    b = lanprobe.Browser(interval=30.0, on_new=lambda ev: macs.append(ev.host.mac),
                         on_all_for_now=all_for_now)
    b.serve()  # returns once the handler closed it
    assert sorted(macs) == sorted(h.mac for h in lan.hosts)


def test_asyncio_browse_yields_the_same_events(lan: Lan) -> None:
    async def main() -> list[lanprobe.Event]:
        events = []
        async for ev in lanprobe.aio.browse(interval=30.0):
            events.append(ev)
            if ev.kind == "all_for_now":
                break
        return events

    events = asyncio.run(main())
    assert sorted(e.host.mac for e in events if e.kind == "new") == sorted(h.mac for h in lan.hosts)
    assert events[-1].kind == "all_for_now"


def test_asyncio_serve_runs_a_browser_and_a_responder_on_one_loop(lan: Lan) -> None:
    # The responder of this process answers the browser of this process,
    # both on the loop of one thread.
    record = lanprobe.Record.host("py-host", "198.18.0.1", "PY-1")

    async def main() -> list[str]:
        names: list[str] = []
        done = asyncio.Event()
        with lanprobe.Responder(record) as responder, lanprobe.Browser(
                interval=0, on_new=lambda ev: names.append(ev.host.record.name),
                on_all_for_now=lambda ev: done.set()) as browser:
            tasks = [asyncio.create_task(lanprobe.aio.serve(responder)),
                     asyncio.create_task(lanprobe.aio.serve(browser))]
            browser.query()
            await done.wait()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        return names

    names = asyncio.run(main())
    assert "py-host" in names
    assert len(names) == len(lan.hosts) + 1


@pytest.mark.parametrize(
    "kwargs",
    [{"interval": -1.0}, {"window": -0.5}, {"missed_rounds": -2}, {"max_hosts": -1},
     {"interfaces": "br0"}, {"query_address": "999.1.1.1"}],
)
def test_bad_options_raise(sandboxed: None, kwargs: dict[str, object]) -> None:
    with pytest.raises(lanprobe.InvalidArgument):
        lanprobe.Browser(**kwargs)  # type: ignore[arg-type]


def test_closed_browser_refuses_calls(lan_factory) -> None:
    lan_factory(0)
    b = lanprobe.Browser(interval=0)
    b.close()
    b.close()  # twice is fine
    for call in (b.fileno, b.process, b.query, b.hosts, b.stats, b.next_timeout,
                 lambda: b.host(host_mac(1))):
        with pytest.raises(lanprobe.Closed):
            call()
    with lanprobe.Browser(interval=0) as open_one:
        with pytest.raises(lanprobe.InvalidArgument):
            open_one.host("not-a-mac")
