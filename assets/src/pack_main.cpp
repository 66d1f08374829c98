// Build step: packs a site's output directory into one compressed archive file.
//   vantu_asset_pack <site directory> <output file>
#include <cstdio>
#include <fstream>

#include "assets/src/archive.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <site directory> <output file>\n", argv[0]);
    return 2;
  }
  auto blob = vantu_assets::pack_directory(argv[1]);
  if (!blob) {
    std::fprintf(stderr, "vantu_asset_pack: %s\n", blob.error().c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "vantu_asset_pack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
