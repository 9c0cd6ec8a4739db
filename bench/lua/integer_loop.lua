-- The integer loop of bench/ScriptEngine.cpp in Lua 5.4.
local start = os.clock()
local s = 0
for i = 1, 10000000 do
  s = (s + i * 7) ~ (i >> 3)
end
local seconds = os.clock() - start
print(string.format("IntegerLoop %.9f %d", seconds, s))
