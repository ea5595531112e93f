-- lanprobe.lua: Wireshark dissector for lanprobe discovery packets.
--
-- A packet is one UDP datagram: the 8-byte header 12 34 56 78 "DUVO", then
-- fields of one id byte, one length byte L and L value bytes up to the end of
-- the datagram. The dissector shows every field by its host record member and
-- kind, and then the host record as the library's packet reader would leave
-- it (same field walk, same refusals), under "Decoded host record".
--
-- Use:  wireshark -X lua_script:lanprobe.lua
--       tshark -X lua_script:lanprobe.lua -r capture.pcap -V
-- or copy the file into ~/.local/lib/wireshark/plugins/.
-- Ports: UDP 1234 (answers, announcements) and 9999 (host list queries).

local lanprobe = Proto("lanprobe", "lanprobe discovery packet")

local K_TEXT, K_INT, K_ARRAY, K_NONE = 0, 1, 2, 3
local K_UNKNOWN = 255

-- The field dictionary: id = {kind, member, width, byte order, require bit[, bitmap word]}.
-- Byte order 0: least significant byte first; 2: bytes kept as the sender stored them.
local DICT = {
  [0x01] = {K_INT, "ulPktType", 4, 0, 0x1},
  [0x10] = {K_INT, "ulField10", 4, 0, 0},
  [0x11] = {K_TEXT, "szField11", 36, 0, 0},
  [0x12] = {K_INT, "ulField12", 4, 2, 0},
  [0x13] = {K_INT, "ulField13", 4, 2, 0},
  [0x14] = {K_INT, "ulField14", 4, 2, 0},
  [0x15] = {K_INT, "ulField15", 4, 2, 0},
  [0x16] = {K_INT, "ulField16", 4, 2, 0},
  [0x17] = {K_TEXT, "szField17", 260, 0, 0},
  [0x18] = {K_INT, "ulField18", 4, 0, 0},
  [0x19] = {K_TEXT, "szField19", 36, 0, 0},
  [0x1a] = {K_TEXT, "szField1A", 1540, 0, 0},
  [0x1b] = {K_INT, "ulField1B", 4, 0, 0},
  [0x1e] = {K_INT, "ulField1E", 4, 2, 0},
  [0x1f] = {K_INT, "ulField1F", 4, 0, 0},
  [0x20] = {K_INT, "ulField10", 4, 0, 0x4},
  [0x21] = {K_TEXT, "szField11", 36, 0, 0x8},
  [0x22] = {K_INT, "ulField12", 4, 2, 0},
  [0x23] = {K_INT, "ulField13", 4, 2, 0},
  [0x24] = {K_INT, "ulField14", 4, 2, 0},
  [0x25] = {K_INT, "ulField15", 4, 2, 0},
  [0x26] = {K_INT, "ulField16", 4, 2, 0},
  [0x27] = {K_TEXT, "szField17", 260, 0, 0},
  [0x29] = {K_TEXT, "szField19", 36, 0, 0x10},
  [0x2a] = {K_TEXT, "szField1A", 1540, 0, 0},
  [0x2b] = {K_INT, "ulField1B", 4, 2, 0},
  [0x2c] = {K_TEXT, "szField2C", 1540, 0, 0},
  [0x2d] = {K_TEXT, "szField2D", 260, 0, 0},
  [0x2e] = {K_TEXT, "szField2E", 260, 0, 0},
  [0x2f] = {K_TEXT, "szField2F", 260, 0, 0},
  [0x30] = {K_INT, "ulField30", 4, 2, 0},
  [0x31] = {K_TEXT, "szField31", 20, 0, 0},
  [0x32] = {K_TEXT, "szField32", 132, 0, 0},
  [0x33] = {K_INT, "ulField33", 4, 0, 0},
  [0x34] = {K_TEXT, "szField34", 12, 0, 0},
  [0x35] = {K_TEXT, "szField35", 260, 0, 0},
  [0x36] = {K_TEXT, "szField36", 260, 0, 0},
  [0x37] = {K_TEXT, "szField37", 36, 0, 0},
  [0x38] = {K_INT, "ulField38", 4, 0, 0},
  [0x39] = {K_TEXT, "szField39", 36, 0, 0},
  [0x40] = {K_INT, "ulField40", 4, 0, 0},
  [0x41] = {K_INT, "ulField41", 4, 0, 0},
  [0x42] = {K_INT, "ulField42", 4, 0, 0},
  [0x43] = {K_TEXT, "szField43", 260, 0, 0},
  [0x44] = {K_TEXT, "szField44", 132, 0, 0},
  [0x45] = {K_TEXT, "szField45", 132, 0, 0},
  [0x46] = {K_INT, "ulField46", 4, 0, 0},
  [0x47] = {K_INT, "ulField47", 4, 0, 0},
  [0x48] = {K_INT, "ulField48", 4, 0, 0},
  [0x49] = {K_INT, "ulField49", 4, 0, 0},
  [0x4a] = {K_TEXT, "szField4A", 496, 0, 0},
  [0x4b] = {K_NONE, nil, 0, 0, 0},
  [0x4c] = {K_NONE, nil, 0, 0, 0},
  [0x4d] = {K_INT, "ulField4D", 4, 0, 0},
  [0x50] = {K_TEXT, "szField50", 20, 0, 0},
  [0x51] = {K_TEXT, "szField51", 20, 0, 0},
  [0x52] = {K_TEXT, "szField52", 260, 0, 0},
  [0x53] = {K_TEXT, "szField53", 260, 0, 0},
  [0x54] = {K_INT, "ulField54", 4, 0, 0},
  [0x55] = {K_INT, "ulField55", 4, 0, 0},
  [0x56] = {K_TEXT, "szField56", 128, 0, 0},
  [0x57] = {K_TEXT, "szField57", 128, 0, 0},
  [0x58] = {K_TEXT, "szField58", 128, 0, 0},
  [0x59] = {K_TEXT, "szField59", 128, 0, 0},
  [0x5a] = {K_TEXT, "szField5A", 128, 0, 0},
  [0x5b] = {K_TEXT, "szField5B", 128, 0, 0},
  [0x5c] = {K_TEXT, "szField5C", 4, 0, 0},
  [0x5d] = {K_TEXT, "szField5D", 4, 0, 0},
  [0x60] = {K_INT, "ulField60", 4, 0, 0},
  [0x70] = {K_TEXT, "szField70", 68, 0, 0},
  [0x71] = {K_INT, "ulField71", 4, 0, 0},
  [0x72] = {K_NONE, nil, 0, 0, 0},
  [0x73] = {K_TEXT, "szField73", 12, 0, 0},
  [0x74] = {K_INT, "ulField74", 4, 0, 0},
  [0x75] = {K_INT, "ulField75", 4, 0, 0},
  [0x76] = {K_INT, "ulField76", 4, 0, 0},
  [0x77] = {K_TEXT, "szField77", 8, 0, 0},
  [0x78] = {K_TEXT, "szField78", 48, 0, 0},
  [0x79] = {K_INT, "ulField79", 4, 0, 0},
  [0x7a] = {K_INT, "ulField7A", 4, 0, 0},
  [0x7b] = {K_INT, "ulField7B", 4, 0, 0},
  [0x7c] = {K_TEXT, "szMacAddr", 36, 0, 0},
  [0x7d] = {K_INT, "ulField7D", 4, 0, 0},
  [0x7e] = {K_TEXT, "szField7E", 8, 0, 0},
  [0x7f] = {K_TEXT, "szField7F", 48, 0, 0},
  [0x80] = {K_INT, "ulField80", 4, 0, 0},
  [0x90] = {K_INT, "ulField90", 4, 0, 0},
  [0xa0] = {K_INT, "ulFieldA0", 4, 0, 0},
  [0xa1] = {K_TEXT, "szFieldA1", 68, 0, 0},
  [0xa2] = {K_TEXT, "szFieldA2", 36, 0, 0},
  [0xa3] = {K_INT, "ulFieldA3", 4, 0, 0},
  [0xa4] = {K_INT, "ulFieldA4", 4, 0, 0x2},
  [0xa5] = {K_INT, "ullFieldA5", 8, 0, 0},
  [0xa6] = {K_INT, "ulFieldA6", 4, 0, 0},
  [0xa7] = {K_INT, "ulFieldA7", 4, 0, 0},
  [0xb0] = {K_INT, "rgullServSupp", 8, 0, 0, 0},
  [0xb1] = {K_INT, "rgullServSupp", 8, 0, 0, 1},
  [0xb8] = {K_INT, "rgullServRun", 8, 0, 0, 0},
  [0xb9] = {K_INT, "rgullServRun", 8, 0, 0, 1},
  [0xba] = {K_INT, "ulFieldBA", 4, 0, 0},
  [0xbb] = {K_INT, "ulArrayCount", 4, 0, 0},
  [0xbc] = {K_ARRAY, "rgszFieldBC", 64, 0, 0},
  [0xbd] = {K_ARRAY, "rgszFieldBD", 64, 0, 0},
  [0xbe] = {K_ARRAY, "rgszFieldBE", 64, 0, 0},
  [0xbf] = {K_ARRAY, "rgszFieldBF", 64, 0, 0},
  [0xc0] = {K_TEXT, "szFieldC0", 32, 0, 0},
}

