"""The exceptions of lanprobe: one class per kind of refusal of the library.

Every one is a lanprobe.Error, with the library's code (a negative LPRB_E_*
number) in ``code`` and its text in ``text``; each also derives from the
built-in exception a Python program would catch for the same trouble.
"""

from __future__ import annotations

from typing import Any

# The library's codes (lanprobe.h).
E_INVAL = -1
E_NOIFACE = -2
E_NOUSABLE = -3
E_SOCKET = -4
E_ADDRINUSE = -5
E_ACCESS = -6
E_SEND = -7
E_NOMEM = -8
E_ENCODE = -9
E_TIMEOUT = -10
E_CANCELED = -11
E_RECV = -12
E_ADDR = -13
E_BUSY = -14
E_JSON = -15


class Error(Exception):
    """A call of the library was refused: ``code`` and ``text`` say why."""

    code: int
    text: str

    def __init__(self, code: int, text: str) -> None:
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return self.text


class InvalidArgument(Error, ValueError):
    """An argument was refused: a wrong member, a value out of range, a bad
    MAC or address, a datagram the packet reader refuses, a JSON text that is
    not a host record (code E_JSON), a closed object."""


class Closed(InvalidArgument):
    """The object was closed before this call."""


class InterfaceError(Error, OSError):
    """A named interface does not exist or has no IPv4 address, or none is usable."""


class NetworkError(Error, OSError):
    """A socket could not be made, bound (the port is taken) or used."""


class EncodeError(Error, ValueError):
    """The record does not fit one packet of these fields."""


class NoMemory(Error, MemoryError):
    """Memory ran out."""


class Timeout(Error, TimeoutError):
    """The time limit passed before what was waited for; ``hosts`` holds
    what did answer."""

    hosts: list[Any]


class Busy(Error):
    """The object is in a call of another thread (code E_BUSY)."""


class Canceled(Error):
    """The call was asked to stop."""


_CLASSES: dict[int, type[Error]] = {
    E_INVAL: InvalidArgument,
    E_ADDR: InvalidArgument,
    E_JSON: InvalidArgument,
    E_NOIFACE: InterfaceError,
    E_NOUSABLE: InterfaceError,
    E_SOCKET: NetworkError,
    E_ADDRINUSE: NetworkError,
    E_ACCESS: NetworkError,
    E_SEND: NetworkError,
    E_RECV: NetworkError,
    E_NOMEM: NoMemory,
    E_ENCODE: EncodeError,
    E_TIMEOUT: Timeout,
    E_CANCELED: Canceled,
    E_BUSY: Busy,
}


def from_code(code: int, text: str) -> Error:
    """The exception for a code of the library and its text."""
    if code == E_INVAL and text.endswith(" is closed"):
        return Closed(code, text)
    cls = _CLASSES.get(code, Error)
    exc = cls(code, text)
    if isinstance(exc, Timeout):
        exc.hosts = []
    return exc
