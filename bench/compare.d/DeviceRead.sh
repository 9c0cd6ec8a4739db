# A healthy 1 GiB loop device read cold in direct-I/O mode: Write Blocks to File against dd bs=1M
# iflag=direct and the scan for read errors against badblocks -b 4096, the copy once more on a
# machine made busy (judged on the median of its pairs); then the same two in the mode losetup gives
# by default (the device reads its file through the cache); each row with its goal and the read
# requests of both sides.
table DeviceRead