-- Members of the host record in record order: {name, kind, size}.
local K_U32, K_U64, K_SERV = "u32", "u64", "serv"
local MEMBERS = {
  {"szField11", K_TEXT, 36},
  {"szField19", K_TEXT, 36},
  {"szMacAddr", K_TEXT, 36},
  {"szField1A", K_TEXT, 1540},
  {"szField50", K_TEXT, 20},
  {"szField51", K_TEXT, 20},
  {"szField52", K_TEXT, 260},
  {"szField53", K_TEXT, 260},
  {"szField56", K_TEXT, 128},
  {"szField57", K_TEXT, 128},
  {"szField58", K_TEXT, 128},
  {"szField59", K_TEXT, 128},
  {"szField5A", K_TEXT, 128},
  {"szField5B", K_TEXT, 128},
  {"szField5C", K_TEXT, 4},
  {"szField5D", K_TEXT, 4},
  {"szField70", K_TEXT, 68},
  {"szField73", K_TEXT, 12},
  {"szFieldA2", K_TEXT, 36},
  {"szFieldA1", K_TEXT, 68},
  {"szField17", K_TEXT, 260},
  {"szField2D", K_TEXT, 260},
  {"szField2E", K_TEXT, 260},
  {"szField2F", K_TEXT, 260},
  {"szField2C", K_TEXT, 1540},
  {"szField31", K_TEXT, 20},
  {"szField32", K_TEXT, 132},
  {"szField34", K_TEXT, 12},
  {"szField35", K_TEXT, 260},
  {"szField36", K_TEXT, 260},
  {"szField37", K_TEXT, 36},
  {"szField39", K_TEXT, 36},
  {"szField43", K_TEXT, 260},
  {"szField44", K_TEXT, 132},
  {"szField45", K_TEXT, 132},
  {"szField4A", K_TEXT, 496},
  {"szField77", K_TEXT, 8},
  {"szField7E", K_TEXT, 8},
  {"szField78", K_TEXT, 48},
  {"szField7F", K_TEXT, 48},
  {"ulField54", K_U32, 4},
  {"ulField55", K_U32, 4},
  {"ulField10", K_U32, 4},
  {"ulField12", K_U32, 4},
  {"ulField13", K_U32, 4},
  {"ulField14", K_U32, 4},
  {"ulField15", K_U32, 4},
  {"ulField16", K_U32, 4},
  {"ulField30", K_U32, 4},
  {"ulField18", K_U32, 4},
  {"ulField1B", K_U32, 4},
  {"ulField1F", K_U32, 4},
  {"ulField1E", K_U32, 4},
  {"ulField75", K_U32, 4},
  {"ulField76", K_U32, 4},
  {"ulFieldA7", K_U32, 4},
  {"ulField48", K_U32, 4},
  {"ulField49", K_U32, 4},
  {"ulField7D", K_U32, 4},
  {"ulField71", K_U32, 4},
  {"ulFieldA4", K_U32, 4},
  {"ulFieldA0", K_U32, 4},
  {"ulFieldA3", K_U32, 4},
  {"ulPktType", K_U32, 4},
  {"ulFieldA6", K_U32, 4},
  {"ulField33", K_U32, 4},
  {"ulField38", K_U32, 4},
  {"ulField40", K_U32, 4},
  {"ulField41", K_U32, 4},
  {"ulField42", K_U32, 4},
  {"ulField47", K_U32, 4},
  {"ulField46", K_U32, 4},
  {"ulField60", K_U32, 4},
  {"ulField74", K_U32, 4},
  {"ullFieldA5", K_U64, 8},
  {"ulField79", K_U32, 4},
  {"ulField7A", K_U32, 4},
  {"ulField80", K_U32, 4},
  {"ulField7B", K_U32, 4},
  {"rgullServSupp", K_SERV, 16},
  {"rgullServRun", K_SERV, 16},
  {"ulField4D", K_U32, 4},
  {"ulFieldBA", K_U32, 4},
  {"ulArrayCount", K_U32, 4},
  {"rgszFieldBC", K_ARRAY, 64},
  {"rgszFieldBD", K_ARRAY, 64},
  {"rgszFieldBE", K_ARRAY, 64},
  {"rgszFieldBF", K_ARRAY, 64},
  {"szFieldC0", K_TEXT, 32},
  {"ulField90", K_U32, 4},
}

