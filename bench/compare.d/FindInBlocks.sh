# The container's search across blocks against grep -c -F -a on the same 2 GiB image file.
run FindInBlocks
ratio "$out/FindInBlocks.json" ContainerFindInBlocks GrepCountFixed "Finding 16 bytes in the last block of 2 GiB/grep -c -F -a"
