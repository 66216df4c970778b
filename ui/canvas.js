// Infinite canvas of the image page; filled in later.
