# A script scan of 2 GiB (one line per block) against the same scan without a script.
run ScanScript
ratio "$out/ScanScript.json" ScanWithScript ScanWithoutScript "Scan of 2 GiB with a one-line script per block/without"
