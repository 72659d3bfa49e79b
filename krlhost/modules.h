// krlhost list and about: the modules of the plug-in folder, what each registers, and their
// About boxes.
#pragma once

#include <optional>
#include <string>

#include "command.h"

namespace krlhost {

// Shows the About box of every module, or of those whose format name or extension is format.
Status RunAbout(const HostOptions& options, const std::optional<std::string>& format);
// Prints the modules found and what each registers.
Status RunList(const HostOptions& options);

} // namespace krlhost
