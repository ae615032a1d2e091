# Wrong-way includes of today, each still to be mended by the package named
# in its block: "file>include".  Each package deletes its own block when it
# mends them; the last one deletes this file and its reading in
# cmake/check_layers.cmake and CMakeLists.txt.
