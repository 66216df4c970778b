// Interface translation: runs in the head after the theme script; filled in later.
