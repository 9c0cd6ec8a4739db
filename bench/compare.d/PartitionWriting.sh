# Converting a 4-partition MBR to GPT through the journal, against sgdisk -g on the same image.
run PartitionWriting
ratio "$out/PartitionWriting.json" ConvertFourPartitionMBR SgdiskConvertFourPartitionMBR "MBR to GPT conversion/sgdisk -g"
