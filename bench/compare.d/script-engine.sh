# The script engine against Lua 5.4 on the same two programs (sourced by bench/compare.sh).
run ScriptEngine
if command -v lua5.4 > /dev/null; then
  lua5.4 "$here/lua/template_expression.lua" > "$out/lua.txt"
  lua5.4 "$here/lua/integer_loop.lua" >> "$out/lua.txt"
  python3 - "$out/ScriptEngine.json" "$out/lua.txt" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration":
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        ours[b["name"].split("/")[0]] = b["cpu_time"] * unit
lua = {}
for line in open(sys.argv[2]):
    name, seconds, result = line.split()
    lua[name] = (float(seconds), result)
for name, label in (("TemplateExpression", "one run of a template expression"),
                    ("IntegerLoop", "10,000,000 turns of an integer loop")):
    if name in ours and name in lua and lua[name][0] > 0:
        print(f"Script engine vs Lua 5.4, {label}: {ours[name]:.3g} s vs {lua[name][0]:.3g} s "
              f"= {ours[name] / lua[name][0]:.2f}x the time of Lua")
    else:
        print(f"Script engine vs Lua 5.4, {label}: missing results")
PY
else
  echo "Script engine vs Lua 5.4: lua5.4 is not installed"
fi
