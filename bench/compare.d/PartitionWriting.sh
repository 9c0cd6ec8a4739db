# Converting a 4-partition MBR to GPT through the journal and rewriting a 128-entry GPT (no row
# against sgdisk -g: it syncs and sleeps a second, which is not the same work).
run PartitionWriting
