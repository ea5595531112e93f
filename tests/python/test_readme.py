"""The README's Python examples, run on a sandbox LAN."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import Lan

README = Path(__file__).resolve().parent.parent.parent / "README.md"


def examples() -> list[str]:
    text = README.read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_has_the_three_examples() -> None:
    codes = examples()
    assert len(codes) == 3
    assert "lanprobe.scan(" in codes[0]
    assert "lanprobe.Browser(" in codes[1]
    assert "lanprobe.aio.browse(" in codes[2]


@pytest.mark.parametrize("index,mark", [(0, None), (1, "+"), (2, "new")],
                         ids=["scan", "browser", "asyncio"])
def test_readme_example_runs(lan: Lan, index: int, mark: str | None) -> None:
    r = subprocess.run([sys.executable, "-c", examples()[index]], capture_output=True, text=True,
                       timeout=120, check=False)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == len(lan.hosts), r.stdout
    macs = sorted(h.mac for h in lan.hosts)
    if mark is None:
        assert sorted(line.split()[0] for line in lines) == macs
        assert all(" br0 store-" in line for line in lines)
    else:
        assert sorted(line.split()[1] for line in lines if line.split()[0] == mark) == macs