local HEADER = "\018\052\086\120DUVO"
local HEADER_SIZE = 8
local CONT_ID = 0x72          -- continuation piece of the long text
local LONG_TEXT = "szField1A"
local LONG_TEXT_MAX = 1535    -- characters the long text holds on receipt
local MAX_FIELDS = 64
local ARRAY_ELEMS = 32
local ARRAY_ELEM_SIZE = 64
local COUNT_MEMBER = "ulArrayCount"
local BASIC_MASK, NETSET_MASK, NETSET_TYPE = 0x3, 0x1f, 3

local member_info = {}
for _, m in ipairs(MEMBERS) do member_info[m[1]] = m end

-- ---------------------------------------------------------------- fields
local kind_names = { [K_TEXT] = "text", [K_INT] = "integer", [K_ARRAY] = "array",
                     [K_NONE] = "none", [K_UNKNOWN] = "unknown" }
local order_names = { [0] = "least significant byte first", [2] = "kept as stored by the sender" }
local id_names = { [CONT_ID] = "long text continuation" }
for id, row in pairs(DICT) do
  if row[2] then
    id_names[id] = row[6] and string.format("%s word %d", row[2], row[6]) or row[2]
  end
end

local f = {
  magic = ProtoField.bytes("lanprobe.magic", "Magic"),
  signature = ProtoField.string("lanprobe.signature", "Signature"),
  field = ProtoField.uint8("lanprobe.field", "Field", base.HEX, id_names),
  id = ProtoField.uint8("lanprobe.field.id", "Id", base.HEX, id_names),
  len = ProtoField.uint8("lanprobe.field.length", "Length", base.DEC),
  kind = ProtoField.uint8("lanprobe.field.kind", "Kind", base.DEC, kind_names),
  order = ProtoField.uint8("lanprobe.field.order", "Byte order", base.DEC, order_names),
  value = ProtoField.bytes("lanprobe.field.value", "Value bytes"),
  stored = ProtoField.bool("lanprobe.field.stored", "Value stored"),
  element = ProtoField.uint8("lanprobe.element", "Array element", base.DEC),
  piece = ProtoField.string("lanprobe.piece", "Long text piece"),
  nfields = ProtoField.uint16("lanprobe.fields", "Fields", base.DEC),
  record = ProtoField.none("lanprobe.record", "Decoded host record"),
  accepted = ProtoField.bool("lanprobe.record.accepted", "Accepted by the packet reader"),
  refusal = ProtoField.string("lanprobe.record.refusal", "Refused because"),
  require = ProtoField.uint32("lanprobe.record.require", "Require bits", base.HEX),
  -- Settings: fields 0xf0-0xf2 (in no dictionary row) and the request's summary.
  settings = ProtoField.none("lanprobe.settings", "Settings"),
  s_target = ProtoField.string("lanprobe.settings.target", "Target MAC"),
  s_name = ProtoField.string("lanprobe.settings.name", "Name (szField11)"),
  s_address = ProtoField.string("lanprobe.settings.address", "Address (szField19)"),
  s_mode = ProtoField.uint32("lanprobe.settings.mode", "Address mode (ulField10)", base.DEC),
  s_member = ProtoField.string("lanprobe.settings.member", "Setting"),
  s_nonce = ProtoField.bytes("lanprobe.settings.nonce", "Nonce"),
  s_tag = ProtoField.bytes("lanprobe.settings.tag", "Tag (HMAC-SHA256 of the bytes before it)"),
  s_status = ProtoField.uint8("lanprobe.settings.status", "Reply status", base.DEC,
                              { [0] = "applied", [1] = "refused" }),
  s_reply_nonce = ProtoField.bytes("lanprobe.settings.reply_nonce", "Nonce of the request answered"),
  s_reason = ProtoField.string("lanprobe.settings.reason", "Reason"),
}
local NONCE_ID, TAG_ID, REPLY_ID = 0xf0, 0xf1, 0xf2
local SETTINGS_NAMES = { [NONCE_ID] = "settings nonce", [TAG_ID] = "settings tag",
                         [REPLY_ID] = "settings reply" }
