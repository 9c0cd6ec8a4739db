-- The template-style expression of bench/ScriptEngine.cpp in Lua 5.4: the same data reads as
-- host functions over a 512-byte block, the same try/catch, run a million times.
local bytes = {}
for k = 0, 511 do bytes[#bytes + 1] = string.char((k * 37 + 11) % 256) end
local block = table.concat(bytes)

local host = { p_resultInt = 0, p_HadRuntimeError = false }
local function at(ofs, n)
  if ofs < 0 or ofs + n > #block then error("outside the block") end
end
function Data_uint8(ofs) at(ofs, 1) return string.unpack("<I1", block, ofs + 1) end
function Data_uint16le(ofs) at(ofs, 2) return string.unpack("<I2", block, ofs + 1) end
function Data_uint32le(ofs) at(ofs, 4) return string.unpack("<I4", block, ofs + 1) end

local function expression()
  host.p_resultInt = Data_uint32le(8) + Data_uint16le(12) * 2 + (Data_uint8(3) & 0x1F)
end

local runs = 1000000
local start = os.clock()
for _ = 1, runs do
  if not pcall(expression) then host.p_HadRuntimeError = true end
end
local seconds = os.clock() - start
print(string.format("TemplateExpression %.9f %d", seconds / runs, host.p_resultInt))
