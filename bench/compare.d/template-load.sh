# Template file load: the whole load against pugixml parsing the same text, and the peak memory.
run TemplateLoad
python3 - "$out/TemplateLoad.json" <<'PY'
import json, sys
times = {}
peak = None
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    times[b["name"]] = (b["real_time"], b["time_unit"])
    peak = b.get("peak_MB", peak)
ours, pugi = times.get("TemplateFileLoadTimed/min_time:2.000"), times.get("PugixmlAloneTimed/min_time:1.000")
if ours and pugi:
    print(f"Template file load: {ours[0]:.1f} {ours[1]} against {pugi[0]:.2f} {pugi[1]} for pugixml alone; "
          f"peak resident memory {peak:.0f} MB")
PY
