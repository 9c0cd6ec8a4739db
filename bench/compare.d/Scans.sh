# Scans of a 2 GiB image in the page cache as Disk > Scan... runs them, against dd and badblocks -B
# (both reading buffered, as the scan does); each row with its goal.
table Scans
