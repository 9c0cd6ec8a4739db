# Copy, erase and blocks to file on 2 GiB images against dd (copy and erase once more on a machine
# made busy), the backup of used blocks against partclone.fat -c -a0 and its restore against dd
# writing the same blocks, as the Disk menu runs them; each row with its goal.
table BlockOperations
