// The OpenImageIO plug-in of Kinorelle sequences. Reading: one subimage a frame, width x
// (height + leading) pixels of four uint8 channels, the file's bytes unchanged (alpha
// unassociated), read from the file as the rows are asked for (krl_frames). Writing: subimages
// of one size appended frame after frame into a temporary file beside the target, the trailer
// written at close once the count is known, then renamed over the target; a frame of another
// size is refused and nothing is written.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "base/file_io.h"
#include "document/frame_reader.h"

OIIO_PLUGIN_NAMESPACE_BEGIN

namespace {

using krldoc::FrameReader;

constexpr int kDefaultFramesPerSec = 25; // a new sequence's rate when the images give none

ImageSpec FrameSpec(const FrameReader& reader) {
    ImageSpec spec(reader.Width(), reader.FrameHeight(), 4, TypeDesc::UINT8);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("oiio:Movie", 1);
    spec.attribute("oiio:subimages", reader.FrameCount());
    // How many of a frame's lines are the extra lines stored below its picture; a write keeps
    // them apart again, so that a sequence read and written back is the same file.
    spec.attribute("kinorelle:ExtraLines", int{reader.sequence().leading});
    if (reader.FramesPerSec() > 0) {
        const int rate[2] = {reader.FramesPerSec(), 1};
        spec.attribute("FramesPerSecond", TypeRational, rate);
    }
    return spec;
}

class KinorelleInput final : public ImageInput {
public:
    const char* format_name() const override { return "kinorelle"; }
    int supports(string_view feature) const override { return feature == "multiimage" || feature == "noimage"; }
    bool valid_file(const std::string& filename) const override { return bool(FrameReader::OpenFile(filename)); }

    bool open(const std::string& name, ImageSpec& newspec) override {
        try {
            auto reader = FrameReader::OpenFile(name);
            if (!reader) {
                errorfmt("{}: {}", name, reader.status().text());
                return false;
            }
            reader_.emplace(std::move(*reader));
            m_spec = FrameSpec(*reader_);
            subimage_ = 0;
            newspec = m_spec;
            return true;
        } catch (const std::bad_alloc&) {
            errorfmt("{}: not enough memory", name);
            return false;
        }
    }

    bool close() override {
        reader_.reset();
        return true;
    }

    int current_subimage() const override { return subimage_; }

    bool seek_subimage(int subimage, int miplevel) override {
        if (!reader_ || subimage < 0 || subimage >= reader_->FrameCount() || miplevel != 0)
            return false;
        subimage_ = subimage;
        return true;
    }

    bool read_native_scanline(int subimage, int miplevel, int y, int z, void* data) override {
        return read_native_scanlines(subimage, miplevel, y, y + 1, z, data);
    }

    // A frame's rows lie one after the other in the file: any run of them is one read.
    bool read_native_scanlines(int subimage, int miplevel, int ybegin, int yend, int z, void* data) override {
        lock_guard lock(*this);
        if (!seek_subimage(subimage, miplevel))
            return false;
        if (z != 0 || ybegin < 0 || yend < ybegin || yend > reader_->FrameHeight()) {
            errorfmt("no rows {} to {} in a frame of {} rows", ybegin, yend, reader_->FrameHeight());
            return false;
        }
        const size_t bytes = static_cast<size_t>(yend - ybegin) * reader_->RowBytes();
        if (auto s = reader_->ReadRows(subimage, ybegin, {static_cast<uint8_t*>(data), bytes}); !s.ok()) {
            errorfmt("{}", s.text());
            return false;
        }
        return true;
    }

private:
    std::optional<FrameReader> reader_;
    int subimage_ = 0;
};

// The frame rate an image asks for: FramesPerSecond as a rational or a number, rounded to a
// whole rate the trailer holds; the default where there is none.
int FramesPerSecOf(const ImageSpec& spec) {
    const ParamValue* p = spec.find_attribute("FramesPerSecond");
    if (p == nullptr)
        return kDefaultFramesPerSec;
    double rate = 0;
    if (p->type() == TypeRational) {
        const int* r = static_cast<const int*>(p->data());
        rate = r[1] != 0 ? static_cast<double>(r[0]) / r[1] : 0;
    } else {
        rate = p->get_float();
    }
    return static_cast<int>(std::lround(rate));
}

class KinorelleOutput final : public ImageOutput {
public:
    ~KinorelleOutput() override { close(); }
    const char* format_name() const override { return "kinorelle"; }
    int supports(string_view feature) const override {
        return feature == "multiimage" || feature == "appendsubimage" || feature == "alpha";
    }

