-- The summary expression of bench/TemplateExpressions.cpp in Lua 5.4, with IntStr and HexStr as
-- the host gives them, run a million times.
local bytes = {}
for k = 0, 511 do bytes[#bytes + 1] = string.char((k * 37 + 11) % 256) end
local block = table.concat(bytes)
local function put(ofs, fmt, v) block = block:sub(1, ofs) .. string.pack(fmt, v) .. block:sub(ofs + #string.pack(fmt, v) + 1) end
put(446, "<I1", 0x80) put(450, "<I1", 0x0C) put(454, "<I4", 2048) put(458, "<I4", 1953523712) put(510, "<I2", 0xAA55)

local host = { p_resultStr = "", p_HadRuntimeError = false }
local function at(ofs, n)
  if ofs < 0 or ofs + n > #block then error("outside the block") end
end
function Data_uint8(ofs) at(ofs, 1) return string.unpack("<I1", block, ofs + 1) end
function Data_uint32le(ofs) at(ofs, 4) return string.unpack("<I4", block, ofs + 1) end
function IntStr(v) return string.format("%d", v) end
function HexStr(v, digits)
  local text = string.format("%0" .. math.min(digits, 8) .. "X", v)
  if #text == 1 and v < 10 then return text end
  return "$" .. text
end

local function summary()
  host.p_resultStr = "start " .. IntStr(Data_uint32le(454)) .. ", " .. IntStr(Data_uint32le(458)) .. " blocks, type "
    .. HexStr(Data_uint8(450), 2)
end

local runs = 1000000
local start = os.clock()
for _ = 1, runs do
  if not pcall(summary) then host.p_HadRuntimeError = true end
end
local seconds = os.clock() - start
print(string.format("Summary %.9f %s", seconds / runs, host.p_resultStr:gsub(" ", "_")))
