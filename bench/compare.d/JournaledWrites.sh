# Journaled against unjournaled writes of 1 GiB to an image file.
run JournaledWrites
ratio "$out/JournaledWrites.json" JournaledWrites UnjournaledWrites "Journaled writes of 1 GiB/unjournaled"
