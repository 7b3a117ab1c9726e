-- SPDX-License-Identifier: Apache-2.0
-- Wireshark dissector for the KIV datagram protocol on UDP port 52293.
--
-- Every datagram starts with the 7-byte header; its type selects the payload:
-- the DiscoverService request (3), the unit announcement with the 654-byte
-- KivInfo record (2), the stream-driver record with its data (6), the
-- firmware-service record (9, shown unscrambled in a tab of its own) and
-- type 11 (header only). All fields are little-endian and packed.
--
-- Use: tshark -X lua_script:kiv.lua ..., or copy the file into Wireshark's
-- personal Lua plugins folder (Help > About > Folders).

local kiv = Proto("kiv", "KIV datagram protocol")

local KIV_PORT = 52293
local HDR = 7
local STRM_DATA = 36

local types = {
    [2] = "UnitInfo", [3] = "ServiceReq", [6] = "StrmDrv", [9] = "FwService", [11] = "Type11",
}
local service_cmds = { [42] = "DiscoverService" }
local strm_cmds = {
    [1] = "Status", [2] = "AccessData", [3] = "Data", [4] = "SummaryMap", [5] = "Cancel",
}
local access_kinds = { [3] = "Write", [6] = "SummaryMap" }
local unit_states = { [1] = "no request in hand", [2] = "working", [3] = "busy" }

local f = kiv.fields
-- header
f.signature = ProtoField.uint8("kiv.signature", "Signature")
f.length = ProtoField.uint16("kiv.length", "Length")
f.reserved1 = ProtoField.uint8("kiv.reserved1", "Reserved")
f.type = ProtoField.uint16("kiv.type", "Type", base.DEC, types)
f.reserved2 = ProtoField.uint8("kiv.reserved2", "Reserved")
f.payload = ProtoField.bytes("kiv.payload", "Payload")
-- service request
f.svc_cmd = ProtoField.uint16("kiv.svc.cmd", "Service command", base.DEC, service_cmds)
f.svc_reserved = ProtoField.bytes("kiv.svc.reserved", "Reserved")
-- KivInfo
f.info = ProtoField.none("kiv.info", "KivInfo")
f.info_kiv_str1 = ProtoField.stringz("kiv.info.kiv_str1", "szKivStr1")
f.info_kiv_str2 = ProtoField.stringz("kiv.info.kiv_str2", "szKivStr2")
f.info_source_str1 = ProtoField.stringz("kiv.info.source_str1", "szSourceStr1")
f.info_source_str2 = ProtoField.stringz("kiv.info.source_str2", "szSourceStr2")
f.info_m1 = ProtoField.uint16("kiv.info.m1", "wM1")
f.info_m2 = ProtoField.uint8("kiv.info.m2", "bM2")
f.info_version = ProtoField.uint16("kiv.info.version", "wKivVersion", base.HEX)
f.info_zek = ProtoField.uint32("kiv.info.zek", "dwZek", base.HEX)
f.info_terminal = ProtoField.uint32("kiv.info.terminal", "dwKivTerminal", base.HEX)
f.info_m3 = ProtoField.uint8("kiv.info.m3", "bM3")
f.info_unit_data = ProtoField.bytes("kiv.info.unit_data", "Unit data")
-- StrmDrvPkt
f.strm = ProtoField.none("kiv.strm", "StrmDrvPkt")
f.strm_cmd = ProtoField.uint8("kiv.strm.cmd", "bCmd", base.DEC, strm_cmds)
f.strm_access = ProtoField.uint8("kiv.strm.access", "bAccess") -- every kind but 3 and 6 reads
f.strm_status = ProtoField.uint8("kiv.strm.status", "Unit status", base.DEC, unit_states)
f.strm_flags = ProtoField.uint16("kiv.strm.flags", "wFlags", base.HEX)
-- The library sets 0x0080 in every datagram of an operation after the first:
-- next write chunks and re-requests as well as real repeats.
f.strm_later = ProtoField.bool("kiv.strm.flags.later", "Later datagram of the operation", 16, nil, 0x0080)
f.strm_sent_as = ProtoField.string("kiv.strm.sent_as", "Sent as")
f.strm_repeat = ProtoField.bool("kiv.strm.repeat", "Repeat of the request before it (same LBA)")
f.strm_lba = ProtoField.int64("kiv.strm.lba", "qLba")
f.strm_count = ProtoField.int64("kiv.strm.count", "qCount")
f.strm_param = ProtoField.uint16("kiv.strm.param", "wParam", base.HEX)
f.strm_bparam = ProtoField.uint8("kiv.strm.bparam", "bParam", base.HEX)
f.strm_unit_status1 = ProtoField.uint8("kiv.strm.unit_status1", "abUnitStatus[0]", base.HEX)
f.strm_unit_status2 = ProtoField.uint8("kiv.strm.unit_status2", "abUnitStatus[1]", base.HEX)
f.strm_unit_size = ProtoField.uint16("kiv.strm.unit_size", "wUnitSize")
f.strm_result = ProtoField.uint16("kiv.strm.result", "wResult")
f.data = ProtoField.bytes("kiv.data", "Data")
f.data_len = ProtoField.uint32("kiv.data.len", "Data length")
-- summary map
f.map = ProtoField.none("kiv.map", "Summary map")
f.map_entries = ProtoField.uint32("kiv.map.entries", "Entries before the terminator")
f.map_entry = ProtoField.none("kiv.map.entry", "MapSumEl")
f.map_value = ProtoField.int64("kiv.map.value", "qValue")
f.map_type = ProtoField.uint8("kiv.map.type", "bType", base.HEX)
f.map_end = ProtoField.bool("kiv.map.terminator", "Terminator")
-- FwServicePkt
f.fw = ProtoField.none("kiv.fw", "FwServicePkt (unscrambled)")
f.fw_key = ProtoField.uint32("kiv.fw.key", "Key", base.HEX)
f.fw_cmd = ProtoField.int8("kiv.fw.cmd", "Cmd")
f.fw_param1 = ProtoField.uint64("kiv.fw.param1", "Param1", base.HEX)
f.fw_param2 = ProtoField.uint64("kiv.fw.param2", "Param2", base.HEX)
f.fw_result1 = ProtoField.uint64("kiv.fw.result1", "Result1", base.HEX)
f.fw_data = ProtoField.bytes("kiv.fw.data", "data")

