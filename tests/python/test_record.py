"""lanprobe.Record: members, plain names, bytes against the CLI, bad input."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path
from typing import Any

import pytest

import lanprobe
from conftest import LANPROBE_BIN

# Records in the CLI's JSON form; {"bytes": S} carries texts that are not UTF-8.
RECORDS: list[dict[str, Any]] = [
    {"ulPktType": 2, "ulFieldA4": 131072, "ulField54": 2000, "szField11": "store-001",
     "szMacAddr": "02:4c:50:00:00:01", "rgullServSupp": [1, 2, 5], "rgullServRun": [1]},
    {"ulPktType": 2, "ulFieldA4": 240, "ulField54": 1, "szField11": "ünïcødé ☃",
     "szField50": "LP-8800", "szField51": "1.2.3", "ullFieldA5": 2**64 - 1,
     "ulField10": 2**32 - 1},
    {"ulPktType": 2, "ulFieldA4": 240, "ulField54": 1, "szField11": {"bytes": "raw\u00ff\u0080x"},
     "rgszFieldBC": ["a", "b", "c"], "rgszFieldBD": ["x"], "rgullServSupp": [0, 63, 64, 127]},
    {"ulPktType": 2, "ulFieldA4": 240, "ulField54": 1, "szField11": "n" * 35},
]


def to_python(doc: dict[str, Any]) -> dict[str, Any]:
    """The JSON form's values as Record() takes them."""
    out: dict[str, Any] = {}
    for k, v in doc.items():
        if isinstance(v, dict):
            out[k] = v["bytes"].encode("latin-1")
        else:
            out[k] = v
    return out


def cli(*args: str, data: bytes | None = None) -> bytes:
    r = subprocess.run([LANPROBE_BIN, *args], input=data, capture_output=True, check=False)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


@pytest.mark.parametrize("doc", RECORDS, ids=range(len(RECORDS)))
def test_bytes_match_the_cli_both_ways(doc: dict[str, Any], tmp_path: Path) -> None:
    record = lanprobe.Record(**to_python(doc))
    path = tmp_path / "record.json"
    path.write_text(json.dumps(doc))
    cli_bytes = cli("encode", str(path))
    assert record.encode() == cli_bytes
    assert lanprobe.Record.decode(cli_bytes) == record
    # The CLI reads the module's bytes back into the same record.
    back = json.loads(cli("decode", "-", data=record.encode()))
    assert lanprobe.Record(**to_python(back)) == record
    ids = [int(t, 0) for t in cli("decode", "--ids", "-", data=cli_bytes).split()]
    assert record.encode(ids) == cli_bytes


GAPPED = {"ulPktType": 2, "ulFieldA4": 240, "ulField54": 1, "rgszFieldBC": ["a", "", "c"]}


@pytest.mark.xfail(strict=True, reason="the library's packet writer leaves out an empty element "
                   "inside a text array, which the tool's encode writes in its place")
def test_an_empty_element_inside_an_array_keeps_its_place(tmp_path: Path) -> None:
    record = lanprobe.Record.from_json(json.dumps(GAPPED))
    assert record.rgszFieldBC == ["a", "", "c"]
    path = tmp_path / "record.json"
    path.write_text(json.dumps(GAPPED))
    assert record.encode() == cli("encode", str(path))


def test_texts_that_are_not_utf8_survive() -> None:
    r = lanprobe.Record(szField11=b"a\xffb")
    assert r.szField11 == "a\udcffb"
    copy = lanprobe.Record(szField11=r.szField11)
    assert copy == r


def test_plain_names_are_the_members() -> None:
    r = lanprobe.Record(name="n", address="198.18.0.9", model="m", firmware="f",
                        mac="02:00:00:00:00:01")
    assert (r.szField11, r.szField19, r.szField50, r.szField51, r.szMacAddr) == (
        "n", "198.18.0.9", "m", "f", "02:00:00:00:00:01")
    r.szField50 = "other"
    assert r.model == "other"
    assert lanprobe.Record(model_number=7, type=2, services_supported={5}) == lanprobe.Record(
        ulField54=7, ulPktType=2, rgullServSupp={5})
    assert set(lanprobe.PLAIN_NAMES) >= {"name", "address", "model", "firmware", "mac"}
    assert set(lanprobe.PLAIN_NAMES.values()) <= set(lanprobe.MEMBERS)


def test_every_member_is_an_attribute_and_equality_sees_each() -> None:
    base = lanprobe.Record()
    for name in lanprobe.MEMBERS:
        r = base.copy()
        value = getattr(r, name)
        if isinstance(value, str):
            setattr(r, name, "x")
        elif isinstance(value, int):
            setattr(r, name, 7)
        elif isinstance(value, list):
            setattr(r, name, ["x"])
        else:
            setattr(r, name, {3})
        assert r != base, name
        assert getattr(r, name) != value, name
    assert len(lanprobe.MEMBERS) == len(set(lanprobe.MEMBERS))


