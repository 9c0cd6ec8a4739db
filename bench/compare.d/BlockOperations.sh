# Copy, erase and blocks to file on 2 GiB images against dd, and the backup of used blocks against
# partclone.fat -c, as the Disk menu runs them; each row with its goal.
table BlockOperations
