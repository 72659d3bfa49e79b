// A command run so that no refused allocation or thread ends the process: what the standard
// library throws for want of memory becomes the one line of a failure.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"

namespace krl {

// Runs command so that no refused allocation or thread ends the process: the command's own
// frame is left first (its safe output removes the temporary), then the one line says that
// memory ran out about what, and what was not done (nothing: "nothing written").
Status WithinMemory(const std::string& what, const std::string& nothing, const std::function<Status()>& command);

} // namespace krl