    bool open(const std::string& name, const ImageSpec& spec, OpenMode mode) override {
        try {
            if (mode == Create)
                return StartSequence(name, spec);
            if (mode == AppendSubimage)
                return Append(spec);
            errorfmt("{}: a Kinorelle sequence has no MIP levels", name);
            return false;
        } catch (const std::bad_alloc&) {
            errorfmt("{}: not enough memory", name);
            return false;
        }
    }

    bool write_scanline(int y, int z, TypeDesc format, const void* data, stride_t xstride) override {
        return write_scanlines(y, y + 1, z, format, data, xstride, AutoStride);
    }

    // A run of rows converted to RGBA bytes in one go, on this thread, and written with one call.
    // OpenImageIO's own conversion (to_native_scanline) hands every float row to its thread pool:
    // for small frames that cost a round of wake-ups on every core per row, and a copy of 502
    // frames of 160 x 120 took 17 s on 15 cores against 0.5 s on one. A dithered write keeps
    // OpenImageIO's conversion, which alone knows the dither.
    bool write_scanlines(int ybegin, int yend, int z, TypeDesc format, const void* data, stride_t xstride,
                         stride_t ystride) override {
        if (fd_ < 0 || failed_)
            return false;
        if (ybegin < 0 || yend < ybegin || yend > m_spec.height || z != 0) {
            errorfmt("no rows {} to {} in a frame of {} rows", ybegin, yend, m_spec.height);
            return false;
        }
        const int rowCount = yend - ybegin;
        const void* rows = data;
        if (format == TypeDesc::UNKNOWN)
            format = m_spec.format;
        stride_t zstride = AutoStride;
        ImageSpec::auto_stride(xstride, ystride, zstride, format, m_spec.nchannels, m_spec.width, rowCount);
        const bool packedBytes = format == TypeDesc::UINT8 && xstride == 4 && ystride == stride_t{m_spec.width} * 4;
        if (m_spec.get_int_attribute("oiio:dither", 0) != 0 && format != TypeDesc::UINT8) {
            rows = to_native_rectangle(0, m_spec.width, ybegin, yend, 0, 1, format, data, xstride, ystride, zstride,
                                       scratch_, static_cast<unsigned>(m_spec.get_int_attribute("oiio:dither")), 0,
                                       ybegin, 0);
        } else if (!packedBytes) {
            scratch_.resize(static_cast<size_t>(m_spec.width) * 4 * static_cast<size_t>(rowCount));
            if (!convert_image(4, m_spec.width, rowCount, 1, data, format, xstride, ystride, zstride, scratch_.data(),
                               TypeDesc::UINT8, AutoStride, AutoStride, AutoStride))
                return Fail("cannot convert the pixels of frame " + std::to_string(frames_) + " to 8 bits");
            rows = scratch_.data();
        }
        const size_t rowBytes = static_cast<size_t>(m_spec.width) * 4;
        const int64_t at = (frames_ - 1) * frameBytes_ + int64_t{ybegin} * static_cast<int64_t>(rowBytes);
        if (krl::Status s = WriteAt(rows, rowBytes * static_cast<size_t>(yend - ybegin), at); !s.ok())
            return Fail("cannot write: " + s.text());
        return true;
    }

