// connections shelf: filled in by its owner.
