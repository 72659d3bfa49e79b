// Standard input spooled or named, standard output fed from a scratch file.
#include "standard_streams.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "base/file_io.h"
#include "host_images.h"

namespace krlhost {

namespace {

std::string TemporaryFolder() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    return error ? std::string(".") : folder.string();
}

} // namespace

Status StandardInputFile::Take() {
    if (StandardInputIsTerminal())
        return Status::Failed("is a terminal");
    UseBinaryStandardStreams();
    path_ = StandardInputFileName();
    if (!path_.empty())
        return {};
    // A pipe: its bytes into a spool file that the module's reader opens by its name.
    if (Status s = spool_.Create(TemporaryFolder()); !s.ok())
        return Status::Failed("cannot be copied to a temporary file: " + s.text());
    krlcodec::BlockOutput out(spool_.fd());
    std::vector<uint8_t> block(krlcodec::BlockOutput::kBlockBytes);
    for (;;) {
        auto got = ReadStandardInput(block);
        if (!got)
            return Status::Failed("cannot be read: " + got.status().text());
        if (StopRequested())
            return Status::Stopped("stopped by " + StopCause() + " while it was read");
        if (*got == 0)
            break;
        if (Status s = out.Put(std::span<const uint8_t>(block.data(), *got)); !s.ok())
            return Status::Failed("cannot be copied to a temporary file: " + s.text());
    }
    if (Status s = out.Flush(); !s.ok())
        return Status::Failed("cannot be copied to a temporary file: " + s.text());
    if (Status s = spool_.Close(); !s.ok())
        return Status::Failed("cannot be copied to a temporary file: " + s.text());
    path_ = spool_.path();
    return {};
}

Status StandardOutputImage::Create() {
    UseBinaryStandardStreams();
    return scratch_.Create(TemporaryFolder());
}

Status StandardOutputImage::CopyOut() {
    const Expected<uint64_t> size = krlcodec::FileSize(scratch_.fd());
    if (!size)
        return size.status();
    // Every buffer is taken before the first byte goes out (an empty Put reserves the output's
    // block): what fails for want of memory then has sent nothing, and may run again.
    krlcodec::BlockOutput out(1);
    std::vector<uint8_t> block(krlcodec::BlockOutput::kBlockBytes);
    if (Status s = out.Put({}); !s.ok())
        return s;
    for (uint64_t at = 0; at < *size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), *size - at));
        if (!krlcodec::ReadAt(scratch_.fd(), at, std::span<uint8_t>(block.data(), n)))
            return Status::Failed("the image's scratch file cannot be read back");
        if (Status s = out.Put(std::span<const uint8_t>(block.data(), n)); !s.ok())
            return s;
        at += n;
    }
    return out.Flush();
}

} // namespace krlhost
