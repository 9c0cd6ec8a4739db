# Copy, erase and blocks to file on 2 GiB images against dd (copy and erase once more on a machine
# made busy), and the backup of used blocks against partclone.fat -c -a0, as the
# Disk menu runs them; each row with its goal.
table BlockOperations
