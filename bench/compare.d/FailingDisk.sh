# Failing disks as loop devices (the tests' FUSE file with 17 unreadable sectors in 8 chunks, and
# with read errors in most chunks): the scan for read errors as the menu runs it against ddrescue -d
# and badblocks, Write Blocks to File against ddrescue -d (also of a partition, against ddrescue over
# its range); each row with its goal, every side finding exactly the unreadable sectors.
if [ -x "$build/bench/bench_FailingDisk" ]; then
  table FailingDisk
else
  echo "== table FailingDisk: not built (libfuse3-dev missing)"
  failed+=("FailingDisk")
fi
