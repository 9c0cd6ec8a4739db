# The shipped templates file: load time, first blocks decoded, and the contexts of a GPT disk
# against sfdisk --json (the ratio line is printed by the benchmark itself).
run ShippedTemplates
