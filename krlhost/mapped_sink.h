// An open's pixels straight into a PAM file on tmpfs through a mapping of it: each cell the module hands
// over is copied once, to its place in the file, with no rows held and no write call. Where the
// file cannot be mapped, every call goes to a BandSink instead, as without.
#pragma once

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hostlib/mapped_output.h"
#include "hostlib/pixels.h"
#include "base/status.h"
#include "streaming.h"

namespace krlhost {

class MappedPamSink final : public PixelSink {
public:
    // fd: the PAM's file, regular and empty (-1: the band alone); helpers: the threads that make
    // its pages ahead of the module. The file holds what the band's PAM writer would have
    // written, byte for byte, and the failures are the band's, in its words.
    MappedPamSink(BandSink& band, int fd, unsigned helpers) : band_(band), fd_(fd), helpers_(helpers) {}

    bool Begin(const ImageHeader& header, const DocumentState& document) override;
    void Put(const FormatRecord& record) override;
    bool End(const DocumentState& document) override;

    bool failed() const { return !status().ok(); }
    const Status& status() const { return out_ ? status_ : band_.status(); }
    // Whether the pixels go through the mapping (known once the image is described).
    bool mapped() const { return out_ != nullptr; }

private:
    struct Row {
        std::vector<std::pair<int32, int32>> covered; // disjoint [left, right) runs, sorted
        int32 coveredPixels = 0;
    };

    BandSink& band_;
    int fd_;
    unsigned helpers_;
    std::unique_ptr<MappedOutput> out_;
    ImageHeader header_;
    int64_t head_ = 0;          // the PAM header's bytes, before the first row
    std::map<int32, Row> rows_; // the rows the module has begun and not completed
    int32 nextRow_ = 0;         // rows above it are complete: no record may reach them
    Status status_;
};

} // namespace krlhost
