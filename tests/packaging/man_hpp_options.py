#!/usr/bin/env python3
"""Every member of every options struct of lanprobe.hpp is named (.Va) in
lanprobe.hpp(3), in the paragraph that introduces the struct (from its .Vt
line to the next paragraph or section).

Usage: man_hpp_options.py HEADER PAGE
"""
import re
import sys


def members(header: str) -> dict[str, list[str]]:
    structs: dict[str, list[str]] = {}
    for m in re.finditer(r"^struct (\w+Options) \{\n(.*?)^\};", header, re.M | re.S):
        names = []
        for line in m.group(2).splitlines():
            code = line.split("//")[0].strip()
            d = re.match(r"[\w:<>, *]+?[\s*&]+(\w+)\s*(=.*|\{.*\})?;$", code)
            if d:
                names.append(d.group(1))
        structs[m.group(1)] = names
    return structs


def paragraph(page: list[str], struct: str) -> str | None:
    for i, line in enumerate(page):
        if re.match(rf"\.Vt {struct}\b", line):
            end = i + 1
            while end < len(page) and not page[end].startswith((".Pp", ".Ss", ".Sh")):
                end += 1
            return "\n".join(page[i:end])
    return None


def main() -> int:
    header = open(sys.argv[1], encoding="utf-8").read()
    page = open(sys.argv[2], encoding="utf-8").read().splitlines()
    bad = []
    structs = members(header)
    if not structs:
        bad.append("no options struct found in the header")
    for struct, names in structs.items():
        text = paragraph(page, struct)
        if text is None:
            bad.append(f"{struct}: no paragraph opens with .Vt {struct}")
            continue
        named = set(re.findall(r"^\.Va (.*)$", text, re.M))
        words = {w for line in named for w in re.findall(r"\w+", line)}
        bad += [f"{struct}: {n} is not described" for n in names if n not in words]
    print("\n".join(bad) if bad else f"every member of {', '.join(structs)} is described")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
