// The input's end, read on the descriptor the module is handed (file_end.h).
#include "sequence_input.h"

namespace krlhost {

Expected<krldoc::FileEnd> ReadInputEnd(const PluginEntry& plugin, const ModuleInput& in) {
    if (!NamesFormat(plugin.registration, "Kinorelle"))
        return Status::Failed("a file of another format than Kinorelle");
    return krldoc::ReadFileEnd(in.fd());
}

Status CheckFramesFit(const Expected<krldoc::FileEnd>& end, const std::string& input, int32_t frames) {
    const auto needed = frames == 1 ? krldoc::FramesNeeded::first : krldoc::FramesNeeded::all;
    if (Status s = krldoc::CheckBeforeModule(end, needed); !s.ok())
        return Status::Failed(input + ": cannot open: " + s.text());
    return {};
}

} // namespace krlhost
