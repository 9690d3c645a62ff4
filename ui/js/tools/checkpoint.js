// checkpoint wizard: filled in by its owner.
