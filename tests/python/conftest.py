"""Sandbox LANs for the Python tests.

At start the test process moves itself into new network and mount
namespaces (and a user namespace when not root) holding only "lo", with
private /run and /tmp: nothing a test sends, binds or writes reaches the
machine. The `lan` fixture then builds a LAN of simulated storage hosts on a
bridge "br0" of the test's namespace (address 198.18.0.1/16): each host is a
namespace of its own on the bridge, running `lanprobe respond`. Where the
kernel refuses namespaces the tests skip and say why; under CI=true that is
a failure.
"""

from __future__ import annotations

import ctypes
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import pytest

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_BIND = 0x1000

LANPROBE_BIN = os.environ.get("LANPROBE_BIN", "lanprobe")
_refused: str | None = None
_serial = 0


def _libc() -> ctypes.CDLL:
    return ctypes.CDLL(None, use_errno=True)


def _mount_private(libc: ctypes.CDLL, d: str) -> str | None:
    """A private tmpfs on d; None, or why the kernel refused.

    The project's trees below d (a checkout or build in /tmp) stay reachable:
    they are bound back from descriptors opened before the tmpfs hides them.
    """
    trees = {os.environ.get(v, "") for v in ("LANPROBE_SOURCE_DIR", "LANPROBE_BUILD_DIR")}
    keep = [
        (t, os.open(t, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC))
        for t in sorted(trees, key=len)
        if t.startswith(d + "/")
    ]
    try:
        if libc.mount(b"lanprobe-test", d.encode(), b"tmpfs", 0, b"mode=1777") != 0:
            return f"mount tmpfs on {d}: {os.strerror(ctypes.get_errno())}"
        for path, fd in keep:
            os.makedirs(path, mode=0o755, exist_ok=True)
            source = f"/proc/self/fd/{fd}".encode()
            if libc.mount(source, path.encode(), None, MS_BIND | MS_REC, None) != 0:
                return f"bind {path}: {os.strerror(ctypes.get_errno())}"
    finally:
        for _, fd in keep:
            os.close(fd)
    return None


def _enter_namespaces() -> str | None:
    """Enters the private namespaces; None, or why the kernel refused."""
    libc = _libc()
    uid, gid = os.geteuid(), os.getegid()
    flags = CLONE_NEWNET | CLONE_NEWNS
    if uid != 0:
        flags |= CLONE_NEWUSER
    if libc.unshare(flags) != 0:
        return f"unshare: {os.strerror(ctypes.get_errno())}"
    if uid != 0:
        Path("/proc/self/setgroups").write_text("deny")
        Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
        Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return f"mount --make-rprivate /: {os.strerror(ctypes.get_errno())}"
    for d in ("/run", "/tmp"):
        if (why := _mount_private(libc, d)) is not None:
            return why
    os.makedirs("/run/netns", exist_ok=True)
    tempfile.tempdir = None  # tempfile chooses again, in the private /tmp
    if subprocess.run(["ip", "link", "set", "lo", "up"], check=False).returncode != 0:
        return "ip link set lo up failed"
    return None


def pytest_configure(config: pytest.Config) -> None:
    global _refused
    if shutil.which("ip") is None:
        _refused = "ip (iproute2) is missing"
    elif shutil.which("bridge") is None:
        _refused = "bridge (iproute2) is missing"
    else:
        _refused = _enter_namespaces()


