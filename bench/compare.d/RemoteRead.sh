# A peer's 256 MiB image read over 127.0.0.1, the host in its own process splicing each reply's bytes
# from the image into a pipe on a worker and from the pipe to the socket on its main thread, through its container on
# the main thread and through the block iterator on a fiber, against a plain TCP transfer of as
# many bytes in the same run (and of the image's own bytes, sent from its mapping); then the same
# reads across a link of 1 ms and of 10 ms round trip held to 1 Gbit/s (a relay of the benchmark's
# own on 127.0.0.1), and across links of the same round trips whose rate the relay does not hold
# (the image read four times over), against a plain transfer through the same relay; each row with its goal and
# its counts (processor time and wake-ups per MiB of both ends).
table RemoteRead