local e_signature = ProtoExpert.new("kiv.signature.bad", "Signature is not 2: receivers discard this datagram",
    expert.group.MALFORMED, expert.severity.WARN)
local e_length = ProtoExpert.new("kiv.length.mismatch", "wLength differs from the datagram's length",
    expert.group.MALFORMED, expert.severity.WARN)
local e_short = ProtoExpert.new("kiv.short", "Datagram ends inside its record: receivers read the rest as zeros",
    expert.group.MALFORMED, expert.severity.NOTE)
kiv.experts = { e_signature, e_length, e_short }

local bxor = (bit and bit.bxor) or bit32.bxor
local band = (bit and bit.band) or bit32.band

-- Adds a little-endian field when the datagram holds all of it; false if not.
local function add(tree, field, tvb, off, len)
    if off + len > tvb:len() then
        return false
    end
    tree:add_le(field, tvb(off, len))
    return true
end

-- Adds as much of a text field as the datagram holds.
local function add_text(tree, field, tvb, off, size)
    if off >= tvb:len() then
        return
    end
    tree:add(field, tvb(off, math.min(size, tvb:len() - off)))
end

local function u(tvb, off, len)
    if off + len > tvb:len() then
        return 0
    end
    return tvb(off, len):le_uint()
end

local function i64(tvb, off)
    if off + 8 > tvb:len() then
        return Int64(0)
    end
    return tvb(off, 8):le_int64()
end

local function stringz(tvb, off, size)
    if off >= tvb:len() then
        return ""
    end
    return tvb(off, math.min(size, tvb:len() - off)):stringz()
end

local function dissect_header(tvb, tree)
    local sig = u(tvb, 0, 1)
    local item = tree:add_le(f.signature, tvb(0, 1))
    if sig ~= 2 then
        item:add_proto_expert_info(e_signature)
    end
    if tvb:len() >= 3 then
        local len_item = tree:add_le(f.length, tvb(1, 2))
        if u(tvb, 1, 2) ~= tvb:len() then
            len_item:add_proto_expert_info(e_length)
        end
    end
    add(tree, f.reserved1, tvb, 3, 1)
    add(tree, f.type, tvb, 4, 2)
    add(tree, f.reserved2, tvb, 6, 1)
end

local function dissect_service(tvb, tree)
    if not add(tree, f.svc_cmd, tvb, HDR, 2) then
        return "ServiceReq"
    end
    if tvb:len() > HDR + 2 then
        tree:add(f.svc_reserved, tvb(HDR + 2))
    end
    return service_cmds[u(tvb, HDR, 2)] or ("ServiceReq " .. u(tvb, HDR, 2))
end

