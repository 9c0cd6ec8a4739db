# A peer's 256 MiB image read over 127.0.0.1, the host in its own process sending each cached reply
# the way it measured fastest (spliced, from the image's mapping or copied), through its container on
# the main thread and through the block iterator on a fiber, against a plain TCP transfer of as
# many bytes in the same run; each row with its goal.
table RemoteRead