    // The trailer for the frames written, then the temporary file in the target's place; nothing
    // is left behind when a frame was refused or a write failed.
    bool close() override {
        if (fd_ < 0)
            return !failed_;
        bool ok = !failed_;
        if (ok) {
            auto doc = krldoc::NewSequenceDocument(m_spec.width, m_spec.height, static_cast<int32>(frames_), rate_);
            if (!doc) {
                errorfmt("{}: {}", target_, doc.status().text());
                ok = false;
            } else {
                krldoc::Sequence s = krldoc::SequenceFieldsOfRevert(
                    std::span<const uint8_t, krldoc::kTrailerRecordBytes>(doc->revert.data(), krldoc::kTrailerRecordBytes));
                s.height = static_cast<int16>(m_spec.height - extraLines_);
                s.leading = static_cast<int16>(extraLines_);
                const std::vector<uint8_t> block = krldoc::TrailerBlockOf(s);
                krl::Status written = WriteAt(block.data(), block.size(), frames_ * frameBytes_);
                if (written.ok() && ::fsync(fd_) != 0)
                    written = krl::Status::Failed(std::strerror(errno));
                if (!written.ok()) {
                    errorfmt("{}: cannot write: {}", target_, written.text());
                    ok = false;
                }
            }
        }
        if (::close(fd_) != 0 && ok) {
            errorfmt("{}: cannot write: {}", target_, std::strerror(errno));
            ok = false;
        }
        fd_ = -1;
        if (ok && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            errorfmt("{}: cannot replace it: {}", target_, std::strerror(errno));
            ok = false;
        }
        if (!ok)
            ::unlink(temporary_.c_str());
        failed_ = !ok;
        return ok;
    }

private:
    bool StartSequence(const std::string& name, const ImageSpec& spec) {
        if (fd_ >= 0)
            close();
        failed_ = false;
        target_ = name;
        if (!Acceptable(spec, 1))
            return false;
        rate_ = FramesPerSecOf(spec);
        extraLines_ = spec.get_int_attribute("kinorelle:ExtraLines", 0);
        if (extraLines_ < 0 || extraLines_ >= spec.height) {
            errorfmt("{}: kinorelle:ExtraLines is {}; a frame of {} lines has 0 to {} extra lines", name, extraLines_,
                     spec.height, spec.height - 1);
            return false;
        }
        if (auto doc = krldoc::NewSequenceDocument(spec.width, spec.height, 1, rate_); !doc) {
            errorfmt("{}: {}", name, doc.status().text());
            return false;
        }
        temporary_ = name + ".krl-XXXXXX";
        fd_ = ::mkstemp(temporary_.data());
        if (fd_ < 0) {
            errorfmt("{}: cannot create a file beside it: {}", name, std::strerror(errno));
            return false;
        }
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
        m_spec = spec;
        m_spec.set_format(TypeDesc::UINT8);
        frameBytes_ = int64_t{spec.width} * spec.height * 4;
        frames_ = 1;
        return true;
    }

    bool Append(const ImageSpec& spec) {
        if (fd_ < 0 || failed_) {
            errorfmt("no sequence is open to append a frame to");
            return false;
        }
        if (spec.width != m_spec.width || spec.height != m_spec.height)
            return Fail("frame " + std::to_string(frames_ + 1) + " is " + std::to_string(spec.width) + " x " +
                        std::to_string(spec.height) + " pixels; every frame of a sequence is the size of the first, " +
                        std::to_string(m_spec.width) + " x " + std::to_string(m_spec.height));
        if (!Acceptable(spec, frames_ + 1)) {
            failed_ = true;
            return false;
        }
        if (auto doc = krldoc::NewSequenceDocument(m_spec.width, m_spec.height, static_cast<int32>(frames_ + 1), rate_); !doc)
            return Fail(doc.status().text());
        ++frames_;
        return true;
    }

    // Four channels in one plane of scanlines.
    bool Acceptable(const ImageSpec& spec, int64_t frame) {
        if (spec.nchannels != 4) {
            errorfmt("{}: frame {} has {} channels; a Kinorelle frame is RGBA, 4 channels (oiiotool --ch R,G,B,A=1 adds "
                     "an opaque alpha)",
                     target_, frame, spec.nchannels);
            return false;
        }
        if (spec.depth != 1 || spec.tile_width != 0 || spec.deep) {
            errorfmt("{}: frame {} is not a flat image of scanlines", target_, frame);
            return false;
        }
        return true;
    }

    bool Fail(const std::string& why) {
        errorfmt("{}: {}", target_, why);
        failed_ = true;
        return false;
    }

    krl::Status WriteAt(const void* data, size_t size, int64_t at) {
        return krl::WriteAt(fd_, static_cast<uint64_t>(at), std::span(static_cast<const uint8_t*>(data), size));
    }

    std::string target_, temporary_;
    int fd_ = -1;
    bool failed_ = false;
    int rate_ = kDefaultFramesPerSec;
    int extraLines_ = 0; // of a frame's lines, those below its picture
    int64_t frames_ = 0; // subimages opened, the one being written last
    int64_t frameBytes_ = 0;
    std::vector<unsigned char> scratch_;
};

} // namespace

OIIO_PLUGIN_EXPORTS_BEGIN

OIIO_EXPORT int kinorelle_imageio_version = OIIO_PLUGIN_VERSION;
OIIO_EXPORT const char* kinorelle_imageio_library_version() { return nullptr; }
OIIO_EXPORT ImageInput* kinorelle_input_imageio_create() { return new KinorelleInput; }
OIIO_EXPORT const char* kinorelle_input_extensions[] = {"krl", nullptr};
OIIO_EXPORT ImageOutput* kinorelle_output_imageio_create() { return new KinorelleOutput; }
OIIO_EXPORT const char* kinorelle_output_extensions[] = {"krl", nullptr};

OIIO_PLUGIN_EXPORTS_END

OIIO_PLUGIN_NAMESPACE_END
