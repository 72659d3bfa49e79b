// What the plug-in's procedures share: the module they drive, found beside the plug-in, and
// GIMP's progress bar fed from the module's progress calls.
#pragma once

#include <memory>
#include <string>

#include "host.h"
#include "registration.h"

namespace krlgimp {

// The first usable module in the plug-in's folder that reads files, or null with *error.
std::unique_ptr<krl::PluginEntry> FindModule(std::string* error);

// The folder the plug-in's program lies in.
std::string OwnFolder();

// GIMP's progress bar, moved only when the shown percentage changes.
void WireProgress(krl::Host& host);

} // namespace krlgimp
