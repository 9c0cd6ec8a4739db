# A peer's 256 MiB image read over 127.0.0.1 in 1 MiB requests, against the same reads locally.
run RemoteRead
ratio "$out/RemoteRead.json" RemoteRead LocalRead "Remote read of 256 MiB in 1 MiB requests/local"
