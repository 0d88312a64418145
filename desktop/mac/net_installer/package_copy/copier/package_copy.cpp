// The package copier.
