// connection wizard: filled in by its owner.
