# Journaled against unjournaled writes of 1 GiB to an image file, taking turns.
table JournaledWrites
