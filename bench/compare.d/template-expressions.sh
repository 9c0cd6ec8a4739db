# A template's match rule and summary expression against the same two in Lua 5.4 (sourced by
# bench/compare.sh): time per run of each, side by side.
run TemplateExpressions
if command -v lua5.4 > /dev/null; then
  lua5.4 "$here/lua/template_match_rule.lua" > "$out/lua-templates.txt"
  lua5.4 "$here/lua/template_summary.lua" >> "$out/lua-templates.txt"
  python3 - "$out/TemplateExpressions.json" "$out/lua-templates.txt" <<'PY'
import json, sys
ours = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type", "iteration") == "iteration":
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        ours[b["name"].split("/")[0]] = b["cpu_time"] * unit
lua = {}
for line in open(sys.argv[2]):
    name, seconds, result = line.split(None, 2)
    lua[name] = float(seconds)
for name, label in (("MatchRule", "a template match rule"), ("Summary", "a template summary expression")):
    if name in ours and name in lua and lua[name] > 0:
        print(f"Template expressions vs Lua 5.4, one run of {label}: {ours[name] * 1e9:.0f} ns vs "
              f"{lua[name] * 1e9:.0f} ns = {ours[name] / lua[name]:.2f}x the time of Lua")
    else:
        print(f"Template expressions vs Lua 5.4, {label}: missing results")
PY
else
  echo "Template expressions vs Lua 5.4: lua5.4 is not installed"
fi
