"""python3 -m lanprobe scan|watch beside the lanprobe tool on a sandbox LAN."""

from __future__ import annotations

import json
import signal
import subprocess
import sys

import pytest

from conftest import LANPROBE_BIN, Lan


def module(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "lanprobe", *args], capture_output=True,
                          text=True, timeout=120, check=False)


def tool(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([LANPROBE_BIN, *args], capture_output=True, text=True, timeout=120,
                          check=False)


@pytest.mark.parametrize("args", [["--json"], [], ["-H"]], ids=["json", "table", "no-header"])
def test_scan_prints_what_the_tool_prints(lan: Lan, args: list[str]) -> None:
    ours = module("scan", "--count", "8", *args)
    theirs = tool("scan", "--count", "8", *args)
    assert ours.returncode == theirs.returncode == 0, ours.stderr + theirs.stderr
    if args == ["--json"]:
        assert json.loads(ours.stdout) == json.loads(theirs.stdout)
        assert len(json.loads(ours.stdout)) == 8
    else:
        assert ours.stdout == theirs.stdout


def test_scan_that_misses_a_host_fails_as_the_tool_does(lan: Lan) -> None:
    r = module("scan", "--timeout", "1", "--mac", "02:4c:50:00:00:c8", "--json")
    assert r.returncode == 1
    assert "no answer from 02:4c:50:00:00:c8" in r.stderr
    assert len(r.stderr.strip().splitlines()) == 1
    assert r.stdout.strip() == "[]" or json.loads(r.stdout) is not None


# Bad usage: exit 2 and the one line the tool prints, its name aside.
@pytest.mark.parametrize("args", [
    ["scan", "-i", "nosuch0"],
    ["scan", "--json", "-H"],
    ["scan", "--port", "70000"],
    ["scan", "--listen-port", "x"],
    ["scan", "--port"],
    ["scan", "--address", "1.2.3"],
    ["scan", "--mac", "zz"],
    ["scan", "--count", "0"],
    ["scan", "--max-hosts", "0"],
    ["scan", "--timout", "3"],
    ["scan", "extra"],
    ["watch", "--interval", "0"],
    ["watch", "--interval", "fast"],
    ["watch", "--frobnicate"],
    [],
], ids=" ".join)
def test_bad_usage_is_said_as_the_tool_says_it(sandboxed: None, args: list[str]) -> None:
    ours = module(*args)
    theirs = tool(*args)
    assert ours.returncode == theirs.returncode == 2, ours.stderr + theirs.stderr
    assert ours.stdout == theirs.stdout == ""
    assert len(ours.stderr.splitlines()) == 1, ours.stderr
    assert ours.stderr.replace("python3 -m lanprobe", "lanprobe") == theirs.stderr


def test_watch_json_lines_until_interrupted(lan: Lan) -> None:
    w = subprocess.Popen([sys.executable, "-m", "lanprobe", "watch", "--json", "--interval", "30"],
                         stdout=subprocess.PIPE, text=True)
    try:
        assert w.stdout is not None
        seen = [json.loads(w.stdout.readline()) for _ in lan.hosts]
    finally:
        w.send_signal(signal.SIGINT)
        w.wait(timeout=60)
    assert w.returncode == 0
    assert {e["event"] for e in seen} == {"+"}
    assert sorted(e["record"]["szMacAddr"] for e in seen) == sorted(h.mac for h in lan.hosts)
    assert {e["source"]["interface"] for e in seen} == {"br0"}


def test_scan_output_keeps_terminal_controls_escaped(lan_factory) -> None:
    from conftest import host_record

    lan: Lan = lan_factory(0)
    h = lan.add_host(1, host_record(1) | {"szField11": "evil\u202etxt\x1b[2J\u0085"})
    lan.wait_forwarding()
    lan.start(h)
    for args in (["--json"], []):
        r = module("scan", "--count", "1", *args)
        assert r.returncode == 0, r.stderr
        for raw in ("\u202e", "\x1b", "\u0085"):
            assert raw not in r.stdout, (args, r.stdout)
    r = module("scan", "--count", "1", "--json")
    assert json.loads(r.stdout)[0]["szField11"] == "evil\u202etxt\x1b[2J\u0085"


def watch_lines(argv: list[str], n: int) -> list[str]:
    w = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    try:
        assert w.stdout is not None
        return [w.stdout.readline() for _ in range(n)]
    finally:
        w.send_signal(signal.SIGINT)
        w.wait(timeout=60)


@pytest.mark.parametrize("args", [[], ["--json"]], ids=["text", "json"])
def test_watch_prints_what_the_tool_prints(lan: Lan, args: list[str]) -> None:
    n = len(lan.hosts)
    ours = watch_lines([sys.executable, "-m", "lanprobe", "watch", "--interval", "30", *args], n)
    theirs = watch_lines([LANPROBE_BIN, "watch", "--interval", "30", *args], n)
    if args:
        assert sorted(map(json.loads, ours), key=str) == sorted(map(json.loads, theirs), key=str)
    else:
        assert sorted(ours) == sorted(theirs)
