// SFTP text editor: filled in by its owner.
