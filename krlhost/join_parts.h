// What every form of krlhost join shares: the pictures that become frames, read through one
// pair of functions whatever the form, and the save that asks for the frames one cell at a
// time. A frame is fetched by its index through a function, so a form may read its frames
// however it likes (one file each, or a spooled stream) and another way of fetching them (a
// pipeline decoding ahead) can take its place without touching the save.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "document.h"
#include "host_images.h"
#include "join.h"
#include "sequence.h"

namespace krlhost {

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
