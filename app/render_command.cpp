// The renderer's command string. See render_command.h.
#include "app/render_command.h"

#include "desktop/path_text.h"

namespace {

struct FormatRow {
  const char* extension;
  const char* piece;
};

constexpr FormatRow kFormats[] = {
    {"png", " -f PNG"}, {"jpg", " -f JPEG"}, {"bmp", " -f BMP"}, {"tga", " -f TGA"}, {"swf", " -f SWF"},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool RenderOutputHasExtension(const std::string& output) { return !ExtensionOf(output).empty(); }

std::string RenderFormatSwitch(const std::string& output) {
  // Compared byte for byte: "PNG" in capitals is no known extension.
  const std::string extension = ExtensionOf(output);
  std::string piece;
  for (const FormatRow& row : kFormats)
    if (extension == row.extension) piece = row.piece;
  return piece;
}

std::string RenderQuotedPath(const std::string& path) {
  // The renderer's arguments are split at blanks, and a double quote groups
  // only at the start of an argument: a path with an inner blank would reach
  // it as two arguments. Quote what lies between the outer blanks, which the
  // split drops anyway. A path that holds a double quote cannot be quoted
  // and goes in as it is.
  if (path.find('"') != std::string::npos) return path;
  size_t first = 0;
  while (first < path.size() && IsBlank(path[first])) ++first;
  size_t last = path.size();
  while (last > first && IsBlank(path[last - 1])) --last;
  bool innerBlank = false;
  for (size_t i = first; i < last; ++i) innerBlank = innerBlank || IsBlank(path[i]);
  if (!innerBlank) return path;
  return path.substr(0, first) + '"' + path.substr(first, last - first) + '"' + path.substr(last);
}

std::string RenderCommand(const RenderJob& job) {
  std::string command = "-r ";
  command += RenderQuotedPath(DirectoryOf(job.input) + FileNameOf(job.input));
  command += " -o ";
  command += RenderQuotedPath(job.output);
  command += RenderFormatSwitch(job.output);
  if (!job.allFrames) {
    command += " -start ";
    command += job.start;
    command += " -end ";
    command += job.end;
  }
  for (int i = 0; i < RenderOptionCount; ++i) {
    command += ' ';
    command += RenderOptions[i].switchWord;
    command += job.options[i] == 1 ? " yes" : " no";
  }
  return command;
}
