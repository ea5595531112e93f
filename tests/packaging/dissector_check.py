#!/usr/bin/env python3
"""Checks the Wireshark dissector against the tool's decoder.

For every packet written by dissector_packets: `lanprobe decode --json` and
the dissector (run by tshark on the capture of the same packets) must agree
on whether the packet reader accepts it and, when it does, on every member of
the decoded host record. Each field the dissector shows must carry the kind,
byte order and member that the library's dictionary gives its id, and every
id of the dictionary must appear.

Usage: dissector_check.py TSHARK LUA_SCRIPT LANPROBE PACKET_DIR [CAPTURE]
CAPTURE defaults to PACKET_DIR/capture.pcap.
"""
import glob
import json
import os
import subprocess
import sys

K_TEXT, K_INT, K_ARRAY, K_NONE = 0, 1, 2, 3


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def find_all(node, key, out):
    """Every value stored under `key` anywhere in a tshark JSON tree."""
    if isinstance(node, dict):
        for k, v in node.items():
            if k == key:
                out.append(v)
            find_all(v, key, out)
    elif isinstance(node, list):
        for v in node:
            find_all(v, key, out)
    return out


def records_of(layer):
    """The decoded-record subtrees of one frame."""
    return [v for v in find_all(layer, "lanprobe.record", []) if isinstance(v, dict)]


def as_list(v):
    return v if isinstance(v, list) else [v]


def record_of(tree, kinds):
    """The decoded record the dissector shows, in the JSON form of the tool."""
    rec = {}
    prefix = "lanprobe.record."
    skip = {"accepted", "refusal", "require"}
    for k, v in tree.items():
        if not k.startswith(prefix) or k[len(prefix):] in skip:
            continue
        name = k[len(prefix):]
        if name.startswith("rgull"):
            rec[name] = [int(x, 0) for x in as_list(v)]
        elif name.startswith("rgsz"):
            rec[name] = as_list(v)
        elif name.startswith("sz"):
            rec[name] = v
        else:
            rec[name] = int(v, 0)
    return rec


