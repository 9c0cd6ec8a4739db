# A script scan of 2 GiB (one line per block) against the same scan without a script, taking turns.
table ScanScript
