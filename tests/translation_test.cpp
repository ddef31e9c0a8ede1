// The window in every language of po/LINGUAS, in-process: each caption comes
// from its catalogue and fits its box whole, at the reference density and at
// twice it, with no caption cut by an ellipsis, and the captions of a row
// share one type size.
//
// The language is set as a user sets it: LANGUAGE, honoured under the
// harness's C.UTF-8, so that no generated locale is needed. The catalogues
// are the build folder's.
#include "desktop/translation.h"
#include "app/frontend.h"
#include "app/tables.h"
#include "gui_fixture.h"

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Languages() {
  std::vector<std::string> languages;
  std::ifstream in(ZANFI_SOURCE_DIR "/po/LINGUAS");
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') languages.push_back(line);
  return languages;
}

struct Case {
  std::string language;
  int scale;  // the display's scale: 1 at the reference, 2 at 192 dpi
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.language << " at " << c.scale << "x"; }

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.language + "_at_" + std::to_string(info.param.scale) + "x";
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (int scale : {1, 2})
    for (const std::string& language : Languages()) cases.push_back({language, scale});
  return cases;
}

// GTK's dpi as XSETTINGS would set it, in 1/1024 dots per inch.
constexpr long kDoubleDpi = 192L * 1024L;

constexpr char kFolderTemplate[] = "/tmp/zanfi-translation-XXXXXX";

// A frame's caption starts after the frame's indent, which GTK keeps the
// same at every density.
constexpr int kFrameIndent = 10;

class TranslatedWindow : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    // Bound before the front end's own call, which then leaves it alone.
    TranslationInit(ZANFI_LOCALE_DIR);
    // Each suite over this fixture makes a folder of its own.
    g_strlcpy(folder_, kFolderTemplate, sizeof folder_);
    ASSERT_NE(g_mkdtemp(folder_), nullptr);
    ASSERT_EQ(chdir(folder_), 0);
  }
  static void TearDownTestSuite() { rmdir(folder_); }

  void SetUp() override {
    GtkSettings* settings = gtk_settings_get_default();
    g_object_get(settings, "gtk-xft-dpi", &savedDpi_, nullptr);
    if (GetParam().scale == 2) gtk_settings_set_long_property(settings, "gtk-xft-dpi", kDoubleDpi, "translation_test");
    setenv("LANGUAGE", GetParam().language.c_str(), 1);
    // A new locale setting is what tells gettext to look again.
    setlocale(LC_ALL, "");
    ASSERT_TRUE(gui::StartFrontend());
    gui::Quiet();
  }

  void TearDown() override {
    FrontendStop();
    gui::Quiet();
    unsetenv("LANGUAGE");
    setlocale(LC_ALL, "");
    gtk_settings_set_long_property(gtk_settings_get_default(), "gtk-xft-dpi", savedDpi_, "translation_test");
  }

  static char folder_[sizeof kFolderTemplate];
  int savedDpi_ = 0;
};
char TranslatedWindow::folder_[sizeof kFolderTemplate];

TEST_P(TranslatedWindow, EveryCaptionIsTranslatedAndFitsItsBoxWhole) {
  const int scale = GetParam().scale;
  int translated = 0;
  for (const ControlSpec& row : ControlTable) {
    if (row.text[0] == '\0' || row.kind == ControlKind::Field) continue;
    const std::string caption = ControlGetText(row.id);
    SCOPED_TRACE(std::string(row.text) + " -> " + caption);
    EXPECT_EQ(caption, Translate(row.text));
    if (caption != row.text) ++translated;

    GtkWidget* placed = ControlPlacedWidget(row.id);
    EXPECT_EQ(placed->allocation.width, row.width * scale) << "the box follows the display's scale";
    EXPECT_EQ(placed->allocation.height, row.height * scale);
    if (row.kind == ControlKind::Label) {
      EXPECT_LE(ControlTextWidth(row.id), ControlTextRoom(row.id));
      EXPECT_GE(ControlFontPoints(row.id), ControlFitFloorPoints);
      EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(ControlWidget(row.id))), PANGO_ELLIPSIZE_NONE)
          << "a caption too long even at the smallest size: shorten its translation";
    } else {
      EXPECT_LE(ControlTextWidth(row.id), ControlTextRoom(row.id) - (row.kind == ControlKind::Frame ? kFrameIndent : 0))
          << "a frame's or a button's caption is never shrunk: shorten its translation";
    }
  }
  // Some captions may rightly read as in English ("Options" in French), but
  // most come from the catalogue.
  EXPECT_GT(translated, 15) << "the catalogue was not found";
  EXPECT_EQ(ControlGetText(LabelWebAddress), WebAddress);
  EXPECT_EQ(ControlGetText(BrowseExecutable), "...");
}

// The width of a label's caption were it set at `points`.
int WidthAt(int id, double points) {
  GtkWidget* label = ControlWidget(id);
  PangoFontDescription* font = pango_font_description_copy(label->style->font_desc);
  pango_font_description_set_size(font, int(points * PANGO_SCALE));
  PangoLayout* layout = gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label)));
  pango_layout_set_font_description(layout, font);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  pango_font_description_free(font);
  return width;
}

