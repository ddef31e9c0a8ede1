// Translation through GNU gettext. See translation.h for the interface.
#include "desktop/translation.h"

#include <glib.h>
#include <libintl.h>

namespace {

constexpr const char* kDomain = "zanfi";

struct TranslationState {
  bool bound = false;
};

TranslationState g_translation;

// The build folder's catalogues, laid out as the installed ones, in the
// folder "locale" beside the executable; empty when there is none. Found
// through /proc/self/exe as the icon beside the program is.
std::string FolderBesideProgram() {
  std::string found;
  if (gchar* program = g_file_read_link("/proc/self/exe", nullptr)) {
    gchar* folder = g_path_get_dirname(program);
    gchar* beside = g_build_filename(folder, "locale", nullptr);
    // An installed program's folder may hold a program named "locale"
    // (/usr/bin/locale): only a folder counts.
    if (g_file_test(beside, G_FILE_TEST_IS_DIR)) found = beside;
    g_free(beside);
    g_free(folder);
    g_free(program);
  }
  return found;
}

}  // namespace

void TranslationInit(const std::string& folder) {
  if (g_translation.bound) return;
  g_translation.bound = true;
  std::string chosen = folder;
  if (chosen.empty()) chosen = FolderBesideProgram();
  if (chosen.empty()) chosen = ZANFI_LOCALEDIR;
  bindtextdomain(kDomain, chosen.c_str());
  // GTK takes UTF-8 whatever the locale's own character set is.
  bind_textdomain_codeset(kDomain, "UTF-8");
  textdomain(kDomain);
}

std::string Translate(const char* text) {
  // gettext("") gives the catalogue's header, never a caption.
  if (text == nullptr || text[0] == '\0') return "";
  return dgettext(kDomain, text);
}
