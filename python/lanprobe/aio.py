"""lanprobe for asyncio: the same objects, driven by the running loop.

Everything here runs on the loop's own thread through ``loop.add_reader``
and timers; no thread is started.
"""

from __future__ import annotations

import asyncio

from . import Responder

__all__ = ["serve"]


async def serve(responder: Responder) -> None:
    """Answers queries with ``responder`` until the task is cancelled.

    The responder stays open (close it, or use it in a ``with`` block)."""
    loop = asyncio.get_running_loop()
    wake = asyncio.Event()
    fd = responder.fileno()
    loop.add_reader(fd, wake.set)
    try:
        while True:
            responder.process()
            due = responder.next_timeout()
            wake.clear()
            if due is None:
                await wake.wait()
            else:
                try:
                    await asyncio.wait_for(wake.wait(), due)
                except asyncio.TimeoutError:
                    pass
    finally:
        loop.remove_reader(fd)
