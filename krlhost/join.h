// krlhost join: frames put back together into a sequence through the module, whose save asks
// for them one cell at a time: the frames of a folder that frames wrote, or a new sequence of
// pictures, of raw frames or of a stream of PAM images (new_sequence.cpp).
//
// Every form shares the pictures that become frames, read through one pair of functions
// whatever the form, and the save that asks for the frames one cell at a time. A frame is fetched by its index through a function, so a form may read its frames
// however it likes (one file each, or a spooled stream) and another way of fetching them (a
// pipeline decoding ahead) can take its place without touching the save.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "document/document.h"
#include "host_images.h"
#include "document/sequence.h"

namespace krlhost {

// Raw frames: width x height pixels of RGBA, 8 bits a channel, one frame after the other.
struct RawFrameSize {
    int32 width = 0, height = 0;
};

struct JoinRequest {
    // One folder (frame files and the document file as frames left them, or pictures only);
    // two or more pictures; "-" with raw; "-" or a file with pam.
    std::vector<std::string> inputs;
    std::string output;                // a file a module writes
    std::optional<int32> framesPerSec; // a new sequence's rate; 25 when not given
    bool convert = false;              // pictures other than 8-bit RGBA are converted, not refused
    std::string framesPerSecGiven;     // the rate as given when framesPerSec is it rounded
    std::optional<RawFrameSize> raw;   // --raw WxH: raw frames from standard input
    bool pam = false;                  // a stream of PAM images, each with its size
    unsigned threads = 0;              // threads decoding each PNG, 0 for one a core
    bool force = false;                // replace a hard-linked or read-only output
};

// The frame rate of a new sequence when none is given.
inline constexpr int32 kDefaultFramesPerSec = 25;

// Saves frames through the module: those of a folder frames wrote, or a new sequence of
// pictures, of raw frames or of a stream of PAM images. A missing, extra, resized or unreadable frame is refused with its
// name before anything is written; OUT is replaced only by a complete save.
Status RunJoin(const HostOptions& options, const JoinRequest& request);

// ---- What the forms of join share ----

// A picture opened to become a frame: 8-bit RGBA as it is, other pixels converted when convert
// (those the conversion takes), else refused saying what they are. converted, when given, is
// set to whether it was converted.
Expected<std::unique_ptr<RowReader>> OpenFramePicture(const std::string& path, bool convert, bool* converted = nullptr,
                                                       unsigned threads = 0);

// The picture's rows into the module's buffer for the cell in rec (the picture is the
// sequence's frame size).
Status ReadPictureInto(const std::string& path, const Sequence& s, bool convert, FormatRecord& rec, unsigned threads = 0);

// Fills rec's cell with frame index (from 0) of the sequence; a failure's text names the file.
using FrameReader = std::function<Status(int32 index, FormatRecord& rec)>;

// The frames of the sequence from files (one a frame, in order), each decoded on a worker of
// its own while the save takes the ones before: up to threads frames (0: one a core) held at
// once. A frame asked for out of order is read straight from its file.
FrameReader ReadFramesAhead(const std::vector<std::string>& files, const Sequence& s, bool convert, unsigned threads);

// Makes out ready for a join: the target refused as open and save refuse theirs (a FIFO, a
// device, a folder; a hard-linked or read-only file unless --force), then the temporary.
Status PrepareJoinOutput(SafeOutput& out, const JoinRequest& request);

// Saves the sequence of doc through plugin into out (created, not yet committed), asking
// readFrame for each cell, and commits out when the module's save succeeded. threads is the
// command's count (0: one a core): with more than one, the output's pages are made ahead of
// the module's writes (PagesAhead).
Status SaveFrames(const PluginEntry& plugin, SafeOutput& out, const std::string& output, const Document& doc,
                  const Sequence& sequence, const FrameReader& readFrame, unsigned threads);

// The new sequence forms: pictures (a folder's in natural name order, or those given in
// order), and raw frames or a stream of PAM images from standard input (or, for PAM, a file).
Status JoinPictures(const HostOptions& options, const std::vector<std::string>& pictures, const JoinRequest& request);
Status JoinStream(const HostOptions& options, const JoinRequest& request);

// Natural name order: runs of digits compare by their value, so frame-2 comes before frame-10.
bool NaturalLess(const std::string& a, const std::string& b);

// The pictures of a folder that holds no document file: its files with an image extension,
// in natural name order (names starting with a dot are passed over).
std::vector<std::string> PicturesIn(const std::string& folder);

} // namespace krlhost
