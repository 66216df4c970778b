// Update check and update dialog; filled in later.