def test_arrays_count_and_clear() -> None:
    r = lanprobe.Record(rgszFieldBC=["a", "b", "c"])
    assert r.ulArrayCount == 3
    r.rgszFieldBD = ["z"]
    assert r.rgszFieldBD == ["z", "", ""]  # the count is shared
    r.rgszFieldBC = []
    assert r.rgszFieldBC == ["", "", ""]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"bogus": 1}, 'unknown member "bogus"'),
        ({"ulField54": 2**32}, "ulField54: 4294967296 does not fit 32 bits"),
        ({"ullFieldA5": 2**64}, "does not fit 64 bits"),
        ({"ulField54": -1}, "ulField54: -1 is negative"),
        ({"ulField54": "1"}, "ulField54: expected an integer, got str"),
        ({"ulField54": True}, "expected an integer, got bool"),
        ({"szField11": "x" * 36}, "szField11: text of 36 bytes, the member holds at most 35"),
        ({"szField11": "a\0b"}, "may not contain a NUL"),
        ({"szField11": 5}, "expected a str"),
        ({"rgullServSupp": {128}}, "service id 128 is not below 128"),
        ({"rgullServSupp": "12"}, "expected a set of service ids"),
        ({"rgszFieldBC": ["x"] * 33}, "33 elements, the array holds at most 32"),
        ({"rgszFieldBC": ["x" * 64]}, "holds at most 63"),
    ],
)
def test_bad_values_raise(kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(lanprobe.InvalidArgument, match=message) as caught:
        lanprobe.Record(**kwargs)
    assert caught.value.code == -1
    assert isinstance(caught.value, ValueError)


def test_a_refused_assignment_leaves_the_member_as_it_was() -> None:
    r = lanprobe.Record(name="keep", rgszFieldBC=["a"])
    with pytest.raises(lanprobe.InvalidArgument):
        r.name = "x" * 100
    with pytest.raises(lanprobe.InvalidArgument):
        r.rgszFieldBC = ["ok", "x" * 100]
    assert (r.name, r.rgszFieldBC) == ("keep", ["a"])
    with pytest.raises(AttributeError):
        r.bogus = 1  # type: ignore[attr-defined]


@pytest.mark.parametrize("data", [b"", b"garbage", bytes(20), b"\x00" * 9000])
def test_datagrams_the_reader_refuses(data: bytes) -> None:
    with pytest.raises(lanprobe.InvalidArgument):
        lanprobe.Record.decode(data)


def test_encode_refuses_bad_ids() -> None:
    r = lanprobe.Record(ulPktType=2, ulFieldA4=240)
    with pytest.raises(lanprobe.InvalidArgument):
        r.encode([])
    with pytest.raises(lanprobe.InvalidArgument):
        r.encode([-1])
    with pytest.raises(lanprobe.EncodeError):
        r.encode([0x01, 0xa4, 0xfe])


@pytest.mark.parametrize("doc", RECORDS, ids=range(len(RECORDS)))
def test_json_round_trips_against_the_cli(doc: dict[str, Any], tmp_path: Path) -> None:
    record = lanprobe.Record(**to_python(doc))
    # The CLI's JSON of the record's bytes is the module's JSON, member for member.
    cli_doc = json.loads(cli("decode", "-", data=record.encode()))
    assert json.loads(record.to_json()) == cli_doc
    assert lanprobe.Record.from_json(json.dumps(cli_doc)) == record
    # And the CLI reads the module's JSON into the same bytes.
    path = tmp_path / "record.json"
    path.write_text(record.to_json())
    assert cli("encode", str(path)) == record.encode()


def test_json_is_safe_on_a_terminal() -> None:
    r = lanprobe.Record(name="a\x1b[2Jb\u202ec\x85")
    text = r.to_json()
    assert "\x1b" not in text and "\u202e" not in text and "\x85" not in text
    assert lanprobe.Record.from_json(text) == r


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ('{"bogus": 1}', 'unknown member "bogus"'),
        ('{"ulField54": 4294967296}', "ulField54"),
        ('{"szField11": ', "not valid JSON"),
        ("[1]", "a host record is a JSON object"),
    ],
)
def test_json_refusals_say_why(text: str, message: str) -> None:
    with pytest.raises(lanprobe.InvalidArgument, match=message) as caught:
        lanprobe.Record.from_json(text)
    assert caught.value.code == -15  # the library's code for a refused JSON record
