# Scans of a 2 GiB image in the page cache, against dd and badblocks (read-only).
run Scans
ratio "$out/Scans.json" ReadErrorScan DdRead "Scan for read errors"
ratio "$out/Scans.json" ReadErrorScan Badblocks "Scan for read errors"
ratio "$out/Scans.json" EmptyRangeScan DdRead "Scan for empty ranges"
