// Placeholder unit for a library whose sources are still being written.
