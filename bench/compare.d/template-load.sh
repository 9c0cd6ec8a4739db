# Loading the shipped templates file: its time and the memory it adds, each against its goal.
table TemplateLoad
