# The script engine against Lua 5.4 on the same two programs (sourced by bench/compare.sh).
run ScriptEngine
vs_lua "$out/ScriptEngine.json" "Script engine vs Lua 5.4" template_expression.lua integer_loop.lua -- \
  "TemplateExpression=one run of a template expression" "IntegerLoop=10,000,000 turns of an integer loop"
