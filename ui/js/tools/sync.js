// sync wizard: filled in by its owner.
