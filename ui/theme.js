// Colour theme: runs in the head before the body is painted; filled in later.
