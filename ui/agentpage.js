// Agent page (pageAgent); filled in later.
