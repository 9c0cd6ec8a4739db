# Scans of a 2 GiB image in the page cache as Disk > Scan... runs them, against dd and badblocks -B
# (both reading buffered; the scan for read errors copies nothing); each row with its goal.
table Scans
