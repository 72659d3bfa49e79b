// The file's length and its last bytes, read without waiting and without the module, judged by
// the document library's reading of a trailer (sequence.h).
#include "sequence_input.h"

#include <algorithm>
#include <span>
#include <vector>

#include "file_io.h"
#include "host_images.h"
#include "results.h"
#include "sequence.h"

namespace krlhost {

namespace {

// The file's length and its last trailer record's bytes (none when the file is shorter).
struct FileEnd {
    int64_t bytes = 0;
    std::vector<uint8_t> last;
};

Expected<FileEnd> ReadFileEnd(const std::string& path) {
    const int fd = krlcodec::OpenForReading(path);
    if (fd < 0)
        return Status::Failed(ErrnoText());
    FileEnd end;
    Status status;
    if (auto size = krlcodec::FileSize(fd); !size) {
        status = size.status();
    } else {
        end.bytes = static_cast<int64_t>(*size);
        if (*size >= krldoc::kTrailerRecordBytes) {
            end.last.resize(krldoc::kTrailerRecordBytes);
            if (!krlcodec::ReadAt(fd, *size - krldoc::kTrailerRecordBytes, end.last))
                status = Status::Failed("the file cannot be read");
        }
    }
    krlcodec::CloseFile(fd);
    if (!status.ok())
        return status;
    return end;
}

bool IsKinorelle(const PluginEntry& plugin) { return NamesFormat(plugin.registration, "Kinorelle"); }

} // namespace

Status CheckFramesFit(const PluginEntry& plugin, const std::string& input, int32_t frames) {
    if (!IsKinorelle(plugin))
        return {};
    const auto end = ReadFileEnd(input);
    if (!end || end->last.size() != krldoc::kTrailerRecordBytes ||
        !krldoc::RefusalReason(end->bytes, end->last).empty())
        return {};
    const auto needed = frames == 1 ? krldoc::FramesNeeded::first : krldoc::FramesNeeded::all;
    if (Status s = krldoc::CheckFileHolds(end->bytes, end->last, needed); !s.ok())
        return Status::Failed(input + ": cannot open: " + s.text());
    return {};
}

std::string OpenRefusal(const PluginEntry& plugin, const std::string& input, int16_t result) {
    if (IsKinorelle(plugin)) {
        if (const auto end = ReadFileEnd(input); end) {
            if (std::string why = krldoc::RefusalReason(end->bytes, end->last); !why.empty())
                return why;
        }
    }
    return ResultText(result);
}

} // namespace krlhost
