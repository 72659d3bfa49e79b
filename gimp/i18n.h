// The plug-in's messages in the person's language: _() translates a text through the
// plug-in's own gettext domain (GETTEXT_PACKAGE, "file-krl", set by the build), N_() marks one
// that GIMP translates later (procedure blurbs and menu labels, registered with the domain).
// The message template file-krl.pot is built from these marks and installed in the plug-in's
// folder, beside which translations go as locale/LANG/LC_MESSAGES/file-krl.mo.
#pragma once

#include "gimp_api.h"

#if defined(__GNUC__)
#pragma GCC system_header
#endif

#include <glib/gi18n-lib.h>

#include <string>

namespace krlgimp {

// The folder of the plug-in's translations.
std::string LocaleFolder();

// Binds the domain for this process; once, before the first message.
void InitTranslations();

// printf into a string, for translated texts with numbers in them.
std::string Printf(const char* format, ...) G_GNUC_PRINTF(1, 2);

} // namespace krlgimp