-- One value field per member on the wire (lanprobe.<member>) and in the
-- decoded record (lanprobe.record.<member>).
local wire, rec_f = {}, {}
for _, m in ipairs(MEMBERS) do
  local name, kind = m[1], m[2]
  if kind == K_TEXT or kind == K_ARRAY then
    wire[name] = ProtoField.string("lanprobe." .. name, name)
    rec_f[name] = ProtoField.string("lanprobe.record." .. name, name)
  elseif kind == K_U32 then
    wire[name] = ProtoField.uint32("lanprobe." .. name, name, base.DEC_HEX)
    rec_f[name] = ProtoField.uint32("lanprobe.record." .. name, name, base.DEC)
  elseif kind == K_U64 then
    wire[name] = ProtoField.uint64("lanprobe." .. name, name, base.DEC_HEX)
    rec_f[name] = ProtoField.uint64("lanprobe.record." .. name, name, base.DEC)
  elseif kind == K_SERV then
    wire[name] = ProtoField.uint64("lanprobe." .. name, name .. " word", base.HEX)
    wire[name .. ".service"] = ProtoField.uint8("lanprobe." .. name .. ".service",
                                                name .. " service", base.DEC)
    rec_f[name] = ProtoField.uint8("lanprobe.record." .. name, name .. " service", base.DEC)
  end
