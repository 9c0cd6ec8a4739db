# Copy, erase, blocks to file and the backup of used blocks on 2 GiB images, against dd and
# partclone.fat -c (the program prints the backup's file size ratio itself).
run BlockOperations
ratio "$out/BlockOperations.json" Copy DdCopy "Copy of 2 GiB between image files/dd bs=1M conv=notrunc"
ratio "$out/BlockOperations.json" Erase DdErase "Erase of 2 GiB of an image file/dd if=/dev/zero conv=notrunc"
ratio "$out/BlockOperations.json" BlocksToFile DdToFile "2 GiB of blocks to a new file/dd bs=1M"
ratio "$out/BlockOperations.json" Backup PartcloneBackup "Backup of a 2 GiB FAT32 volume/partclone.fat -c"