def skip_or_fail(why: str) -> None:
    """Skips with the reason; under CI=true, where the machine has all the
    tests need, fails instead."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{why} (CI=true makes a skip a failure)")
    pytest.skip(why)


@pytest.fixture(scope="session")
def sandboxed() -> None:
    """The test process runs in its private namespaces."""
    if _refused is not None:
        skip_or_fail(f"no private namespaces: {_refused}")


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True)


def host_mac(i: int) -> str:
    return f"02:4c:50:00:{i // 256:02x}:{i % 256:02x}"


MODELS = ("LP-1000", "LP-2000", "LP-4100", "LP-8800")


def host_record(i: int) -> dict[str, object]:
    """The record simulated host i answers with (as `lanprobe respond` reads it)."""
    return {
        "ulPktType": 2,
        "ulFieldA4": 131072,
        "ulField54": 2000,
        "szField11": f"store-{i:03d}",
        "szField19": f"198.18.1.{i}",
        "szField50": MODELS[i % len(MODELS)],
        "szField51": f"1.{i % 4}.{i}",
        "rgullServSupp": [1, 2, 5],
        "rgullServRun": [1, 2],
    }


@dataclass
class SimHost:
    index: int
    netns: str
    mac: str
    address: str
    record_file: Path
    process: subprocess.Popen[bytes] | None = None
    log: Path | None = None


@dataclass
class Lan:
    """A bridge in the test's namespace and the hosts on it."""

    work: Path
    hosts: list[SimHost] = field(default_factory=list)
    peers: list[str] = field(default_factory=list)
    bridge: str = "br0"
    address: str = "198.18.0.1"
    serial: int = 0
    namespaces: list[str] = field(default_factory=list)
    links: list[str] = field(default_factory=list)

    def _link(self, netns: str, mac: str, address: str) -> None:
        # The kernel removes a namespace and its links some time after the
        # last user left: every LAN of the process takes new link names, and
        # deletes its links itself.
        ip("netns", "add", netns)
        self.namespaces.append(netns)
        outer = f"v{self.serial}x{len(self.links)}"
        ip("link", "add", outer, "type", "veth", "peer", "name", "eth0", "netns", netns)
        self.links.append(outer)
        ip("-n", netns, "link", "set", "eth0", "address", mac)
        ip("-n", netns, "addr", "add", f"{address}/16", "broadcast", "+", "dev", "eth0")
        ip("-n", netns, "link", "set", "lo", "up")
        ip("-n", netns, "link", "set", "eth0", "up")
        ip("link", "set", outer, "master", self.bridge)
        ip("link", "set", outer, "up")

    def add_host(self, i: int, record: dict[str, object] | None = None,
                 mac: str | None = None) -> SimHost:
        """Simulated host i (1-250) at 198.18.1.i, answering with host_record(i)
        (by default) from the MAC host_mac(i) (by default)."""
        netns = f"lan{self.serial}-store-{i:03d}"
        h = SimHost(i, netns, mac or host_mac(i), f"198.18.1.{i}", self.work / f"{netns}.json")
        h.record_file.write_text(json.dumps(record or host_record(i)))
        self._link(netns, h.mac, h.address)
        self.hosts.append(h)
        return h

    def add_peer(self, name: str, i: int) -> str:
        """A namespace on the LAN at 198.18.2.i that runs nothing by itself."""
        netns = f"lan{self.serial}-{name}"
        self._link(netns, f"02:4c:50:02:00:{i:02x}", f"198.18.2.{i}")
        self.peers.append(netns)
        return netns

    def start(self, h: SimHost, *extra: str) -> None:
        """Runs `lanprobe respond` on host h and waits until it answers."""
        h.log = self.work / f"{h.netns}.log"
        with open(h.log, "wb") as log:
            h.process = subprocess.Popen(
                ["ip", "netns", "exec", h.netns, LANPROBE_BIN, "respond", "--record",
                 str(h.record_file), *extra],
                stdout=subprocess.DEVNULL, stderr=log)
        wait_for(lambda: b"answering queries" in h.log.read_bytes() or h.process.poll() is not None,
                 f"{h.netns}: lanprobe respond did not start")
        assert h.process.poll() is None, h.log.read_text()

    def stop(self, h: SimHost) -> None:
        if h.process is not None and h.process.poll() is None:
            h.process.terminate()
            h.process.wait()
        h.process = None

    def wait_forwarding(self) -> None:
        """Waits until every port of the bridge forwards."""
        want = len(self.hosts) + len(self.peers)

        def forwarding() -> bool:
            out = subprocess.run(["bridge", "link", "show"], capture_output=True, text=True,
                                 check=True).stdout
            return out.count("state forwarding") >= want

        wait_for(forwarding, "bridge ports did not come up")

    def socket_in(self, netns: str) -> socket.socket:
        """A UDP socket of the namespace netns (made there, used from here)."""
        libc = _libc()
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        other = os.open(f"/run/netns/{netns}", os.O_RDONLY)
        try:
            if libc.setns(other, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            finally:
                if libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(other)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        return s

    def run(self, netns: str, *argv: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
        """Runs argv in a namespace of the LAN; its output as text."""
        return subprocess.run(["ip", "netns", "exec", netns, *argv], capture_output=True,
                              text=True, timeout=timeout, check=False)

    def teardown(self) -> None:
        for h in self.hosts:
            self.stop(h)
        for link in self.links:
            subprocess.run(["ip", "link", "del", link], check=False)
        for n in self.namespaces:
            subprocess.run(["ip", "netns", "del", n], check=False)
        subprocess.run(["ip", "link", "del", self.bridge], check=False)


def wait_for(cond: Callable[[], bool], why: str, limit: float = 60.0) -> None:
    """Waits for cond, checking often; fails with why after a generous limit."""
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            pytest.fail(why)
        time.sleep(0.02)


@pytest.fixture
def lan_factory(sandboxed: None, tmp_path: Path) -> Iterator[Callable[[int], Lan]]:
    """make(n): a LAN of n simulated hosts, all answering, bridge up."""
    made: list[Lan] = []

    def make(n: int, start: bool = True) -> Lan:
        global _serial
        assert not made, "one LAN per test"
        _serial += 1
        lan = Lan(tmp_path, serial=_serial)
        made.append(lan)
        ip("link", "add", "br0", "type", "bridge")
        ip("addr", "add", "198.18.0.1/16", "broadcast", "+", "dev", "br0")
        ip("link", "set", "br0", "up")
        for i in range(1, n + 1):
            lan.add_host(i)
        lan.wait_forwarding()
        if start:
            for h in lan.hosts:
                lan.start(h)
        return lan

    yield make
    for lan in made:
        lan.teardown()


@pytest.fixture
def lan(lan_factory: Callable[[int], Lan]) -> Lan:
    """A LAN of 8 simulated hosts, all answering."""
    return lan_factory(8)
