# SPDX-License-Identifier: Apache-2.0
"""The dissector keeps its own table of the access kinds, since Lua cannot
include C: it must name exactly the kinds KivAPI.h defines. Needs no tshark."""
import pathlib
import re

REPO = pathlib.Path(__file__).resolve().parents[2]
LUA = (REPO / "tools" / "wireshark" / "kiv.lua").read_text()
HEADER = next(REPO.glob("KivAPI/*/KivAPI.h")).read_text()


def test_the_access_kinds_are_the_headers():
    block = re.search(r"enum \{([^}]*StrmPktAccess_[^}]*)\}", HEADER).group(1)
    header = {int(v): n for n, v in re.findall(r"StrmPktAccess_(\w+) = (\d+)", block)}
    table = re.search(r"local access_kinds = \{([^}]*)\}", LUA).group(1)
    lua = {int(v): n for v, n in re.findall(r'\[(\d+)\] = "(\w+)"', table)}
    assert header and lua == header
