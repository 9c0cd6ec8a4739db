# Partition maps and FAT volumes: the FAT walk against fsck.fat -n on the same 2 GiB image.
run PartitionMaps
ratio "$out/PartitionMaps.json" WalkFat32Of2GiB FsckFatReadOnlyOf2GiB "FAT walk/fsck.fat -n"
