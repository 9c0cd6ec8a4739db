-- The match rule of bench/TemplateExpressions.cpp in Lua 5.4: the same data reads as host
-- functions over the same 512-byte block, the same try/catch, run a million times.
local bytes = {}
for k = 0, 511 do bytes[#bytes + 1] = string.char((k * 37 + 11) % 256) end
local block = table.concat(bytes)
local function put(ofs, fmt, v) block = block:sub(1, ofs) .. string.pack(fmt, v) .. block:sub(ofs + #string.pack(fmt, v) + 1) end
put(446, "<I1", 0x80) put(450, "<I1", 0x0C) put(454, "<I4", 2048) put(458, "<I4", 1953523712) put(510, "<I2", 0xAA55)

local host = { p_resultBool = false, p_HadRuntimeError = false }
local function at(ofs, n)
  if ofs < 0 or ofs + n > #block then error("outside the block") end
end
function Data_uint8(ofs) at(ofs, 1) return string.unpack("<I1", block, ofs + 1) end
function Data_uint16le(ofs) at(ofs, 2) return string.unpack("<I2", block, ofs + 1) end
function Data_string(ofs, n) at(ofs, n) return block:sub(ofs + 1, ofs + n) end

local function rule()
  host.p_resultBool = Data_uint16le(510) == 0xAA55 and (Data_uint8(446) == 0 or Data_uint8(446) == 0x80)
    and Data_string(3, 8) ~= "NTFS    "
end

local runs = 1000000
local start = os.clock()
for _ = 1, runs do
  if not pcall(rule) then host.p_HadRuntimeError = true end
end
local seconds = os.clock() - start
print(string.format("MatchRule %.9f %s", seconds / runs, tostring(host.p_resultBool)))
