/*
 * Binds the plug-in's gettext domain to its locale folder, with UTF-8 output, and formats messages
 * into strings.
 */
#include "i18n.h"

#include <cstdarg>

#include "plugin.h"

namespace krlgimp {

std::string LocaleFolder() { return OwnFolder() + "/locale"; }

void InitTranslations() {
    const std::string folder = LocaleFolder();
    bindtextdomain(GETTEXT_PACKAGE, folder.c_str());
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
}

std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gchar* text = g_strdup_vprintf(format, args);
    va_end(args);
    // The text is GLib's allocation, so it is copied before g_free.
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

} // namespace krlgimp
