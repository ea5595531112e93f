"""The module's types: mypy --strict accepts the stub and code written against it."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import lanprobe

USER_CODE = '''
import asyncio
import lanprobe
import lanprobe.aio

def names(timeout: float) -> list[str]:
    return [h.record.name for h in lanprobe.scan(timeout=timeout, count=2)]

r = lanprobe.Record(name="x", ulPktType=2)
r.model = "m"
r.rgullServSupp = {1, 2}
r.rgszFieldBC = ["a"]
data: bytes = r.encode([0x01, 0xa4])
same: bool = lanprobe.Record.decode(data) == r
port: int = lanprobe.QUERY_PORT
with lanprobe.Responder(r, interfaces=["br0"]) as resp:
    due: float | None = resp.next_timeout()
try:
    lanprobe.scan(macs=["02:00:00:00:00:01"])
except lanprobe.Timeout as e:
    code: int = e.code
    found: list[lanprobe.Host] = e.hosts

async def main(resp: lanprobe.Responder) -> None:
    await lanprobe.aio.serve(resp)
    async for ev in lanprobe.aio.browse(interval=5.0):
        if ev.kind == "changed" and ev.host is not None:
            print(ev.host.mac, ",".join(ev.changed))

def on_new(ev: lanprobe.Event) -> None:
    assert ev.host is not None
    print(ev.host.record.to_json())

b = lanprobe.Browser(interval=2.0, on_new=on_new)
b.on_gone = lambda ev: print(ev.reason)
events: list[lanprobe.Event] = b.process()
again: lanprobe.Record = lanprobe.Record.from_json(r.to_json())
'''

BAD_CODE = '''
import lanprobe
n: int = lanprobe.Record().name
'''


def mypy(tmp_path: Path, code: str) -> subprocess.CompletedProcess[str]:
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            pytest.fail("mypy is not installed (python3-mypy; CI=true makes a skip a failure)")
        pytest.skip("mypy is not installed (apt-get install python3-mypy)")
    src = tmp_path / "user.py"
    src.write_text(code)
    package = Path(lanprobe.__file__).parent.parent
    env = dict(os.environ, MYPYPATH=str(package))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull, "--no-error-summary",
         "lanprobe", str(src)],
        capture_output=True, text=True, env=env, cwd=package, check=False)


def test_mypy_strict_accepts_the_stub_and_its_users(tmp_path: Path) -> None:
    r = mypy(tmp_path, USER_CODE)
    assert r.returncode == 0, r.stdout + r.stderr


def test_mypy_strict_catches_a_wrong_type(tmp_path: Path) -> None:
    r = mypy(tmp_path, BAD_CODE)
    assert r.returncode != 0
    assert 'Incompatible types in assignment (expression has type "str", variable has type "int")' in r.stdout


def test_the_stub_names_everything_the_module_has() -> None:
    stub = (Path(lanprobe.__file__).parent / "__init__.pyi").read_text()
    for name in lanprobe.__all__:
        assert name in stub, name
    for name in (*lanprobe.MEMBERS, *lanprobe.PLAIN_NAMES):
        assert f"def {name}(self)" in stub, name
    for cls in (lanprobe.Responder, lanprobe.Browser, lanprobe.Event, lanprobe.Host,
                lanprobe.Record):
        for name in (n for n in dir(cls) if not n.startswith("_")):
            assert f"def {name}(" in stub or f"    {name}: " in stub, (cls.__name__, name)
