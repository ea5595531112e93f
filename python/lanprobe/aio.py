"""lanprobe for asyncio: the same objects, driven by the running loop.

    async for ev in lanprobe.aio.browse(interval=10.0):
        print(ev.kind, ev.host.mac if ev.host else "")

Everything here runs on the loop's own thread, woken by ``loop.add_reader``
on the object's descriptor and by the object's own timeout; no thread is
started.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Iterable
from typing import Protocol

from . import Browser, Event

__all__ = ["browse", "serve"]


class _Loopable(Protocol):
    def fileno(self) -> int: ...
    def next_timeout(self) -> float | None: ...
    @property
    def closed(self) -> bool: ...


async def _ready(loop: asyncio.AbstractEventLoop, obj: _Loopable) -> None:
    """Returns when obj's descriptor is readable or its timeout has passed."""
    fd = obj.fileno()
    woken = loop.create_future()

    def wake() -> None:
        if not woken.done():
            woken.set_result(None)

    loop.add_reader(fd, wake)
    try:
        due = obj.next_timeout()
        if due is None:
            await woken
        else:
            try:
                await asyncio.wait_for(woken, due)
            except asyncio.TimeoutError:
                pass
    finally:
        loop.remove_reader(fd)


async def browse(
    interval: float = 10.0,
    interfaces: Iterable[str] | None = None,
    *,
    window: float = 0.0,
    missed_rounds: int = 0,
    expire: float = 0.0,
    max_hosts: int = 0,
    port: int = 1234,
    query_port: int = 9999,
    query_address: str = "255.255.255.255",
) -> AsyncIterator[Event]:
    """The events of a new Browser (options as Browser's), as they come.

    The browser is closed when the iteration ends (break, an exception, or
    the task being cancelled)."""
    loop = asyncio.get_running_loop()
    with Browser(interval, interfaces, window=window, missed_rounds=missed_rounds, expire=expire,
                 max_hosts=max_hosts, port=port, query_port=query_port,
                 query_address=query_address) as browser:
        while True:
            for ev in browser.process():
                yield ev
            await _ready(loop, browser)


class _Processing(_Loopable, Protocol):
    def process(self) -> object: ...


async def serve(obj: _Processing) -> None:
    """Runs a Responder (answering queries) or a Browser (handing events to
    its handlers) until the task is cancelled or the object is closed.
    The object stays open: close it, or use it in a ``with`` block."""
    loop = asyncio.get_running_loop()
    while not obj.closed:
        obj.process()
        if obj.closed:
            return
        await _ready(loop, obj)
