# Template decoding: the median time to decode one 4096-byte block through its structure.
run TemplateDecode
python3 - "$out/TemplateDecode.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(f"Template decode {b['run_name']}: {b['real_time']:.1f} {b['time_unit']} per 4096-byte block (median)")
PY