local function dissect_unit_info(tvb, tree)
    local sub = tree:add(f.info, tvb(math.min(HDR, tvb:len())))
    local o = HDR
    add_text(sub, f.info_kiv_str1, tvb, o, 17)
    add_text(sub, f.info_kiv_str2, tvb, o + 17, 33)
    add_text(sub, f.info_source_str1, tvb, o + 50, 41)
    add_text(sub, f.info_source_str2, tvb, o + 91, 541)
    add(sub, f.info_m1, tvb, o + 632, 2)
    add(sub, f.info_m2, tvb, o + 634, 1)
    add(sub, f.info_version, tvb, o + 635, 2)
    add(sub, f.info_zek, tvb, o + 637, 4)
    add(sub, f.info_terminal, tvb, o + 641, 4)
    add(sub, f.info_m3, tvb, o + 645, 1)
    if not add(sub, f.info_unit_data, tvb, o + 646, 8) then
        sub:add_proto_expert_info(e_short)
    end
    return string.format("UnitInfo %s %s ZEK:%X", stringz(tvb, o, 17), stringz(tvb, o + 17, 33),
        u(tvb, o + 637, 4))
end

local function dissect_map(tvb, tree)
    local sub = tree:add(f.map, tvb(math.min(STRM_DATA, tvb:len())))
    local n, off = 0, STRM_DATA
    -- Receivers read up to their 1600-byte buffer, which holds 173 entries.
    while off + 9 <= tvb:len() and n < 173 do
        local value = tvb(off, 8):le_int64()
        local entry = sub:add(f.map_entry, tvb(off, 9))
        entry:add_le(f.map_value, tvb(off, 8))
        entry:add_le(f.map_type, tvb(off + 8, 1))
        if value == Int64(0) then
            entry:add(f.map_end, true):set_generated()
            entry:append_text(" (terminator)")
            break
        end
        entry:append_text(string.format(": %02X/%s", tvb(off + 8, 1):uint(), tostring(value)))
        n = n + 1
        off = off + 9
    end
    sub:add(f.map_entries, n):set_generated()
    return n
end

local function dissect_data(tvb, tree, announced)
    local avail = math.max(tvb:len() - STRM_DATA, 0)
    local len = math.min(announced, avail)
    tree:add(f.data_len, len):set_generated()
    if len > 0 then
        tree:add(f.data, tvb(STRM_DATA, len))
    end
end

-- Adds the 29-byte record's fields; returns the decoded values used by the
-- summary line.
local function dissect_strm_record(tvb, sub, from_unit)
    local r = { cmd = u(tvb, 7, 1), access = u(tvb, 8, 1), lba = i64(tvb, 11), count = i64(tvb, 19),
        unit_size = u(tvb, 32, 2), result = u(tvb, 34, 2), flags = u(tvb, 9, 2) }
    add(sub, f.strm_cmd, tvb, 7, 1)
    if from_unit and r.cmd == 1 then
        add(sub, f.strm_status, tvb, 8, 1)
    elseif tvb:len() > 8 then
        local item = sub:add_le(f.strm_access, tvb(8, 1))
        if not from_unit and r.cmd == 2 then
            item:append_text(" (" .. (access_kinds[r.access] or "Read") .. ")")
        end
    end
    if add(sub, f.strm_flags, tvb, 9, 2) then
        sub:add_le(f.strm_later, tvb(9, 2))
    end
    add(sub, f.strm_lba, tvb, 11, 8)
    add(sub, f.strm_count, tvb, 19, 8)
    add(sub, f.strm_param, tvb, 27, 2)
    add(sub, f.strm_bparam, tvb, 29, 1)
    add(sub, f.strm_unit_status1, tvb, 30, 1)
    add(sub, f.strm_unit_status2, tvb, 31, 1)
    add(sub, f.strm_unit_size, tvb, 32, 2)
    if not add(sub, f.strm_result, tvb, 34, 2) then
        sub:add_proto_expert_info(e_short)
    end
    return r
end

-- What each access request was, by frame number, from the request before it
-- between the same host and unit. Worked out on the first pass, which takes
-- the frames in order, and kept for the passes after it.
local last_request, sent_as = {}, {}

function kiv.init()
    last_request, sent_as = {}, {}
end

local function classify_request(pinfo, r)
    local n = pinfo.number
    if sent_as[n] == nil then
        local key = string.format("%s:%d>%s", tostring(pinfo.src), pinfo.src_port, tostring(pinfo.dst))
        local prev = last_request[key]
        local label
        if band(r.flags, 0x80) == 0 then
            label = "first"
        elseif prev == nil then
            label = "continued" -- the operation began before the capture
        elseif prev.lba == r.lba then
            label = "repeat"
        elseif r.access == 3 then
            label = r.lba == prev.lba + prev.count and "next chunk" or "continued"
        else
            label = "re-request" -- the rest of a read, from its first missing unit
        end
        last_request[key] = { lba = r.lba, count = r.count }
        sent_as[n] = label
    end
    return sent_as[n]
end

