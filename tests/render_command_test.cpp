// The renderer's command string, and the arguments the renderer gets from it.
#include "app/render_command.h"
#include "desktop/launcher.h"

#include <gtest/gtest.h>

namespace {

const std::string kAllOff =
    " -aa no -shapefx no -layerfx no -halfsize no -halffps no -fewparticles no -extrasmooth no"
    " -ntscsafe no -premultiply no -variablewidths no";

RenderJob Job(const std::string& input, const std::string& output) {
  RenderJob job;
  job.input = input;
  job.output = output;
  return job;
}

TEST(RenderCommand, TheUsualRenderByteForByte) {
  RenderJob job = Job("/home/user/walk.anme", "/home/user/out/walk.png");
  job.options[0] = 1;  // Antialiasing
  job.options[4] = 1;  // Half FPS
  const std::string expected =
      "-r /home/user/walk.anme -o /home/user/out/walk.png -f PNG -aa yes -shapefx no -layerfx no -halfsize no"
      " -halffps yes -fewparticles no -extrasmooth no -ntscsafe no -premultiply no -variablewidths no";
  EXPECT_EQ(RenderCommand(job), expected);

  job.allFrames = false;
  job.start = "1";
  job.end = "24";
  const std::string ranged =
      "-r /home/user/walk.anme -o /home/user/out/walk.png -f PNG -start 1 -end 24 -aa yes -shapefx no"
      " -layerfx no -halfsize no -halffps yes -fewparticles no -extrasmooth no -ntscsafe no -premultiply no"
      " -variablewidths no";
  EXPECT_EQ(RenderCommand(job), ranged);
}

TEST(RenderCommand, FormatSwitchByExactExtension) {
  struct Case {
    const char* output;
    const char* piece;
  };
  const Case cases[] = {
      {"/o/a.png", " -f PNG"}, {"/o/a.jpg", " -f JPEG"}, {"/o/a.bmp", " -f BMP"}, {"/o/a.tga", " -f TGA"},
      {"/o/a.swf", " -f SWF"}, {"/o/a.PNG", ""},         {"/o/a.gif", ""},        {"/o/a.jpeg", ""},
      {"/o/a.png.gif", ""},    {"/o.png/a", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderFormatSwitch(c.output), c.piece) << c.output;
    EXPECT_EQ(RenderCommand(Job("/i/a.anme", c.output)), std::string("-r /i/a.anme -o ") + c.output + c.piece + kAllOff)
        << c.output;
  }
}

TEST(RenderCommand, ExtensionCheck) {
  struct Case {
    const char* output;
    bool passes;
  };
  const Case cases[] = {
      {"", false},
      {"walk", false},
      {"/o.d/walk", false},
      {"walk.", false},
      {"walk.PNG", true},
      {"walk.png", true},
      {".png", true},
      {"/o/walk.x", true},
      // Names in any language: a multi-byte character before the last "."
      // or an extension of its own passes; a Cyrillic name without one,
      // or with a dot only in its folder, does not.
      {"/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE/\xD1\x88\xD0\xB0\xD0\xB3.png", true},
      {"/o/\xE6\xAD\xA9.\xE3\x81\x8F", true},
      {"/\xD0\x92\xD0\xB8\xD0\xB4\xD0\xB5\xD0\xBE/\xD1\x88\xD0\xB0\xD0\xB3", false},
      {"/\xD0\x92\xD0\xB8\xD0\xB4.\xD0\xB5\xD0\xBE/\xD1\x88\xD0\xB0\xD0\xB3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderOutputHasExtension(c.output), c.passes) << c.output;
}

TEST(RenderCommand, EmptyPiecesStayEmpty) {
  EXPECT_EQ(RenderCommand(Job("", "/o/a.png")), "-r  -o /o/a.png -f PNG" + kAllOff);
  RenderJob job = Job("a.anme", "b.bmp");
  job.allFrames = false;
  EXPECT_EQ(RenderCommand(job), "-r a.anme -o b.bmp -f BMP -start  -end " + kAllOff);
}

TEST(RenderCommand, QuotedInputLosesItsQuotes) {
  EXPECT_EQ(RenderCommand(Job("\"/a/walk.anme\"", "/o/a.tga")), "-r /a/walk.anme -o /o/a.tga -f TGA" + kAllOff);
}

TEST(RenderCommand, PathsWithInnerBlanksAreQuoted) {
  struct Case {
    const char* path;
    const char* inserted;
  };
  const Case cases[] = {
      {"/home/u/my file.anme", "\"/home/u/my file.anme\""},
      {"/a/tab\there.png", "\"/a/tab\there.png\""},
      {"  /a/b c.png ", "  \"/a/b c.png\" "},  // outer blanks stay outside
      {" /a/b.png ", " /a/b.png "},            // no inner blank: unchanged
      {"/a/\"b c.png", "/a/\"b c.png"},        // a double quote: unchanged
      {"/plain/path.png", "/plain/path.png"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderQuotedPath(c.path), c.inserted) << c.path;
}

// What the renderer receives after the launcher splits the command.
TEST(RenderCommand, RendererGetsOneArgumentPerPath) {
  struct Case {
    const char* input;
    const char* output;
    std::vector<std::string> head;  // the arguments before the option switches
  };
  const Case cases[] = {
      {"/a/walk.anme", "/o/w.png", {"-r", "/a/walk.anme", "-o", "/o/w.png", "-f", "PNG"}},
      {"/home/u/my file.anme", "/o/my out.jpg", {"-r", "/home/u/my file.anme", "-o", "/o/my out.jpg", "-f", "JPEG"}},
      {" /a/b c.anme ", "/o/w.gif", {"-r", "/a/b c.anme", "-o", "/o/w.gif"}},
      {"", "/o/w.png", {"-r", "-o", "/o/w.png", "-f", "PNG"}},
      // The input's file part ends at a double quote.
      {"/a/x\"y z.anme", "/o/w.bmp", {"-r", "/a/x", "-o", "/o/w.bmp", "-f", "BMP"}},
      // An output with a double quote cannot be quoted: it goes in as it is
      // and splits where the user's blank stands.
      {"/a/w.anme", "/o/x\"y z.bmp", {"-r", "/a/w.anme", "-o", "/o/x\"y", "z.bmp", "-f", "BMP"}},
      // Names in any language go through whole, a blank between two
      // multi-byte characters included.
      {"/tmp/\xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA/\xE6\xAD\xA9\xE3\x81\x8F cycle.anme",
       // Octal escapes: a hex escape would run on into the "de" that follows.
       "/home/ana/V\303\255deos/\xE6\xAD\xA9 \xE3\x81\x8F.png",
       {"-r", "/tmp/\xE3\x83\x93\xE3\x83\x87\xE3\x82\xAA/\xE6\xAD\xA9\xE3\x81\x8F cycle.anme", "-o",
        "/home/ana/V\303\255deos/\xE6\xAD\xA9 \xE3\x81\x8F.png", "-f", "PNG"}},
      {"/\xF0\x9D\x84\x9E/\xD1\x88\xD0\xB0\xD0\xB3.moho",
       "/\xF0\x9D\x84\x9E/\xD1\x88.swf",
       {"-r", "/\xF0\x9D\x84\x9E/\xD1\x88\xD0\xB0\xD0\xB3.moho", "-o", "/\xF0\x9D\x84\x9E/\xD1\x88.swf", "-f", "SWF"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = c.head;
    for (const RenderOption& option : RenderOptions) {
      expected.push_back(option.switchWord);
      expected.push_back("no");
    }
    EXPECT_EQ(LaunchSplitArguments(RenderCommand(Job(c.input, c.output))), expected) << c.input;
  }
}

TEST(RenderCommand, EveryOptionHasItsPieceInRowOrder) {
  RenderJob job = Job("/i.anme", "/o.swf");
  for (int i = 0; i < RenderOptionCount; ++i) job.options[i] = i % 2 == 0 ? 1 : 0;
  job.options[3] = 2;  // only 1 counts as checked
  const std::vector<std::string> args = LaunchSplitArguments(RenderCommand(job));
  ASSERT_EQ(args.size(), 6u + 2u * RenderOptionCount);
  for (int i = 0; i < RenderOptionCount; ++i) {
    EXPECT_EQ(args[6 + 2 * i], RenderOptions[i].switchWord);
    EXPECT_EQ(args[7 + 2 * i], i % 2 == 0 ? "yes" : "no") << RenderOptions[i].key;
  }
}

}  // namespace