// A row reads as one: the ten options in one size, Start and End in one,
// each the largest size at which every caption of the group fits its box.
TEST_P(TranslatedWindow, EachCaptionGroupIsSetInTheLargestSizeThatFitsAll) {
  // RENDER's caption is never shrunk: it shows the window's font.
  const double windowPoints = ControlFontPoints(ButtonRender);
  for (CaptionGroup group : {RangeCaptions, OptionCaptions}) {
    SCOPED_TRACE(group);
    std::vector<int> ids;
    for (const ControlSpec& row : ControlTable)
      if (row.captions == group) ids.push_back(row.id);
    ASSERT_GE(ids.size(), 2u);
    const double points = ControlFontPoints(ids[0]);
    bool oneWouldNotFit = false;  // at half a point more
    for (int id : ids) {
      SCOPED_TRACE(ControlGetText(id));
      EXPECT_EQ(ControlFontPoints(id), points);
      EXPECT_LE(ControlTextWidth(id), ControlTextRoom(id));
      oneWouldNotFit = oneWouldNotFit || WidthAt(id, points + 0.5) > ControlTextRoom(id);
    }
    EXPECT_TRUE(points == windowPoints || oneWouldNotFit) << "half a point more would still fit every caption";
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedWindow, ::testing::ValuesIn(Cases()), CaseName);

// The point size each label's caption is set in, in the order of the
// control table, in every language and at both densities: a change to how
// captions are fitted must choose exactly these. English is the captions as
// written.
struct CaptionSizes {
  const char* language;
  int scale;
  const char* points;
};
constexpr CaptionSizes kCaptionSizes[] = {
    {"en", 1, "8.5 8.5 10 9 9 9 9 9 9 9 9 9 9 10"},
    {"de", 1, "10 10 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"es", 1, "8.5 8.5 7 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"fr", 1, "7 7 7 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"it", 1, "8.5 8.5 8 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"pt_BR", 1, "8.5 8.5 7 7 7 7 7 7 7 7 7 7 7 10"},
    {"ru", 1, "10 10 7.5 7 7 7 7 7 7 7 7 7 7 10"},
    {"ja", 1, "10 10 7.5 8 8 8 8 8 8 8 8 8 8 10"},
    {"zh_CN", 1, "10 10 7.5 10 10 10 10 10 10 10 10 10 10 10"},
    {"en", 2, "9 9 10 9.5 9.5 9.5 9.5 9.5 9.5 9.5 9.5 9.5 9.5 10"},
    {"de", 2, "10 10 8 8 8 8 8 8 8 8 8 8 8 10"},
    {"es", 2, "8.5 8.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"fr", 2, "7 7 7 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"it", 2, "8.5 8.5 8.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 7.5 10"},
    {"pt_BR", 2, "8.5 8.5 7.5 7 7 7 7 7 7 7 7 7 7 10"},
    {"ru", 2, "10 10 8 7 7 7 7 7 7 7 7 7 7 10"},
    {"ja", 2, "10 10 7.5 8 8 8 8 8 8 8 8 8 8 10"},
    {"zh_CN", 2, "10 10 7.5 10 10 10 10 10 10 10 10 10 10 10"},
};

class CaptionSizesTest : public TranslatedWindow {};

std::string CaptionPoints() {
  std::string points;
  for (const ControlSpec& row : ControlTable) {
    if (row.kind != ControlKind::Label) continue;
    if (!points.empty()) points += ' ';
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    points += g_ascii_formatd(text, sizeof text, "%g", ControlFontPoints(row.id));
  }
  return points;
}

TEST_P(CaptionSizesTest, EveryCaptionIsSetInItsRecordedSize) {
  const Case& c = GetParam();
  const CaptionSizes* expected = nullptr;
  for (const CaptionSizes& row : kCaptionSizes)
    if (c.language == row.language && c.scale == row.scale) expected = &row;
  ASSERT_NE(expected, nullptr) << "no sizes for {\"" << c.language << "\", " << c.scale << ", \"" << CaptionPoints()
                               << "\"}";
  EXPECT_EQ(CaptionPoints(), expected->points);
}

std::vector<Case> CaptionCases() {
  std::vector<Case> cases;
  for (int scale : {1, 2}) {
    cases.push_back({"en", scale});
    for (const std::string& language : Languages()) cases.push_back({language, scale});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Languages, CaptionSizesTest, ::testing::ValuesIn(CaptionCases()), CaseName);

// No language: the text as written, whatever the catalogues say.
TEST(UntranslatedWindow, CUTF8ShowsTheCaptionsAsWritten) {
  for (const char* language : {"", "sv"}) {
    SCOPED_TRACE(language);
    setenv("LANGUAGE", language, 1);
    setlocale(LC_ALL, "");
    TranslationInit(ZANFI_LOCALE_DIR);
    for (const ControlSpec& row : ControlTable) EXPECT_STREQ(Translate(row.text).c_str(), row.text);
  }
  unsetenv("LANGUAGE");
  setlocale(LC_ALL, "");
}

}  // namespace
