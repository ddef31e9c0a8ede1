// Translation: the window's text in the user's language, through GNU
// gettext and the catalogues of the text domain "zanfi".
//
// State: the text domain's binding, made once. The locale itself is set by
// the toolkit's start (ToolkitInit), from LANG, LC_ALL, LC_MESSAGES and
// LANGUAGE. Callers: the front end (app/), which marks its constant texts
// with N_() and translates them where they reach a control or a dialog.
// What is never shown (the settings file's keys, the renderer's switches)
// is never translated.
#pragma once

#include <string>

// Marks a constant text for xgettext without translating it there; the
// text is translated at its point of use with Translate.
#define N_(text) text

// Binds the text domain, with UTF-8 output, to `folder` when one is given;
// else to the catalogues beside the executable (a build folder keeps them in
// "locale" there), else to the install prefix's. Only the first call acts.
void TranslationInit(const std::string& folder = "");
// The text in the user's language; the text itself when its catalogue has
// none or there is no catalogue. The empty text stays empty.
std::string Translate(const char* text);
