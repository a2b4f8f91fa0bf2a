-- Wireshark dissector for the HAL protocol's capture files (tools/common/capture.h): every
-- command, reply, event and injection answer, with the names and fields of `zvt_trace --json`.
-- What it decodes by comes from zvt_protocol.lua beside it, written from the protocol
-- description at build time; this file holds the decoding only.
--   tshark -X lua_script:PATH/zvt.lua -r FILE, or this folder linked into Wireshark's plugins.
local here = debug.getinfo(1, "S").source:match("^@(.*[/\\])") or ""
local P = dofile(here .. "zvt_protocol.lua")

local zvte = Proto("zvte", "Zentrovia HAL protocol")
local fields, made = {}, {}

-- The field of an abbreviation and a type, made once (one key may hold values of two types).
local function field(abbr, ftype, name, shown)
    local key = abbr .. "/" .. ftype
    if not made[key] then
        made[key] = ProtoField.new(name, abbr, ftypes[ftype], nil, shown)
        fields[#fields + 1] = made[key]
    end
    return made[key]
end

local function number_field(abbr, width, signed, name, hex)
    local ftype = (signed and "INT" or "UINT") .. width * 8
    return field(abbr, ftype, name, hex and base.HEX or base.DEC)
end

local F = {
    client = number_field("zvte.client", 4, false, "Client"),
    channel = field("zvte.channel", "STRING", "Channel"),
    dir = field("zvte.dir", "STRING", "Direction"),
    type = field("zvte.type", "STRING", "Type"),
    command = field("zvte.command", "STRING", "Command"),
    number = number_field("zvte.number", 4, false, "Command number"),
    event = field("zvte.event", "STRING", "Event"),
    word = number_field("zvte.word", 4, false, "Event word"),
    response = number_field("zvte." .. P.response.field, 4, false, "Response code", true),
    response_name = field("zvte." .. P.response.field .. "_name", "STRING", "Response"),
    data_byte = number_field("zvte.data_byte", 1, false, "Data byte"),
    by = field("zvte.by", "STRING", "Closed first by"),
    pending = number_field("zvte.pending", 4, false, "Bytes waiting for the rest of their frame"),
    undecoded = number_field("zvte.undecoded", 4, false, "Bytes not decoded"),
}
local lost = ProtoExpert.new("zvte.lost", "A frame that cannot be followed",
                             expert.group.PROTOCOL, expert.severity.WARN)
zvte.experts = {lost}

local widths = {byte = 1, word = 4, count = 4, long = 8}
local function width(item)
    return widths[item.kind] or (item.record and P.records[item.record].size)
end

-- The fields of an item, by its key: zvte.field.KEY, and KEY.length and KEY.text for a block,
-- KEY.count for a list of words (which zvt_trace --json shows as {"count":N,"values":[...]},
-- beside the count's own item); a record has no field of its own, only those of its fields.
local function item_fields(item, after)
    local abbr = "zvte.field." .. item.field
    if item.kind == "count" then
        after.count_f = number_field("zvte.field." .. after.field .. ".count", 4, false, item.name)
    end
    if item.kind == "record" then
        return
    elseif width(item) or item.kind == "counted" then
        item.f = number_field(abbr, width(item) or 4, item.show == "signed", item.name,
                              item.show == "hex")
    else
        item.f = field(abbr, "BYTES", item.name)
        item.length_f = number_field(abbr .. ".length", 4, false, item.name .. " length")
        if item.kind == "text" then item.text_f = field(abbr .. ".text", "STRING", item.name) end
    end
end

for _, record in pairs(P.records) do
    for _, f in ipairs(record.fields) do
        local signed = f.kind == "flag" or f.kind == "inverted" or f.kind == "integer"
        local text = ({text = "STRING", bytes = "BYTES"})[f.kind]
        f.f = text and field("zvte.field." .. f.name, text, f.name)
              or number_field("zvte.field." .. f.name, f.width, signed, f.name)
    end
end
local function all_item_fields(items)
    for i, item in ipairs(items) do item_fields(item, items[i + 1]) end
end
for _, command in pairs(P.commands) do
    all_item_fields(command.payload)
    all_item_fields(command.reply)
end
-- An event's items travel from the daemon, but for an answer, which goes back.
for _, event in pairs(P.events) do
    all_item_fields(event.payload)
    event.down, event.answer = {}, {}
    for _, item in ipairs(event.payload) do
        table.insert(item.kind == "answer" and event.answer or event.down, item)
    end
end
zvte.fields = fields

local function u32(s, at)
    local a, b, c, d = s:byte(at, at + 3)
    return a + b * 256 + c * 65536 + d * 16777216
end

-- ---- The first pass: the frames in the streams, packet by packet ----

local session, packets
function zvte.init() session, packets = nil, {} end
local function new_session(client)
    return {client = client, waiting = {command = {}, event = {}}, streams = {}}
end

-- The shape of the frame that starts buf on the stream key ("command>" library to daemon,
-- "command<" back, "event<", "event>"), or nil while too few bytes came. A reply takes the
-- oldest command that waits for one; an answer, the oldest request that waits for one.
local function begin(key, buf)
    local waiting = session.waiting
    if key == "command>" or key == "event<" then
        if #buf < 4 then return nil end
        local word = u32(buf, 1)
        if key == "command>" then
            local c = P.commands[word]
            table.insert(waiting.command, {word = word, command = c})
            return {type = "command", word = word, command = c, skip = 4,
                    items = c and c.payload, problem = not c and "unknown command word " .. word}
        end
        local e = P.events[word]
        if e and #e.answer > 0 then table.insert(waiting.event, e) end
        return {type = "event", word = word, event = e, skip = 4, items = e and e.down,
                problem = not e and "unknown event word " .. word}
    end
    local first = table.remove(key == "command<" and waiting.command or waiting.event, 1)
    if key == "event>" then
        return {type = "answer", request = first, skip = 0, items = first and first.answer,
                problem = not first and "an answer with no request waiting for it"}
    end
    local c = first and first.command
    return {type = "reply", word = first and first.word, command = c, skip = 0,
            items = c and c.reply, response = true,
            problem = not first and "a reply with no command waiting for it"
                      or not c and "a reply to unknown command word " .. first.word}
end

-- The bytes of the whole frame at the start of buf, or nil while some are still to come.
local function frame_size(shape, buf)
    local at, count = shape.skip, 0
    for _, item in ipairs(shape.items) do
        local w = width(item)
        if item.kind == "counted" then
            w = 4 * count
        elseif not w then
            if #buf < at + 4 then return nil end
            w = 4 + u32(buf, at + 1)
        end
        if item.kind == "count" and #buf >= at + 4 then count = u32(buf, at + 1) end
        at = at + w
        if #buf < at then return nil end
    end
    at = at + (shape.response and 4 or 0)
    return #buf >= at and at or nil
end

-- Takes a packet's bytes into their stream: the frames they complete, the bytes that wait for
-- the rest of a frame, and, past a frame it cannot follow, the bytes it does not decode.
local function follow(key, bytes)
    local s = session.streams[key] or {buf = ""}
    session.streams[key] = s
    local found = {frames = {}, data = "", pending = 0, undecoded = 0, problem = s.lost}
    if s.lost then
        found.undecoded = #bytes
        return found
    end
    s.buf = s.buf .. bytes
    while #s.buf > 0 do
        s.shape = s.shape or begin(key, s.buf)
        local shape = s.shape
        local size = shape and (shape.problem and shape.skip or frame_size(shape, s.buf))
        if not size then break end
        found.frames[#found.frames + 1] = {shape = shape, at = #found.data, size = size}
        found.data = found.data .. s.buf:sub(1, size)
        s.buf, s.shape = s.buf:sub(size + 1), nil
        if shape.problem then
            s.lost, found.problem, found.undecoded, s.buf = shape.problem, shape.problem, #s.buf, ""
        end
    end
    found.pending = #s.buf
    return found
end

local function note(bytes)
    local n = {kind = P.notes[bytes:byte(1) or 0], value = bytes:byte(6), by = bytes:byte(7)}
    if n.kind == "connect" and #bytes >= 5 then session = new_session(u32(bytes, 2)) end
    local name = n.kind == "close" and P.interfaces[(n.value or 9) + 1]
    if name then
        for _, key in ipairs({name .. ">", name .. "<"}) do
            local s = session.streams[key]
            if s and #s.buf > 0 then n.cut, s.buf, s.shape = (n.cut or 0) + #s.buf, "", nil end
        end
    end
    return {note = n, client = session.client}
end

-- ---- The tree, from what the first pass found ----

local function add(tree, f, range, value)
    if range then return tree:add(f, range, value) end
    return tree:add(f, value):set_generated()
end

-- A record's fields, flat among the frame's items as zvt_trace --json lists them; padding (a
-- field the tables mark not shown) is left out, as there.
local function show_record(tree, r, record)
    for i, f in ipairs(record.fields) do
        local fr = r(f.offset, f.width)
        if not f.shown then
            -- padding: no field of its own
        elseif f.kind == "text" then
            tree:add(f.f, fr, fr:raw():match("^[^%z]*"))
        elseif f.kind == "bytes" then
            local size = record.fields[i + 1]
            tree:add(f.f, r(f.offset, math.min(f.width, r(size.offset, size.width):le_uint())))
        else
            tree:add_le(f.f, fr)
        end
    end
end

-- Shows the items from at on; returns where they end.
local function show_items(tree, r, at, items)
    local count = 0
    for i, item in ipairs(items) do
        local w = width(item)
        if item.kind == "count" then
            count = r(at, 4):le_uint()
            tree:add_le(item.f, r(at, 4))
            tree:add_le(items[i + 1].count_f, r(at, 4))
        elseif item.kind == "counted" then
            for k = 0, count - 1 do tree:add_le(item.f, r(at + 4 * k, 4)) end
            w = 4 * count
        elseif item.kind == "record" then
            show_record(tree, r(at, w), P.records[item.record])
        elseif w then
            tree:add_le(item.f, r(at, w))
        else
            local body = r(at + 4, r(at, 4):le_uint())
            local block = tree:add(item.f, body)
            block:add_le(item.length_f, r(at, 4))
            block:set_text(item.name .. ": " .. body:len() .. " bytes")
            if item.text_f then block:add(item.text_f, body, body:raw():match("^[^%z]*")) end
            w = 4 + body:len()
        end
        at = at + w
    end
    return at
end

local function show_frame(root, r, frame)
    local shape = frame.shape
    local tree = root:add(F.type, r(frame.at, frame.size), shape.type)
    local word = shape.skip == 4 and r(frame.at, 4) or nil
    local named, name_f, number_f = shape.command, F.command, F.number
    if shape.type == "event" then named, name_f, number_f = shape.event, F.event, F.word end
    if named and shape.type ~= "answer" then add(tree, name_f, word, named.name) end
    if shape.word then add(tree, number_f, word, shape.word) end
    local label = (shape.type == "reply" and "reply to " or shape.type == "answer" and "answer to "
                   or "") .. (shape.request or named or {name = "?"}).name
                  .. (shape.word and " (" .. shape.word .. ")" or "")
    if shape.problem then
        tree:add_proto_expert_info(lost, shape.problem)
        label = shape.problem
    elseif shape.items then
        local at = show_items(tree, r, frame.at + shape.skip, shape.items)
        if shape.response then
            local code = r(at, 4):le_uint()
            local name = P.responses[code] or string.format("code 0x%08X", code)
            tree:add_le(F.response, r(at, 4))
            tree:add(F.response_name, r(at, 4), name)
            label = label .. ": " .. name
        end
    end
    tree:set_text(label)
    return label
end

local notes_text = {connect = "client %d connected", ["event-channel"] = "daemon passed its event "
    .. "channel, data byte %d", close = "%s channel closed by the %s first", stop = "stopped"}

local function show_note(root, tvb, n)
    if not n.kind or tvb:len() < 5 then
        root:add_proto_expert_info(lost, "no note of the capture format")
        return "no note"
    end
    local tree = root:add(F.type, tvb(0, 1), n.kind)
    tree:add_le(F.client, tvb(1, 4))
    local channel, by = P.interfaces[(n.value or 0) + 1], n.by == 0 and "client" or "daemon"
    if n.kind == "event-channel" then tree:add(F.data_byte, tvb(5, 1)) end
    if n.kind == "close" then
        tree:add(F.channel, tvb(5, 1), channel)
        tree:add(F.by, tvb(6, 1), by)
    end
    if n.cut then
        tree:add_proto_expert_info(lost, n.cut .. " bytes of a frame cut short by the close")
    end
    local value = n.kind == "connect" and tvb(1, 4):le_uint() or n.value
    local text = n.kind == "close" and notes_text.close:format(channel, by)
                 or notes_text[n.kind]:format(value)
    tree:set_text(text)
    return text
end

local interface_name = Field.new("frame.interface_name")

function zvte.dissector(tvb, pinfo, tree)
    local interface = tostring(interface_name() or "")
    if not pinfo.visited then
        session = session or new_session(0)
        local inbound = pinfo.p2p_dir == 1
        packets[pinfo.number] = interface == P.interfaces[3] and note(tvb:raw())
                                or follow(interface .. (inbound and "<" or ">"), tvb:raw())
        packets[pinfo.number].client = packets[pinfo.number].client or session.client
        packets[pinfo.number].dir = inbound and "daemon->client" or "client->daemon"
    end
    local found = packets[pinfo.number]
    if not found then return 0 end
    pinfo.cols.protocol = "ZVTE"
    local root = tree:add(zvte, tvb())
    add(root, F.client, nil, found.client)
    if found.note then
        pinfo.cols.info = show_note(root, tvb, found.note)
        return
    end
    add(root, F.channel, nil, interface)
    add(root, F.dir, nil, found.dir)
    local info = {}
    if #found.frames > 0 then
        local r = ByteArray.new(found.data, true):tvb("ZVTE frames")
        for _, frame in ipairs(found.frames) do info[#info + 1] = show_frame(root, r, frame) end
    end
    if found.pending > 0 then add(root, F.pending, nil, found.pending) end
    if found.undecoded > 0 then
        add(root, F.undecoded, nil, found.undecoded)
        root:add_proto_expert_info(lost, found.undecoded .. " bytes not decoded after "
                                         .. found.problem)
    end
    pinfo.cols.info = #info > 0 and table.concat(info, "; ")
                      or found.pending > 0 and found.pending .. " bytes of a frame" or "not decoded"
end

DissectorTable.get("wtap_encap"):add(wtap_encaps["USER" .. (P.link_type - 147)], zvte)
