"""python3 -m lanprobe scan|watch: a small demonstration of the module.

It mirrors a subset of the options and the output of the lanprobe tool's
scan and watch (the tool is the one to use in scripts): scan lists the hosts
that answer, as a table or, with --json, as the tool's JSON array; watch
prints a line whenever a host appears (+), changes (=) or goes away (-).
"""

from __future__ import annotations

import argparse
import errno
import fcntl
import ipaddress
import json
import re
import socket
import struct
import sys
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

from . import MEMBERS, Browser, Error, Event, Host, Record, Source, scan
from ._errors import Timeout

# Characters a terminal would act on: C0 and C1 controls, DEL, line and
# paragraph separators, bidirectional embeddings, overrides and isolates.
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028-\u202e\u2066-\u2069]")


def _escape(m: re.Match[str]) -> str:
    return f"\\u{ord(m.group()):04x}"


# What json.dumps leaves as it is in strings (it escapes C0 controls itself).
_UNSAFE_IN_JSON = re.compile("[\x7f-\x9f\u2028-\u202e\u2066-\u2069]")


def _dump(doc: Any, indent: int | None = None) -> str:
    """JSON as the tool writes it: UTF-8 as it is, unsafe characters as \\u escapes."""
    separators = (",", ": ") if indent is not None else (",", ":")
    return _UNSAFE_IN_JSON.sub(_escape, json.dumps(doc, ensure_ascii=False, indent=indent,
                                                   separators=separators))


def _source_json(s: Source) -> dict[str, Any]:
    return {"address": s.address, "port": s.port, "interface": s.interface}


def _source_text(s: Source) -> str:
    return f"{s.address}%{s.interface}" if s.interface else s.address


def _printable(text: str) -> str:
    return _UNSAFE.sub(_escape, text)


def _texts(r: Record) -> dict[str, str]:
    """The record's non-empty text members, the MAC aside, in record order."""
    doc = json.loads(r.to_json())
    return {k: getattr(r, k) for k in doc if k.startswith("sz") and k != "szMacAddr"}


def _print_table(hosts: Sequence[Host], no_header: bool) -> None:
    columns: list[str] = []
    for h in hosts:
        for k in _texts(h.record):
            if k not in columns:
                columns.append(k)
    columns.sort(key=MEMBERS.index)
    rows = [["szMacAddr", "SOURCE", *columns]] if not no_header else []
    for h in hosts:
        rows.append([h.record.mac, _source_text(h.source),
                     *(getattr(h.record, c) for c in columns)])
    rows = [[_printable(c) for c in row] for row in rows]
    if no_header:
        for row in rows:
            print("\t".join(row))
        return
    widths = [max(len(row[c]) for row in rows) for c in range(len(rows[0]))]
    for row in rows:
        print("".join(c.ljust(w + 2) for c, w in zip(row, widths)).rstrip())


def _run_scan(a: argparse.Namespace) -> int:
    try:
        hosts = scan(timeout=a.timeout, interfaces=a.interface or None, macs=a.mac or None,
                     count=a.count or None, interval=a.interval, port=a.port,
                     listen_port=a.listen_port, address=a.address, max_hosts=a.max_hosts)
        failure = None
    except Timeout as e:
        hosts, failure = e.hosts, e.text
    if a.json:
        docs = [json.loads(h.record.to_json()) | {"source": _source_json(h.source)} for h in hosts]
        print(_dump(docs, indent=2))
    elif hosts:
        _print_table(hosts, a.no_header)
    if failure is not None:
        print(f"python3 -m lanprobe scan: {failure}", file=sys.stderr)
        return 1
    return 0


def _event_line(ev: Event, as_json: bool) -> str:
    assert ev.host is not None
    mark = {"new": "+", "changed": "=", "gone": "-"}[ev.kind]
    if as_json:
        doc: dict[str, Any] = {"event": mark, "source": _source_json(ev.host.source),
                               "record": json.loads(ev.host.record.to_json())}
        if mark == "=":
            doc["changed"] = ev.changed
        return _dump(doc)
    line = f"{mark} {_printable(ev.host.mac)} {_source_text(ev.host.source)}"
    if ev.kind == "gone":
        why = f"no answer to {_MISSED} queries" if ev.reason == "missed" else ev.reason
        return line + f" ({why})"
    if ev.kind == "changed":
        line += " changed=" + ",".join(ev.changed)
    for k, v in _texts(ev.host.record).items():
        word = v if v and not re.search(r'[ "\\]', v) and not _UNSAFE.search(v) else _dump(v)
        line += f" {k}={word}"
    return line


# Rounds a host may miss before it is gone (the browser's default, as the tool's).
_MISSED = 3


def _run_watch(a: argparse.Namespace) -> int:
    def show(ev: Event) -> None:
        print(_event_line(ev, a.json), flush=True)

    with Browser(a.interval, a.interface or None, port=a.listen_port, query_port=a.port,
                 query_address=a.address, max_hosts=a.max_hosts, on_new=show, on_changed=show,
                 on_gone=show) as b:
        try:
            b.serve()
        except KeyboardInterrupt:
            return 0
    return 0


_PROG = "python3 -m lanprobe"