local function strm_summary(r, from_unit, map_entries)
    local name = strm_cmds[r.cmd] or ("bCmd " .. r.cmd)
    if r.cmd == 1 then
        return from_unit and string.format("Status %d", r.access) or "Status request"
    elseif r.cmd == 2 and not from_unit then
        local kind = access_kinds[r.access] or "Read"
        local rep = r.sent_as ~= "first" and " (" .. r.sent_as .. ")" or ""
        return string.format("AccessData %s LBA=%s count=%s unit=%d%s", kind, tostring(r.lba),
            tostring(r.count), r.unit_size, rep)
    elseif r.cmd == 3 then
        return string.format("Data LBA=%s count=%s unit=%d", tostring(r.lba), tostring(r.count), r.unit_size)
    elseif r.cmd == 4 then
        return string.format("SummaryMap %d entries result=%d", map_entries, r.result)
    elseif from_unit then
        return string.format("%s result=%d", name, r.result)
    end
    return name .. " request"
end

local function dissect_strm(tvb, pinfo, tree, from_unit)
    local sub = tree:add(f.strm, tvb(math.min(HDR, tvb:len())))
    local r = dissect_strm_record(tvb, sub, from_unit)
    if r.cmd == 2 and not from_unit then
        r.sent_as = classify_request(pinfo, r)
        sub:add(f.strm_sent_as, r.sent_as):set_generated()
        sub:add(f.strm_repeat, r.sent_as == "repeat"):set_generated()
    end
    local map_entries = 0
    if r.cmd == 3 then
        local announced = r.count * Int64(r.unit_size)
        -- A data datagram carries at most 1564 bytes; clamp before converting.
        if announced > Int64(1564) or announced < Int64(0) then
            announced = Int64(1564)
        end
        dissect_data(tvb, tree, announced:tonumber())
    elseif r.cmd == 2 and not from_unit and tvb:len() > STRM_DATA then
        dissect_data(tvb, tree, tvb:len() - STRM_DATA)
    elseif r.cmd == 4 then
        map_entries = dissect_map(tvb, tree)
    end
    return strm_summary(r, from_unit, map_entries)
end

-- The 70 little-endian words from record offset 5 on travel XORed with Key;
-- XORing each byte with the matching byte of Key restores them.
local function unscramble_fw(tvb)
    local rec = HDR
    local have = math.max(math.min(tvb:len() - rec, 285), 0)
    local plain = ByteArray.new()
    plain:set_size(285)
    for i = 0, have - 1 do
        plain:set_index(i, tvb(rec + i, 1):uint())
    end
    local key = { plain:get_index(0), plain:get_index(1), plain:get_index(2), plain:get_index(3) }
    for i = 5, 284 do
        plain:set_index(i, bxor(plain:get_index(i), key[(i - 5) % 4 + 1]))
    end
    return plain, have
end

local function dissect_fw(tvb, pinfo, tree)
    local plain, have = unscramble_fw(tvb)
    local ptvb = plain:tvb("Unscrambled FwServicePkt")
    local sub = tree:add(f.fw, ptvb())
    if have < 285 then
        sub:add_proto_expert_info(e_short)
    end
    sub:add_le(f.fw_key, ptvb(0, 4))
    sub:add_le(f.fw_cmd, ptvb(4, 1))
    sub:add_le(f.fw_param1, ptvb(5, 8))
    sub:add_le(f.fw_param2, ptvb(13, 8))
    sub:add_le(f.fw_result1, ptvb(21, 8))
    sub:add(f.fw_data, ptvb(29, 256))
    return string.format("FwService Key=%08X Cmd=%d", ptvb(0, 4):le_uint(), ptvb(4, 1):le_int())
end

function kiv.dissector(tvb, pinfo, tree)
    if tvb:len() < 1 then
        return 0
    end
    pinfo.cols.protocol = "KIV"
    local root = tree:add(kiv, tvb())
    dissect_header(tvb, root)
    local from_unit = pinfo.src_port == KIV_PORT
    local t = u(tvb, 4, 1) -- receivers dispatch on the low byte alone
    local summary
    if t == 3 then
        summary = dissect_service(tvb, root)
    elseif t == 2 then
        summary = dissect_unit_info(tvb, root)
    elseif t == 6 then
        summary = dissect_strm(tvb, pinfo, root, from_unit)
    elseif t == 9 then
        summary = dissect_fw(tvb, pinfo, root)
    else
        if tvb:len() > HDR then
            root:add(f.payload, tvb(HDR))
        end
        summary = types[t] or ("Type " .. t)
    end
    pinfo.cols.info = summary
    root:append_text(": " .. summary)
    return tvb:len()
end

DissectorTable.get("udp.port"):add(KIV_PORT, kiv)
