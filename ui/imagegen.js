// Image and video pages and their state (pageImage, S.img); filled in later.
