// SFTP browser: filled in by its owner.
