// What the plug-in's procedures share: the modules in the plug-in's own folder, the one that
// reads files among them, and GIMP's progress bar fed from the module's progress calls.
#pragma once

#include <mutex>
#include <string>

#include "hostlib/catalog.h"
#include "hostlib/host.h"
#include "base/status.h"

namespace krlgimp {

using krl::Expected;
using krl::Status;

// The modules in the plug-in's folder, when one of them reads files (its FirstReader()); else
// why none does.
Expected<krl::Catalog> FindModules();

// The folder the plug-in's program lies in.
std::string OwnFolder();

// GIMP's progress bar, moved only when the shown percentage changes.
void WireProgress(krl::Host& host);

// The plug-in's pipe to GIMP carries one exchange at a time. While an open's rows go on to GIMP's
// core from a thread of their own, whatever else talks to GIMP holds this.
std::mutex& GimpPipe();

} // namespace krlgimp
