# A peer's 256 MiB image read over 127.0.0.1 in 1 MiB requests, the host in its own process, on the
# main thread and on a fiber, against the same reads locally; each row with its goal.
table RemoteRead