class _Usage(argparse.ArgumentParser):
    """Bad usage as the tool says it: one line, the command, what is wrong, exit 2."""

    def error(self, message: str) -> NoReturn:
        m = re.match(r"argument (\S+): (.*)", message)
        if m:
            # "-l/--listen-port": the tool names an option by its long name.
            names = m.group(1).split("/")
            name, what = max(names, key=len), m.group(2)
            if what.startswith("expected ") and "argument" in what:
                what = f"{name} needs a value"
            elif what.startswith("invalid choice: "):
                word = what[16:].split(" ")[0].strip("'")
                what = _unknown("command", word, self._subparser_names())
            else:
                what = f"{name}: {what}"
        elif message.startswith("unrecognized arguments: "):
            word = message.split(" ")[2]
            if word.startswith("-") and word != "-":
                word = word.split("=")[0]
                longs = [o for o in self._option_string_actions if o.startswith("--")]
                what = _unknown("option", word, longs if word.startswith("--") else [])
            else:
                what = f'unexpected argument "{word}"'
        elif message.startswith("the following arguments are required: command"):
            what = "a command is required"
        else:
            what = message
        self.exit(2, f"{self.prog}: {what} (see '{self.prog} --help')\n")

    def _subparser_names(self) -> list[str]:
        return [n for a in self._actions if isinstance(a, argparse._SubParsersAction)
                for n in a.choices]


def _distance(a: str, b: str) -> int:
    row = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(b) + 1):
            up = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1]))
            diagonal = up
    return row[len(b)]


def _unknown(kind: str, word: str, candidates: Sequence[str]) -> str:
    """An unknown word, with the candidate nearest to it as the tool picks it."""
    best, best_distance = "", 3
    for c in candidates:
        d = 1 if word and c.startswith(word) else _distance(word, c)
        if d < best_distance:
            best, best_distance = c, d
    return f'unknown {kind} "{word}"' + (f'; did you mean "{best}"?' if best else "")


def _number(lo: int, hi: int) -> Callable[[str], int]:
    """A whole number from lo to hi, refused in the tool's words."""

    def check(text: str) -> int:
        if not re.fullmatch(r"[-+]?[0-9]+", text):
            raise argparse.ArgumentTypeError(f'"{text}" is not a number')
        v = int(text)
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError(f"{text} is out of range: {lo} to {hi}")
        return v

    return check


def _decimal(lo: float, hi: float) -> Callable[[str], float]:
    """A number from lo to hi, fractions allowed, refused in the tool's words."""

    def check(text: str) -> float:
        if not re.fullmatch(r"[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)", text):
            raise argparse.ArgumentTypeError(f'"{text}" is not a number')
        v = float(text)
        if not lo <= v <= hi:
            raise argparse.ArgumentTypeError(f"{text} is out of range: {lo:g} to {hi:g}")
        return v

    return check


def _ipv4(text: str) -> str:
    try:
        ipaddress.IPv4Address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f'"{text}" is not a dotted IPv4 address') from None
    return text


def _mac(text: str) -> str:
    if not re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}", text):
        raise argparse.ArgumentTypeError(f'"{text}" is not a MAC address (xx:xx:xx:xx:xx:xx)')
    return text


def _interface_problem(names: Sequence[str]) -> str | None:
    """Why an --interface cannot be used, as the tool says it: unknown, or without IPv4."""
    siocgifaddr = 0x8915
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for name in names:
            raw = name.encode()
            if not raw or len(raw) >= 16 or b"\0" in raw:
                return f'there is no interface "{name}"'
            try:
                socket.if_nametoindex(name)
            except OSError:
                return f'there is no interface "{name}"'
            try:
                fcntl.ioctl(s.fileno(), siocgifaddr, struct.pack("256s", raw))
            except OSError as e:
                if e.errno == errno.EADDRNOTAVAIL:
                    return f'"{name}" has no IPv4 address'
                raise
    return None


def main(argv: Sequence[str] | None = None) -> int:
    p = _Usage(prog=_PROG, description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Usage)

    def common(s: argparse.ArgumentParser) -> None:
        s.add_argument("--port", type=_number(1, 65535), default=9999,
                       help="UDP port the query is sent to")
        s.add_argument("-l", "--listen-port", type=_number(1, 65535), default=1234,
                       help="UDP port the answers arrive on")
        s.add_argument("-a", "--address", type=_ipv4, default="255.255.255.255",
                       help="Destination address of the query")
        s.add_argument("-i", "--interface", action="append", default=[],
                       help="Query on this interface only (repeatable)")
        s.add_argument("--max-hosts", type=_number(1, 1 << 20), default=1024,
                       help="Most hosts kept")
        s.add_argument("-j", "--json", action="store_true", help="Print JSON")

    s = sub.add_parser("scan", help="Ask the LAN which hosts are there and list them")
    common(s)
    s.add_argument("-t", "--timeout", type=_decimal(1, 86400), default=3.0,
                   help="Seconds to listen for answers at most")
    s.add_argument("--interval", type=_decimal(1, 86400), default=0.0,
                   help="Repeat the query this often")
    s.add_argument("--mac", type=_mac, action="append", default=[],
                   help="End once this host answered (repeatable)")
    s.add_argument("--count", type=_number(1, 1 << 30), default=0,
                   help="End once this many hosts answered")
    s.add_argument("-H", "--no-header", action="store_true",
                   help="Table without its header, tab-separated")
    w = sub.add_parser("watch", help="Print a line whenever a host appears, changes or goes away")
    common(w)
    w.add_argument("--interval", type=_decimal(0.1, 86400), default=10.0,
                   help="Query this often")
    a, extra = p.parse_known_args(argv)
    chosen = s if a.command == "scan" else w
    if extra:
        # Said by the command that was given them, as the tool does.
        chosen.error("unrecognized arguments: " + " ".join(extra))
    if a.command == "scan" and a.json and a.no_header:
        # As the tool: --json always prints whole records, never table rows.
        chosen.error("--no-header applies to the table, not to --json")
    if (why := _interface_problem(a.interface)) is not None:
        chosen.error(f"--interface: {why}")
    try:
        return _run_scan(a) if a.command == "scan" else _run_watch(a)
    except Error as e:
        print(f"python3 -m lanprobe {a.command}: {e.text}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"python3 -m lanprobe {a.command}: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