def main():
    tshark, lua, lanprobe, pdir = sys.argv[1:5]
    capture = sys.argv[5] if len(sys.argv) > 5 else os.path.join(pdir, "capture.pcap")
    dictionary = {}
    with open(os.path.join(pdir, "fields.tsv")) as f:
        for line in f:
            pid, kind, width, order, member = line.rstrip("\n").split("\t")
            dictionary[int(pid)] = (int(kind), int(width), int(order), member)

    env = dict(os.environ, LC_ALL="C.UTF-8")
    run = subprocess.run(
        [tshark, "-n", "-X", "lua_script:" + lua, "-r", capture,
         "-T", "json", "--no-duplicate-keys"],
        capture_output=True, text=True, env=env)
    if run.returncode != 0:
        print(run.stderr)
        fail("tshark failed with status %d" % run.returncode)
    stderr = [l for l in run.stderr.splitlines() if "could be dangerous" not in l]
    if any("lua" in l.lower() or "error" in l.lower() for l in stderr):
        fail("tshark reported: " + "\n".join(stderr))
    frames = json.loads(run.stdout)

    packets = sorted(glob.glob(os.path.join(pdir, "[0-9][0-9].bin")))
    if len(frames) != len(packets) or not packets:
        fail("%d frames in the capture, %d packets" % (len(frames), len(packets)))

    accepted = refused = 0
    seen_ids = set()
    settings_seen = set()
    for path, frame in zip(packets, frames):
        name = os.path.basename(path)
        layers = frame["_source"]["layers"]
        dec = subprocess.run([lanprobe, "decode", "--json", path], capture_output=True, text=True)
        layer = layers.get("lanprobe")
        if dec.returncode == 0:
            want = json.loads(dec.stdout)
            if layer is None:
                fail("%s: the decoder accepts it, the dissector does not see a packet" % name)
            trees = records_of(layer)
            if len(trees) != 1:
                fail("%s: %d decoded records shown" % (name, len(trees)))
            tree = trees[0]
            if tree.get("lanprobe.record.accepted") != "1":
                fail("%s: the decoder accepts it, the dissector says: %s"
                     % (name, tree.get("lanprobe.record.refusal")))
            got = record_of(tree, dictionary)
            if got != want:
                for key in sorted(set(got) | set(want)):
                    if got.get(key) != want.get(key):
                        print("  %s: dissector %r, decoder %r" % (key, got.get(key), want.get(key)))
                fail("%s: the records differ" % name)
            accepted += 1
        else:
            if dec.returncode != 1:
                fail("%s: decode exited %d: %s" % (name, dec.returncode, dec.stderr))
            if layer is not None:
                trees = records_of(layer)
                if len(trees) != 1 or trees[0].get("lanprobe.record.accepted") != "0":
                    fail("%s: the decoder refuses it (%s), the dissector accepts it"
                         % (name, dec.stderr.strip()))
                why = trees[0].get("lanprobe.record.refusal", "")
                for phrase in ("too many fields", "missing required fields"):
                    if (phrase in dec.stderr) != (phrase in why):
                        fail("%s: decoder says %r, dissector says %r"
                             % (name, dec.stderr.strip(), why))
            refused += 1

        # Each field shown: the dictionary's kind, byte order and member.
        if layer is None:
            continue
        # A settings request names its target and settings; a reply its status.
        if dec.returncode == 0 and want.get("ulPktType") == 3:
            st = [v for v in find_all(layer, "lanprobe.settings", []) if isinstance(v, dict)]
            if len(st) != 1:
                fail("%s: a settings request without its settings tree" % name)
            for key, member in (("target", "szMacAddr"), ("name", "szField11"),
                                ("address", "szField19")):
                if st[0].get("lanprobe.settings." + key) != want.get(member, ""):
                    fail("%s: settings %s shown as %r, the decoder says %r"
                         % (name, key, st[0].get("lanprobe.settings." + key), want.get(member)))
            if "lanprobe.settings.tag" in str(layer):
                settings_seen.add("tag")
            settings_seen.add("request")
        if "lanprobe.settings.status" in str(layer):
            settings_seen.add("reply")
        for ft in as_list(layer.get("lanprobe.field_tree", [])):
            pid = int(ft["lanprobe.field.id"], 0)
            kind = int(ft["lanprobe.field.kind"])
            row = dictionary.get(pid)
            if row is None:
                if kind != 255:
                    fail("%s: id 0x%02x is not in the dictionary, shown as kind %d" % (name, pid, kind))
                continue
            if pid == 0x72:
                if "lanprobe.piece" in ft:
                    seen_ids.add(pid)
                continue
            if row[0] == K_NONE:
                if kind != K_NONE:
                    fail("%s: id 0x%02x has no member, shown as kind %d" % (name, pid, kind))
                seen_ids.add(pid)
                continue
            if kind != row[0]:
                fail("%s: id 0x%02x shown as kind %d, the dictionary says %d" % (name, pid, kind, row[0]))
            if ft.get("lanprobe.field.stored") == "0":
                continue
            if ("lanprobe." + row[3]) not in ft and ("lanprobe.field.length" in ft and
                                                     ft["lanprobe.field.length"] != "0"):
                fail("%s: id 0x%02x does not show member %s: %r" % (name, pid, row[3], ft))
            if kind == K_INT and "lanprobe.field.order" in ft and int(ft["lanprobe.field.order"]) != row[2]:
                fail("%s: id 0x%02x shown with byte order %s, the dictionary says %d"
                     % (name, pid, ft["lanprobe.field.order"], row[2]))
            seen_ids.add(pid)

    if settings_seen != {"request", "tag", "reply"}:
        fail("settings shown only as " + ", ".join(sorted(settings_seen)))
    missing = sorted(set(dictionary) - seen_ids)
    if missing:
        fail("ids of the dictionary never shown with a value: " + " ".join("0x%02x" % i for i in missing))
    if accepted < 8 or refused < 4:
        fail("only %d accepted and %d refused packets: the check proves too little" % (accepted, refused))
    print("dissector: %d packets agree with the decoder (%d accepted, %d refused); "
          "all %d dictionary ids shown" % (len(packets), accepted, refused, len(dictionary)))


if __name__ == "__main__":
    main()
