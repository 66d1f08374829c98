# cmake -DBLOB=<archive> -DOUT=<include> -DSYM=<symbol> -P blob_digest.cmake: writes the archive's
# SHA-256 as a constant into the include, so that the embedding source changes with the archive.
# Included as one of this directory's fragments, it declares nothing.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
file(SHA256 "${BLOB}" digest)
file(WRITE "${OUT}" "extern const char ${SYM}_sha256[];\nconst char ${SYM}_sha256[] = \"${digest}\";\n")
