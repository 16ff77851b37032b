// Keeps the library buildable while the folder is being filled.
