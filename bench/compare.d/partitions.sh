# Partition maps and FAT volumes: the FAT walk timed beside fsck.fat -n on the same 2 GiB image
# (a tool launch that checks the whole volume: not the same work, no ratio).
run PartitionMaps
unlike "$out/PartitionMaps.json" WalkFat32Of2GiB FsckFatReadOnlyOf2GiB "FAT walk/fsck.fat -n"
