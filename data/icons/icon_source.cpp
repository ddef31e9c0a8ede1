// Build-time tool: turns the icon's PNG renderings into a C++ header of raw
// pixels, so that the program builds its window icons over static data and
// never starts the image loader at run time (the PNG decode alone costs more
// resident memory than all the sizes together).
//
// Usage: zanfi_icon_source OUTPUT.h NAME PNG...
// Each PNG is one square size of the icon NAME. The header defines, in
// namespace builtin_icon, Name and Images: {size, straight RGBA bytes row by
// row} in the order given. Exit status 0, or 1 with one line on stderr when a
// PNG cannot be read or is not square RGBA with 8 bits a sample.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <string>

namespace {

// One PNG as an array definition; empty text when it does not fit.
std::string PixelArray(const char* path, int* size) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
  if (pixbuf == nullptr) return {};
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  std::string text;
  if (width == height && gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4 &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    *size = width;
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    text = "constexpr unsigned char Pixels" + std::to_string(width) + "[] = {";
    for (int y = 0; y < height; ++y) {
      text += "\n   ";
      for (int x = 0; x < width * 4; ++x) text += " " + std::to_string(pixels[y * stride + x]) + ",";
    }
    text += "\n};\n";
  }
  g_object_unref(pixbuf);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: zanfi_icon_source OUTPUT.h NAME PNG...\n", stderr);
    return 1;
  }
  std::string header =
      "// Made at build time from the icon's renderings by zanfi_icon_source.\n"
      "#pragma once\n\nnamespace builtin_icon {\n\n";
  header += "constexpr const char* Name = \"" + std::string(argv[2]) + "\";\n\n";
  std::string table = "struct Image {\n  int size;\n  const unsigned char* rgba;\n};\n\nconstexpr Image Images[] = {\n";
  for (int i = 3; i < argc; ++i) {
    int size = 0;
    const std::string array = PixelArray(argv[i], &size);
    if (array.empty()) {
      std::fprintf(stderr, "zanfi_icon_source: %s is no square 8-bit RGBA PNG\n", argv[i]);
      return 1;
    }
    header += array + "\n";
    table += "    {" + std::to_string(size) + ", Pixels" + std::to_string(size) + "},\n";
  }
  header += table + "};\n\n}  // namespace builtin_icon\n";
  // Written whole or not at all: a header cut short by a full disk would
  // otherwise look up to date to the next build.
  const std::string temp = std::string(argv[1]) + ".tmp";
  FILE* out = std::fopen(temp.c_str(), "w");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  if (std::fclose(out) != 0 || !written || std::rename(temp.c_str(), argv[1]) != 0) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "zanfi_icon_source: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
