// krlhost list and about: each goes through the catalog's modules, the usable ones and those the
// system could not load.
#include "modules.h"

#include <cstdio>

#include "base/quote.h"

namespace krlhost {

namespace {

// Goes through the catalog once, calling the About box of each usable module that passes the
// filter; shown decides afterwards between success and one of two failures.
Status AboutCommand(const HostOptions& options, const std::optional<std::string>& format) {
    const Catalog catalog = LoadCatalog(options);
    int shown = 0;
    for (const PluginEntry& e : catalog.entries()) {
        if (!e.usable())
            continue;
        // Without a format every usable module passes. With one, several modules may match, and
        // each is called in catalog order.
        if (format && !NamesFormat(e.registration, *format))
            continue;
        // A fresh Host for each module, so nothing set on it for one carries over to the next. The
        // entry and the boxes are set before the call.
        Host host;
        host.SetEntry(e.module->entry());
        PrepareBoxes(host);
        host.CallAbout();
        ++shown;
    }
    // Tested before the plainer failure below, which would otherwise hide why a module could not
    // be loaded. A format that matched nothing skips this and is named in the next message.
    if (shown == 0 && !format && catalog.FirstUnloadable() != nullptr)
        return Fail(catalog.folder(), "no usable format module found: " + catalog.NoModuleFor("", false));
    if (shown == 0)
        return Fail(format ? *format : catalog.folder(), format ? "no format module of that name or extension"
                                                                : "no usable format module found");
    return {};
}

// Prints as it goes, so when it fails at the end the folder line and the unusable modules' reasons
// are already on standard output.
Status ListCommand(const HostOptions& options) {
    const Catalog catalog = LoadCatalog(options);
    std::printf("plug-in folder: %s\n", QuoteName(catalog.folder()).c_str());
    int usable = 0;
    for (const PluginEntry& e : catalog.entries()) {
        const std::string file = QuoteName(e.path.filename().string());
        // An unusable module gets one line with its reason and is not counted: a folder with two
        // of these and nothing else prints both, then fails.
        if (!e.usable()) {
            std::printf("%s: unusable: %s\n", file.c_str(), e.status.text().c_str());
            continue;
        }
        ++usable;
        const Registration& r = e.registration;
        std::string extensions, types, modes;
        for (const auto& x : r.extensions)
            extensions += (extensions.empty() ? "" : " ") + x;
        for (const auto& t : r.types)
            types += (types.empty() ? "" : " ") + t.type + "/" + t.creator;
        // Indexed by mode number, so the order matters and the size must match the loop's bound of
        // 16.
        static const char* const kModeNames[16] = {"bitmap", "grey", "indexed", "RGB", "CMYK", "HSL", "HSB", "multichannel",
                                                   "duotone", "Lab", "mode 10", "mode 11", "mode 12", "mode 13",
                                                   "mode 14", "mode 15"};
        // Modes 3 and 9 with maxChannels of 4 and 3 give "RGB (up to 4 channels), Lab (up to 3
        // channels)".
        for (int16 m = 0; m < 16; ++m)
            if (r.SupportsMode(m))
                modes += (modes.empty() ? "" : ", ") + std::string(kModeNames[m]) + " (up to " +
                         std::to_string(r.maxChannels[m]) + " channels)";
        // The version of the module's version block, which its About box shows too.
        const std::string version = ModuleVersion(e);
        std::printf("%s: %s %s\n", file.c_str(), r.name.c_str(), version.empty() ? "(no version)" : version.c_str());
        std::printf("  extensions: %s\n", extensions.c_str());
        std::printf("  file types: %s (type %s, creator %s)\n", types.c_str(), r.fileType.c_str(), r.creatorType.c_str());
        // canWriteIfRead counts only when canWrite is false; a module with both set shows "yes".
        std::printf("  reads: %s; writes: %s\n", r.canRead ? "yes" : "no",
                    r.canWrite ? "yes" : r.canWriteIfRead ? "only images it opened" : "no");
        std::printf("  modes: %s\n", modes.empty() ? "none" : modes.c_str());
        std::printf("  largest image: %d x %d\n", r.maxCols, r.maxRows);
    }
    if (usable == 0)
        return Fail(catalog.folder(), "no usable format module found");
    return {};
}

} // namespace

// The catalog is loaded inside the function handed to WithinMemory, so that work is covered as
// well as the boxes. Without a format, "about" stands in as the subject.
Status RunAbout(const HostOptions& options, const std::optional<std::string>& format) {
    return WithinMemory(format ? *format : "about", "no About box shown", [&] { return AboutCommand(options, format); });
}

Status RunList(const HostOptions& options) {
    return WithinMemory("list", "the list is not complete", [&] { return ListCommand(options); });
}

} // namespace krlhost
