// The end of a file read once, and what each host makes of it (the policy is file_end.h's).
#include "file_end.h"


namespace krldoc {

Expected<FileEnd> ReadFileEnd(int64_t size, const ReadAtFn& readAt) {
    FileEnd end;
    end.bytes = size;
    const auto record = static_cast<int64_t>(kTrailerRecordBytes);
    if (size >= record) {
        end.last.resize(kTrailerRecordBytes);
        if (!readAt(size - record, end.last))
            return Status::Failed("the file cannot be read");
    }
    return end;
}

Status CheckBeforeModule(const Expected<FileEnd>& end, FramesNeeded needed) {
    if (!end || !TrailerRefusal(end).empty())
        return {}; // the module's to judge
    return CheckFileHolds(end->bytes, end->last, needed);
}

std::string TrailerRefusal(const Expected<FileEnd>& end) {
    return end ? RefusalReason(end->bytes, end->last) : std::string();
}

std::string OpenFailure(const Expected<FileEnd>& end, std::string_view resultText) {
    std::string why = TrailerRefusal(end);
    return why.empty() ? std::string(resultText) : why;
}

} // namespace krldoc
