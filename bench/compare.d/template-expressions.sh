# A template's match rule and summary expression against the same two in Lua 5.4 (sourced by
# bench/compare.sh): time per run of each, side by side.
run TemplateExpressions
vs_lua "$out/TemplateExpressions.json" "Template expressions vs Lua 5.4" template_match_rule.lua template_summary.lua -- \
  "MatchRule=one run of a template match rule" "Summary=one run of a template summary expression"
