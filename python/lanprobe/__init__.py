"""lanprobe: find storage hosts on the LAN, and answer as one.

    import lanprobe

    for host in lanprobe.scan(timeout=3.0):
        print(host.mac, host.source.address, host.record.name)

The module is compiled over the lanprobe library (liblanprobe.so.1):
``scan()`` for scripts, ``Browser`` for the host table with its events (in
any selector loop), ``Responder`` for a host of one's own, ``Record`` for
the record a host answers with, and ``lanprobe.aio`` for asyncio.
Failures raise subclasses of ``lanprobe.Error``.
"""

from __future__ import annotations

from collections.abc import Iterable

from . import _lanprobe
from ._errors import (
    Busy,
    Canceled,
    Closed,
    EncodeError,
    Error,
    InterfaceError,
    InvalidArgument,
    NetworkError,
    NoMemory,
    Timeout,
)
from ._lanprobe import Browser, Event, Host, Record, Responder, Source

for _cls in (Busy, Canceled, Closed, EncodeError, Error, InterfaceError, InvalidArgument,
             NetworkError, NoMemory, Timeout):
    _cls.__module__ = __name__

__all__ = [
    "Browser",
    "Busy",
    "CLIENT_PORT",
    "QUERY_PORT",
    "Canceled",
    "Closed",
    "EncodeError",
    "Error",
    "Event",
    "Host",
    "InterfaceError",
    "InvalidArgument",
    "MEMBERS",
    "NetworkError",
    "NoMemory",
    "PLAIN_NAMES",
    "Record",
    "Responder",
    "Source",
    "Timeout",
    "scan",
]

__version__: str = _lanprobe.LIBRARY_VERSION

#: The UDP port queries go to, and the one answers come back to.
QUERY_PORT: int = _lanprobe.QUERY_PORT
CLIENT_PORT: int = _lanprobe.CLIENT_PORT

#: Every member of a record by its C name, in record order.
MEMBERS: tuple[str, ...] = _lanprobe._MEMBERS
#: The plain names and the members they stand for.
PLAIN_NAMES: dict[str, str] = dict(_lanprobe._PLAIN_NAMES)


def _names(names: Iterable[str] | None, what: str) -> list[str] | None:
    # A lone str is a list of characters to Python: refused, not split.
    if names is None:
        return None
    if isinstance(names, (str, bytes)):
        raise InvalidArgument(-1, f"{what}: expected a list of names, not one text")
    return list(names)


def scan(
    timeout: float = 3.0,
    interfaces: Iterable[str] | None = None,
    macs: Iterable[str] | None = None,
    count: int | None = None,
    *,
    interval: float = 0.0,
    port: int = QUERY_PORT,
    listen_port: int = CLIENT_PORT,
    address: str = "255.255.255.255",
    max_hosts: int = 1024,
) -> list[Host]:
    """Ask the LAN which hosts are there; the hosts that answered, by MAC.

    Ends at the "all for now" of its query round (the answer window after
    the query has passed: every host that answers has answered) once some
    host answered, at the latest after ``timeout`` seconds; with ``count`` or
    ``macs``, as soon as that many hosts or every one of those MACs answered,
    and raises ``lanprobe.Timeout`` (its ``hosts`` holding what did answer)
    when those were asked for and the time ran out. ``interfaces`` names the
    interfaces to query on (default: every usable one); ``interval`` repeats
    the query that often (0: once), and the scan then ends at the "all for
    now" of the last round whose answer window ends within the time limit.
    Ctrl-C raises KeyboardInterrupt at once.
    """
    return _lanprobe._scan(
        timeout,
        _names(interfaces, "interfaces"),
        _names(macs, "macs"),
        count,
        interval,
        port,
        listen_port,
        address,
        max_hosts,
    )