end

local all = {}
for _, v in pairs(f) do all[#all + 1] = v end
for _, v in pairs(wire) do all[#all + 1] = v end
for _, v in pairs(rec_f) do all[#all + 1] = v end
lanprobe.fields = all

local e = {
  not_stored = ProtoExpert.new("lanprobe.not_stored", "Field value not stored",
                               expert.group.PROTOCOL, expert.severity.WARN),
  unknown = ProtoExpert.new("lanprobe.unknown_id", "Field id not in the dictionary",
                            expert.group.UNDECODED, expert.severity.NOTE),
  refused = ProtoExpert.new("lanprobe.refused", "Packet refused by the packet reader",
                            expert.group.PROTOCOL, expert.severity.WARN),
  truncated = ProtoExpert.new("lanprobe.truncated", "Id byte without a length byte",
                              expert.group.PROTOCOL, expert.severity.NOTE),
}
lanprobe.experts = { e.not_stored, e.unknown, e.refused, e.truncated }

-- ---------------------------------------------------------------- decoding
-- The value's characters up to L or up to a NUL inside the value.
local function text_of(range)
  local s = range:raw()
  local nul = s:find("\0", 1, true)
  if nul then s = s:sub(1, nul - 1) end
  return s
end

local function hex_ids(list)
  local out = {}
  for _, id in ipairs(list) do out[#out + 1] = string.format("0x%02x", id) end
  return table.concat(out, " ")
end

local function dissect_fields(tvb, tree, rec)
  local total = tvb:len()
  local area = total - HEADER_SIZE
  local off = 0                  -- offset in the field area, as the reader counts
  local require = 0
  local cur_array, index = nil, 0
  local count = 0
  local seen = {}

  while off < area do
    local at = HEADER_SIZE + off
    if off == area - 1 then
      tree:add(f.id, tvb(at, 1)):add_proto_expert_info(e.truncated)
      break
    end
    local id = tvb(at, 1):uint()
    local L = tvb(at + 1, 1):uint()
    local left = area - off - 1  -- bytes from the length byte to the end
    local row = DICT[id]
    local fits = left > L        -- the value lies inside the packet
    local consumed               -- bytes after the id byte
    local item
    seen[id] = true

    if row and row[1] ~= K_NONE then
      local kind, member, width, order = row[1], row[2], row[3], row[4]
      if kind == K_ARRAY then
        if cur_array == id then index = index + 1 else cur_array, index = id, 0 end
      else
        cur_array, index = nil, 0
      end
      require = bit32.bor(require, row[5])
      local stored, why = false, nil
      if not fits then
        why = "runs past the end of the packet"
      elseif L == 0 then
        why = "empty: the member keeps its value"
      elseif kind == K_INT and L ~= width then
        why = string.format("length %d, the member is %d bytes wide", L, width)
      elseif kind == K_ARRAY and index >= ARRAY_ELEMS then
        why = string.format("element %d: the array holds %d", index, ARRAY_ELEMS)
      elseif kind ~= K_INT and L >= width then
        why = string.format("%d characters do not fit the %d-byte member", L, width)
      else
        stored = true
      end
      consumed = (fits and L == 0) and 1 or (stored and 1 + L or 0)
      item = tree:add(f.field, tvb(at, 1 + consumed), id)
      item:add(f.id, tvb(at, 1))
      if consumed > 0 then item:add(f.len, tvb(at + 1, 1)) end
      item:add(f.kind, tvb(at, 1), kind)
      local summary
      if stored then
        local vr = tvb(at + 2, L)
        if kind == K_TEXT then
          local s = text_of(vr)
          item:add(wire[member], vr, s)
          rec.text[member] = s
          summary = string.format('"%s"', s)
        elseif kind == K_ARRAY then
          local s = text_of(vr)
          item:add(f.element, tvb(at, 1), index)
          item:add(wire[member], vr, s)
          rec.array[member] = rec.array[member] or {}
          rec.array[member][index] = s
          summary = string.format('[%d] "%s"', index, s)
        else
          item:add(f.order, tvb(at, 1), order)
          local info = member_info[member]
          if info[2] == K_SERV then
            local word = row[6]
            item:add_le(wire[member], vr)
            local bytes = {}
            local ids = {}
            for j = 0, 7 do
              local b = vr(j, 1):uint()
              bytes[j] = b
              for k = 0, 7 do
                if math.floor(b / 2 ^ k) % 2 == 1 then
                  local sid = word * 64 + j * 8 + k
                  ids[#ids + 1] = sid
                  item:add(wire[member .. ".service"], vr(j, 1), sid)
                end
              end
            end
            rec.serv[member] = rec.serv[member] or {}
            rec.serv[member][word] = bytes
            summary = "services " .. (#ids > 0 and table.concat(ids, ",") or "none")
          elseif width == 8 then
            item:add_le(wire[member], vr)
            rec.u64[member] = vr:le_uint64()
            summary = tostring(rec.u64[member])
          else
            item:add_le(wire[member], vr)
            rec.u32[member] = vr:le_uint()
            summary = tostring(rec.u32[member])
          end
          if order == 2 then summary = summary .. " (byte order kept)" end
        end
      else
        item:add(f.stored, tvb(at, 1), false)
        if why ~= "empty: the member keeps its value" then
          item:add_proto_expert_info(e.not_stored, "Value not stored: " .. why)
        end
        summary = why
      end
      item:set_text(string.format("Field 0x%02x %s (%s): %s", id, id_names[id], kind_names[kind],
                                  summary))
    elseif id == CONT_ID then
      local have = rec.text[LONG_TEXT] or ""
      local cap = LONG_TEXT_MAX + 1 - #have
      local stored, why = false, nil
      if not fits then
        why = "runs past the end of the packet"
      elseif L == 0 then
        why = "empty"
      elseif L >= cap then
        why = string.format("the long text would pass %d characters", LONG_TEXT_MAX)
      else
        stored = true
      end
      consumed = (fits and L == 0) and 1 or (stored and 1 + L or 0)
      item = tree:add(f.field, tvb(at, 1 + consumed), id)
      item:add(f.id, tvb(at, 1))
      if consumed > 0 then item:add(f.len, tvb(at + 1, 1)) end
      item:add(f.kind, tvb(at, 1), K_TEXT)
      local summary = why
      if stored then
        local s = text_of(tvb(at + 2, L))
        item:add(f.piece, tvb(at + 2, L), s)
        rec.text[LONG_TEXT] = have .. s
        summary = string.format('"%s"', s)
      elseif why ~= "empty" then
        item:add_proto_expert_info(e.not_stored, "Piece not stored: " .. why)
      end
      item:set_text(string.format("Field 0x%02x long text continuation of %s: %s", id, LONG_TEXT,
                                  summary))
    else
      consumed = (2 + L <= area - off) and 1 + L or 1
      item = tree:add(f.field, tvb(at, 1 + consumed), id)
      item:add(f.id, tvb(at, 1))
      item:add(f.len, tvb(at + 1, 1))
      item:add(f.kind, tvb(at, 1), row and K_NONE or K_UNKNOWN)
      if consumed == 1 + L and L > 0 then item:add(f.value, tvb(at + 2, L)) end
      local sname = not row and consumed == 1 + L and SETTINGS_NAMES[id]
      if sname then
        -- Skipped by the reader like any id it does not hold, but named.
        local v = tvb(at + 2, L)
        rec.settings = rec.settings or {}
        if id == NONCE_ID and L == 16 then
          item:add(f.s_nonce, v)
          rec.settings.nonce = v
        elseif id == TAG_ID and L == 32 and at + 2 + L == tvb:len() then
          item:add(f.s_tag, v)
          rec.settings.tag = v
        elseif id == REPLY_ID and L >= 17 then
          item:add(f.s_status, v(0, 1))
          item:add(f.s_reply_nonce, v(1, 16))
          if L > 17 then item:add(f.s_reason, v(17, L - 17)) end
          rec.settings.reply = { status = v(0, 1):uint(),
                                 reason = L > 17 and text_of(v(17, L - 17)) or "" }
        end
        item:set_text(string.format("Field 0x%02x (%s, skipped by the reader)", id, sname))
      else
        item:add_proto_expert_info(e.unknown)
        item:set_text(string.format("Field 0x%02x (%s, skipped)", id,
                                    row and "no member" or "not in the dictionary"))
      end
    end

    off = off + 1 + consumed
    count = count + 1
    if count > MAX_FIELDS then
      return count, require, string.format("too many fields (a packet carries at most %d)",
                                           MAX_FIELDS)
    end
  end
  return count, require, nil
end

local function empty_services(bytes)
  if not bytes then return true end
  for _, b in pairs(bytes) do if b ~= 0 then return false end end
  return true
end

-- The decoded record: every member that is not empty, as the reader left it.
local function add_record(tvb, tree, rec, accepted, refusal, require)
  local rt = tree:add(f.record, tvb(0, tvb:len()))
  rt:add(f.accepted, tvb(0, 0), accepted)
  if refusal then rt:add(f.refusal, tvb(0, 0), refusal) end
  rt:add(f.require, tvb(0, 0), require)
  local nitems = 0
  local count = math.min(rec.u32[COUNT_MEMBER] or 0, ARRAY_ELEMS)
  for _, m in ipairs(MEMBERS) do
    local name, kind = m[1], m[2]
    if kind == K_TEXT then
      local s = rec.text[name]
      if s and #s > 0 then rt:add(rec_f[name], tvb(0, 0), s); nitems = nitems + 1 end
    elseif kind == K_U32 then
      local v = rec.u32[name]
      if v and v ~= 0 then rt:add(rec_f[name], tvb(0, 0), v); nitems = nitems + 1 end
    elseif kind == K_U64 then
      local v = rec.u64[name]
      if v and v ~= UInt64(0) then rt:add(rec_f[name], tvb(0, 0), v); nitems = nitems + 1 end
    elseif kind == K_SERV then
      local words = rec.serv[name] or {}
      for word = 0, 1 do
        local bytes = words[word]
        if not empty_services(bytes) then
          for j = 0, 7 do
            for k = 0, 7 do
              if math.floor(bytes[j] / 2 ^ k) % 2 == 1 then
                rt:add(rec_f[name], tvb(0, 0), word * 64 + j * 8 + k)
              end
            end
          end
          nitems = nitems + 1
        end
      end
    elseif kind == K_ARRAY then
      -- The counted elements up to the last one that holds a text.
      local elems = rec.array[name] or {}
      local n = count
      while n > 0 and (elems[n - 1] or "") == "" do n = n - 1 end
      if n > 0 then
        for i = 0, n - 1 do rt:add(rec_f[name], tvb(0, 0), elems[i] or "") end
        nitems = nitems + 1
      end
    end
  end
  rt:set_text(string.format("Decoded host record: %s, %d members",
                            accepted and "accepted" or ("refused: " .. refusal), nitems))
end

function lanprobe.dissector(tvb, pinfo, tree)
  local total = tvb:len()
  if total <= HEADER_SIZE or tvb(0, HEADER_SIZE):raw() ~= HEADER then return 0 end
  pinfo.cols.protocol = "LANPROBE"
  local root = tree:add(lanprobe, tvb(0, total))
  root:add(f.magic, tvb(0, 4))
  root:add(f.signature, tvb(4, 4))

  local rec = { text = {}, u32 = {}, u64 = {}, serv = {}, array = {} }
  local count, require, refusal = dissect_fields(tvb, root, rec)
  root:add(f.nfields, tvb(HEADER_SIZE, total - HEADER_SIZE), count)

  if not refusal then
    -- szFieldC0 falls back to szField73 when no text arrived for it.
    if (rec.text.szFieldC0 or "") == "" and (rec.text.szField73 or "") ~= "" then
      rec.text.szFieldC0 = rec.text.szField73
    end
    local ptype = rec.u32.ulPktType or 0
    if bit32.band(require, BASIC_MASK) ~= BASIC_MASK then
      refusal = "missing required fields (every packet carries 0x01 and 0xa4)"
    elseif ptype == NETSET_TYPE and bit32.band(require, NETSET_MASK) ~= NETSET_MASK then
      refusal = "missing required fields (a network-settings packet carries 0x01, 0xa4, " ..
                "0x20, 0x21 and 0x29)"
    end
  end
  add_record(tvb, root, rec, refusal == nil, refusal, require)
  if refusal then root:add_proto_expert_info(e.refused, "Refused: " .. refusal) end

  local info = string.format("type %d, %d fields", rec.u32.ulPktType or 0, count)
  local st = rec.settings or {}
  if (rec.u32.ulPktType or 0) == NETSET_TYPE then
    -- A settings request: 0x7c names the target host's interface.
    local t = root:add(f.settings, tvb(0, total))
    t:add(f.s_target, tvb(0, 0), rec.text.szMacAddr or "")
    t:add(f.s_name, tvb(0, 0), rec.text.szField11 or "")
    t:add(f.s_address, tvb(0, 0), rec.text.szField19 or "")
    t:add(f.s_mode, tvb(0, 0), rec.u32.ulField10 or 0)
    local skip = { ulPktType = true, ulFieldA4 = true, szMacAddr = true, szField11 = true,
                   szField19 = true, ulField10 = true }
    for _, m in ipairs(MEMBERS) do
      local name, kind = m[1], m[2]
      if not skip[name] then
        if kind == K_TEXT and (rec.text[name] or "") ~= "" then
          t:add(f.s_member, tvb(0, 0), name .. "=" .. rec.text[name])
        elseif kind == K_U32 and (rec.u32[name] or 0) ~= 0 then
          t:add(f.s_member, tvb(0, 0), name .. "=" .. tostring(rec.u32[name]))
        end
      end
    end
    t:set_text(string.format("Settings request for %s: name %s, address %s, %s",
                             rec.text.szMacAddr or "?", rec.text.szField11 or "",
                             rec.text.szField19 or "", st.tag and "tagged" or "no tag"))
    info = string.format("settings request for %s (name %s, address %s%s), %d fields",
                         rec.text.szMacAddr or "?", rec.text.szField11 or "",
                         rec.text.szField19 or "", st.tag and "" or ", no tag", count)
  elseif st.reply then
    info = info .. (st.reply.status == 0 and ", settings applied" or
                    (", settings refused: " .. st.reply.reason))
  end
  if rec.text.szMacAddr and (rec.u32.ulPktType or 0) ~= NETSET_TYPE then
    info = info .. ", from " .. rec.text.szMacAddr
  end
  if refusal then info = info .. " [refused: " .. refusal .. "]" end
  pinfo.cols.info = info
  root:append_text(", " .. info)
  return total
end

local udp_port = DissectorTable.get("udp.port")
udp_port:add(1234, lanprobe)
udp_port:add(9999, lanprobe)
