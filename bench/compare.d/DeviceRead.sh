# A healthy 1 GiB loop device read cold in direct-I/O mode: Write Blocks to File against dd bs=1M
# iflag=direct and the scan for read errors against badblocks -b 4096; each row with its goal and
# the read requests of both sides.
table DeviceRead
