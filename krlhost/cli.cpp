// krlhost's command line: the options and operands read into a request for one command, its
// help, and the exit code. The commands themselves live beside it, each in a file of its own.
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "frames.h"
#include "host_images.h"
#include "krlhost/system/host_platform.h"
#include "info.h"
#include "join.h"
#include "modules.h"
#include "open.h"
#include "progress.h"
#include "base/quote.h"
#include "standard_streams.h"
#include "save.h"
#include "thumbnail.h"

namespace {

// Written to standard output when help is asked for, and to standard error when the command line
// ends without a command. The options listed here are matched by hand in RunCommandLine and
// TakeCommonOption, so a change there has to be repeated in this text.
const char* const kProgramHelp =
    "usage: krlhost [--plugins DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Opens and saves files through the format modules (*.QPI) of a plug-in folder.\n"
    "\n"
    "commands:\n"
    "  open IN OUT        open IN through its format module, write the image to OUT (.png or .pam,\n"
    "                     or - for a PNG on standard output; --pam: a PAM)\n"
    "  save IN OUT        save the image IN (.png or .pam) through the module for OUT\n"
    "  info FILE...       what each sequence holds, and why a module would refuse it (- reads one\n"
    "                     from standard input)\n"
    "  frames IN DIR|-    write each frame of IN as its own image file into DIR, or raw RGBA\n"
    "                     (--pam: PAM images) to standard output\n"
    "  join DIR OUT       save the frames of DIR (as frames wrote them, or any pictures) through\n"
    "                     the module for OUT; also join PICTURE... OUT, join - OUT (PAM images),\n"
    "                     join --raw WxH - OUT\n"
    "  thumbnail IN OUT   a small PNG of IN's first frames, for file managers\n"
    "  about [FORMAT]     show the About box of every module, or of one format\n"
    "  list               list the modules found and what each registers\n"
    "  help [COMMAND]     show this text, or the help of one command\n"
    "\n"
    "options (before or after the command):\n"
    "  --plugins DIR      the plug-in folder; default $KRLHOST_PLUGINS, else plugins/ beside\n"
    "                     krlhost, else ../lib/krlhost/plugins beside it\n"
    "  -q, --quiet        no progress bar\n"
    "  -y, --yes          answer the module's boxes with OK at once, without waiting for a key\n"
    "                     (they are still written to standard error)\n"
    "  --                 the end of the options: every argument after it is a file\n"
    "  -h, --help         help; after a command, that command's help\n"
    "  --version          the version of krlhost\n";

// The ranges given here are enforced in RunCommandLine: one digit for --level, 1 to 1024 for
// --threads. The default level is not set there; a missing --level leaves the value that
// OpenRequest starts with.
const char* const kOpenHelp =
    "usage: krlhost open [--level N] [--threads N] [--force] IN OUT\n"
    "       krlhost open [--pam] [--level N] [--threads N] IN -\n"
    "\n"
    "Opens IN through the format module that registers its extension and writes the image to\n"
    "OUT: a PNG (RGBA, 8 bits per channel) or a netpbm PAM (RGB_ALPHA). A PNG also carries the\n"
    "document information (chunk kiNo) that a later save needs; for a PAM, give the original to\n"
    "save with --like. OUT is replaced only once it is complete, and never when it is not a\n"
    "regular file or is IN under another name.\n"
    "\n"
    "With - the image goes to standard output instead, a PNG (--pam: a PAM), once it is whole:\n"
    "an open that fails writes nothing there. For example\n"
    "  krlhost open clip.krl - | convert - clip.jpg\n"
    "\n"
    "  --pam         to standard output, a PAM instead of a PNG\n"
    "  --level N     zlib compression level of a PNG, 0 (none) to 9 (smallest); default 1\n"
    "  --threads N   compress a PNG on N threads, 1 to 1024; default one a core, fewer when\n"
    "                memory is short (the file's bytes are the same for every N)\n"
    "  --force       replace OUT even when it has other hard links (they keep the old file)\n"
    "                or is read-only\n";

const char* const kSaveHelp =
    "usage: krlhost save [--like ORIGINAL] [--convert] [--threads N] [--force] IN OUT\n"
    "\n"
    "Saves the image IN (PNG or PAM) through the format module that writes OUT's extension.\n"
    "The document information comes from IN's kiNo chunk, or from ORIGINAL, the file the image\n"
    "was opened from, when an editor dropped the chunk or IN is a PAM; without either, OUT\n"
    "itself when it is a Kinorelle file whose grid has IN's size. OUT is replaced only\n"
    "after a complete, successful save; on any failure it is left as it was. OUT is never\n"
    "replaced when it is not a regular file or is IN or ORIGINAL under another name.\n"
    "\n"
    "  --like ORIGINAL   take the document information from ORIGINAL\n"
    "  --convert         take a PNG or PAM that is not 8-bit RGBA (16 bits, palette, grey, no\n"
    "                    alpha) by converting it to 8-bit RGBA on the way in; without it such\n"
    "                    an image is refused with what it is\n"
    "  --threads N       decode a PNG on N threads, 1 to 1024; default one a core, fewer\n"
    "                    when memory is short\n"
    "  --force           replace OUT even when it has other hard links (they keep the old\n"
    "                    file) or is read-only\n";

const char* const kAboutHelp =
    "usage: krlhost about [FORMAT]\n"
    "\n"
    "Shows the About box of every module found, or of the module whose format name or\n"
    "extension is FORMAT, in any case (for example: Kinorelle, kinorelle, KRL, krl).\n";

const char* const kListHelp =
    "usage: krlhost list\n"
    "\n"
    "Lists the modules of the plug-in folder with their format name, extensions, file types,\n"
    "what they read and write, and the image modes they support; a file that is not a usable\n"
    "module is listed with the reason.\n";

const char* const kInfoHelp =
    "usage: krlhost info [--json] FILE...\n"
    "       krlhost info [--json] -\n"
    "\n"
    "Describes each FILE as its format module reads it, without reading its frames: the number\n"
    "of frames, their size and extra lines, the frame rate and the stored duration, the grid of\n"
    "rows and columns and the image size it opens to, and the file's length against the length\n"
    "its trailer implies (frames missing at the end, extra bytes). For a file the module\n"
    "refuses it says why. Exits 1 when any FILE cannot be opened. With - the file comes from\n"
    "standard input, a pipe or a redirected file (krlhost info - < clip.krl), and the module\n"
    "judges it whatever its name; each line names it \"standard input\". For ffmpeg it gives the\n"
    "input options for both of frames' streams: raw RGBA (frames IN -) and PAM images\n"
    "(frames --pam IN -).\n"
    "\n"
    "  --json   one JSON array on standard output, an object per FILE\n";

const char* const kFramesHelp =
    "usage: krlhost frames [--threads N] IN DIR\n"
    "       krlhost frames [--pam] IN -\n"
    "\n"
    "Opens IN through its format module and writes each frame, as the module hands it over, to\n"
    "its own image file in DIR (created when missing): frame-0001.png, frame-0002.png, ...\n"
    "(RGBA, 8 bits per channel, the extra lines included), and document.kino, the document\n"
    "information that join needs. DIR must not hold frames already. On a failure nothing is\n"
    "left behind.\n"
    "\n"
    "With - the frames go to standard output instead, raw RGBA (8 bits a channel, every stored\n"
    "line, extra lines included), one frame after the other and nothing else, for example\n"
    "  krlhost frames clip.krl - | ffmpeg -f rawvideo -pix_fmt rgba -s WxH -r FPS -i - -pix_fmt yuv420p clip.mp4\n"
    "where krlhost info clip.krl gives the ffmpeg options that fit. With --pam each frame goes\n"
    "out as a PAM image (RGB_ALPHA, 8 bits) that carries its size, for example\n"
    "  krlhost frames --pam clip.krl - | ffmpeg -f image2pipe -c:v pam -framerate FPS -i - clip.mp4\n"
    "\n"
    "  --pam         to standard output, a stream of PAM images instead of raw RGBA\n"
    "  --threads N   write N frames' PNGs at once, 1 to 1024; default one a core, fewer when\n"
    "                memory is short\n";

// The forms in the usage lines correspond to the operand checks in RunCommandLine's join branch,
// which tells them apart by --raw, --pam, the number of operands and where the - stands. A new
// form needs a change in both places.
const char* const kJoinHelp =
    "usage: krlhost join [--force] [--threads N] [--fps RATE] [--convert] DIR OUT\n"
    "       krlhost join [--force] [--threads N] [--fps RATE] [--convert] PICTURE... OUT\n"
    "       krlhost join [--fps RATE] - OUT\n"
    "       krlhost join --pam [--fps RATE] FILE OUT\n"
    "       krlhost join --raw WxH [--fps RATE] - OUT\n"
    "\n"
    "Saves frames through the format module that writes OUT's extension. OUT is replaced only\n"
    "after a complete, successful save.\n"
    "\n"
    "A DIR that holds document.kino is a sequence as frames wrote it, perhaps edited since: a\n"
    "missing, extra or resized frame is refused with its name before anything is written.\n"
    "A DIR without document.kino, or two or more pictures given one by one, make a new\n"
    "sequence: the DIR's .png and .pam files in natural name order (frame-2 before frame-10),\n"
    "or the pictures in the order given. Every picture must be of the first one's size and\n"
    "8-bit RGBA; one that is not, or cannot be read, is refused with its name before anything\n"
    "is written.\n"
    "\n"
    "With - the frames come from standard input as a stream of PAM images, each with its size,\n"
    "for example\n"
    "  ffmpeg -i clip.mp4 -f image2pipe -c:v pam -pix_fmt rgba - | krlhost join - clip.krl\n"
    "(or from a FILE with --pam). Every image must be 8-bit RGBA of the first one's size: one\n"
    "that is not, or a stream cut short, is refused with the frame's number. With --raw the\n"
    "frames are raw RGBA, W x H pixels each, one after the other, which carry no size:\n"
    "  ffmpeg -i clip.mp4 -f rawvideo -pix_fmt rgba - | krlhost join --raw 640x360 - clip.krl\n"
    "Streamed frames are spooled to a hidden scratch file beside OUT until the input ends (the file's\n"
    "trailer needs their number), so the disk holds them twice until the save is done. Input\n"
    "that ends inside a frame is refused, and nothing is written. A sequence holds as many\n"
    "frames as its grid fits: 432 of 1920 x 1080, 960 of 1000 x 1000; the progress line of a\n"
    "stream read names the most for its frames, and more are refused.\n"
    "\n"
    "  --fps RATE   a new sequence's frame rate: N, N/D or a decimal (24000/1001, 29.97), 0\n"
    "               (none) to 32767; default 25. The file holds a whole rate: another is kept\n"
    "               as the nearest, said in one line\n"
    "  --pam        a stream of PAM images from FILE (join - reads one from standard input)\n"
    "  --convert    take pictures that are not 8-bit RGBA (16 bits, palette, grey, no alpha)\n"
    "               by converting them on the way in\n"
    "  --raw WxH    raw frames of W x H pixels from standard input (given as -)\n"
    "  --threads N  decode N frames' PNGs at once, 1 to 1024; default one a core, fewer when\n"
    "               memory is short\n"
    "  --force      replace an OUT that has other hard links or is read-only\n";

// The limits of --size stand here as plain text, while the parser takes them from
// kThumbnailMaxSize and kThumbnailDefaultSize. Changing either constant means editing this text
// too.
const char* const kThumbnailHelp =
    "usage: krlhost thumbnail [--size N] [--force] IN OUT\n"
    "\n"
    "Writes a PNG (whatever OUT's name; a netpbm PAM for a .pam name) of at most N pixels a\n"
    "side showing IN's first frame, first two frames or first four frames two by two, scaled\n"
    "down as the module hands them over. Only those frames are read. The freedesktop\n"
    "thumbnailer entry that cmake --install puts in share/thumbnailers runs this command.\n"
    "\n"
    "  --size N   the largest side, 1 to 4096 pixels; default 256\n"
    "  --force    replace an OUT that has other hard links or is read-only\n";

// Besides finding the text, this decides which commands exist: RunCommandLine refuses a name that
// gets null here before it reads that command's options. A new command therefore needs an entry
// here as well as its own branch there. The match is exact, so "Open" is not a command.
const char* HelpOf(const std::string& command) {
    if (command == "open")
        return kOpenHelp;
    if (command == "save")
        return kSaveHelp;
    if (command == "about")
        return kAboutHelp;
    if (command == "list")
        return kListHelp;
    if (command == "info")
        return kInfoHelp;
    if (command == "frames")
        return kFramesHelp;
    if (command == "join")
        return kJoinHelp;
    if (command == "thumbnail")
        return kThumbnailHelp;
    return nullptr;
}

// Help texts, with a note in a build without PNG.
void PrintHelp(const char* text, std::FILE* to) {
    std::fputs(text, to);
    // The note follows whichever text was printed, on the same stream, so the help texts
    // themselves can describe PNG without a second version for such builds.
    if (!krlhost::kHavePng)
        std::fputs("\nThis build has no PNG support: images are netpbm PAM (.pam) files only.\n", to);
}

// Returns the exit code that Finish gives for a usage error, so a caller can report a problem and
// leave in one return statement.
int Usage(const std::string& problem) { return krlhost::Finish(krlhost::Status::Usage(problem + " (try krlhost --help)")); }

bool IsHelp(const std::string& a) { return a == "-h" || a == "--help"; }

// v as a whole number from low to high (at most five digits), or nothing.
std::optional<int> WholeNumberIn(const std::string& v, int low, int high) {
    // Five digits at most keep the value at 99999 or below, so atoi cannot overflow. The digit
    // test also refuses signs, spaces and trailing text: "-1", "+5" and "12a" give nothing.
    // Leading zeros count towards the five, so "00640" is 640 but "000640" is refused.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int n = std::atoi(v.c_str());
    return n >= low && n <= high ? std::optional<int>(n) : std::nullopt;
}

// A frame rate as given: N, N/D or a decimal (25, 24000/1001, 29.97), kept as the whole rate a
// file holds, the nearest (halves up; a rate above 0 is kept as 1 at least); exact when that
// is the rate given. Nothing for junk or a rate past 32767.
struct FrameRate {
    int32_t kept = 0;
    bool exact = true;
};
// Brings all three forms to one fraction n/d in whole numbers, then rounds once at the end.
// Without floating point the test for an exact rate is reliable: 25.0 becomes 250/10 and is exact,
// while 29.97 becomes 2997/100, is kept as 30 and is not.
std::optional<FrameRate> FrameRateOf(const std::string& v) {
    // The length limit does more than refuse junk: it keeps every product below within 64 bits.
    // The largest n comes from a fraction of 12 digits or a decimal of 6 and 9 digits, so it stays
    // under 10^15 and can be doubled freely.
    auto digits = [](const std::string& d, size_t most) {
        return !d.empty() && d.size() <= most && d.find_first_not_of("0123456789") == std::string::npos;
    };
    // Call this after digits has accepted the same text, since std::stoull throws on text without
    // a number and on one too large for its type.
    auto number = [](const std::string& d) { return std::stoull(d); };
    uint64_t n = 0, d = 1;
    // The slash is looked for first, so the parts of a fraction must be whole numbers: "24.5/1" is
    // refused because its top holds a dot. A second slash lands in the bottom part and fails the
    // digit test there.
    if (const size_t slash = v.find('/'); slash != std::string::npos) {
        const std::string top = v.substr(0, slash), bottom = v.substr(slash + 1);
        if (!digits(top, 12) || !digits(bottom, 12))
            return std::nullopt;
        n = number(top);
        d = number(bottom);
    } else if (const size_t dot = v.find('.'); dot != std::string::npos) {
        const std::string whole = v.substr(0, dot), fraction = v.substr(dot + 1);
        // Both sides of the dot need at least one digit, so ".5" and "25." are refused.
        if (!digits(whole, 6) || !digits(fraction, 9))
            return std::nullopt;
        d = 1;
        // Makes d ten to the number of decimal places, counting leading zeros of the fraction:
        // 29.97 gives d = 100 and n = 29 * 100 + 97 = 2997, and 1.05 gives 105/100.
        for (size_t k = 0; k < fraction.size(); ++k)
            d *= 10;
        n = number(whole) * d + number(fraction);
    } else {
        if (!digits(v, 6))
            return std::nullopt;
        n = number(v);
    }
    // Reached by a rate such as 25/0; the other two forms leave d at 1 or more. It has to come
    // before the division below.
    if (d == 0)
        return std::nullopt;
    // Adds one half before dividing, all in whole numbers. For 24000/1001 this is (48000 + 1001) /
    // 2002 = 24, and for 12.5, held as 125/10, it is (250 + 10) / 20 = 13.
    uint64_t kept = (2 * n + d) / (2 * d);
    // A small rate such as 0.3 rounds to 0, which would turn it into "no rate"; it becomes 1
    // instead. A rate given as 0 has n = 0 and stays 0.
    if (kept == 0 && n > 0)
        kept = 1;
    // Tested after rounding, so 32767.4 is still accepted as 32767, while 32767.5 rounds to 32768
    // and is refused.
    if (kept > 32767)
        return std::nullopt;
    // The rate is exact when multiplying back gives the same fraction: 50/2 is kept as 25 and 25 *
    // 2 = 50, but 24 * 1001 = 24024 is not 24000.
    return FrameRate{static_cast<int32_t>(kept), n == kept * d};
}

// The options that take a value, and the commands they belong to (null: every command).
bool NeedsValue(const std::string& option, const std::string& command) {
    // Each list of commands has a space at both ends and between names, because the search below
    // is for the name with a space on either side. A name added without them would not be found.
    static const struct {
        const char* option;
        const char* commands;
    } kValued[] = {{"--plugins", nullptr}, {"--like", " save "},  {"--level", " open "},
                   {"--threads", " open save frames join "}, {"--size", " thumbnail "}, {"--fps", " join "},
                   {"--raw", " join "}};
    // An empty command, as the options before the command pass it, searches for two spaces in a
    // row. No list holds that, so there --plugins alone needs a value.
    for (const auto& v : kValued)
        if (option == v.option)
            return v.commands == nullptr || std::string(v.commands).find(" " + command + " ") != std::string::npos;
    return false;
}

// "WxH" as two sizes of 1 to 32767 pixels, or nothing.
std::optional<krlhost::RawFrameSize> FrameSizeOf(const std::string& v) {
    // Splits at the first lower-case x, so "640x360x2" fails on its second part, "360x2", and
    // "640X360" finds no separator. A missing side, as in "640x", is empty text, which
    // WholeNumberIn refuses.
    const size_t x = v.find('x');
    if (x == std::string::npos)
        return std::nullopt;
    const std::optional<int> w = WholeNumberIn(v.substr(0, x), 1, 32767), h = WholeNumberIn(v.substr(x + 1), 1, 32767);
    if (!w || !h)
        return std::nullopt;
    return krlhost::RawFrameSize{*w, *h};
}

// The options every command takes, wherever they stand; true when a was one.
bool TakeCommonOption(const std::string& a) {
    // Takes effect as soon as it is read, through state outside the parser, so unlike the other
    // options it is not carried in HostOptions or in a request.
    if (a == "-q" || a == "--quiet") {
        krlhost::SetProgressShown(false);
        return true;
    }
    if (a == "-y" || a == "--yes") {
        krlhost::AnswerBoxesAtOnce();
        return true;
    }
    return false;
}

} // namespace

namespace {

// Declared here because RunKrlhost calls it before its definition. The unnamed namespaces of one
// source file are the same namespace, so this and the definition below are one function.
int RunCommandLine(int argc, char** argv);

} // namespace

// Every command turns a refused allocation into its own line; this is the net under what lies
// outside them (the command line itself, the line's own words), said without allocating.
int krlhost::RunKrlhost(int argc, char** argv) {
    try {
        return RunCommandLine(argc, argv);
    } catch (const std::bad_alloc&) {
        // Has to be caught ahead of std::exception, its base class, or the general handler would
        // take it and print the library's own wording.
        std::fputs("krlhost: not enough memory\n", stderr);
    } catch (const std::length_error&) {
        // Thrown by strings and vectors asked for more than their largest size, before any
        // allocation is tried, so it is told to the user as a lack of memory too.
        std::fputs("krlhost: not enough memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krlhost: %s\n", e.what());
    }
    // All three handlers come here, so an exception that reaches this point ends as an ordinary
    // failure, not as a usage error.
    return krlhost::kExitFailure;
}

namespace {

// Reads the arguments in two passes over one index: first the options before the command, then
// everything after it, where the command's name decides which options are valid. The results
// gather in local variables, and the branches at the end check the operands, fill one request and
// run it. A problem returns at once through Usage, so no command starts on a line that is partly
// wrong.
int RunCommandLine(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    krlhost::HostOptions options;
    size_t i = 0;
    // Stops at the first argument that is not an option, which is then the command. A lone "-" is
    // one character long and so is not an option, and the size test also protects the look at the
    // first character of an empty argument.
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
        if (IsHelp(args[i])) {
            PrintHelp(kProgramHelp, stdout);
            return krlhost::kExitOk;
        }
        if (args[i] == "--version") {
            std::printf("krlhost %s\n", KRLHOST_VERSION);
            return krlhost::kExitOk;
        }
        // Before the command this ends the first pass only: the next argument is taken as the
        // command, and options after it are still read.
        if (args[i] == "--") {
            ++i;
            break;
        }
        if (TakeCommonOption(args[i]))
            continue;
        if (args[i] == "--plugins" && i + 1 < args.size()) {
            // Steps onto the value here, and the loop's own increment then moves past it.
            options.plugins = args[++i];
            continue;
        }
        // Reached when --plugins is the last argument. An option that belongs to a command, such
        // as --level, is reported as unknown here even though it takes a value.
        if (NeedsValue(args[i], "") && i + 1 == args.size())
            return Usage(args[i] + " needs a value");
        return Usage("unknown option " + args[i]);
    }
    // Also the case when there were options but no command, as in "krlhost -q". Help that was not
    // asked for counts as a usage error, unlike --help above.
    if (i == args.size()) {
        PrintHelp(kProgramHelp, stderr);
        return krlhost::kExitUsage;
    }
    const std::string command = args[i++];
    if (command == "help") {
        // "help --help" asks what help does: the program's help says it.
        const char* text = i < args.size() && !IsHelp(args[i]) ? HelpOf(args[i]) : kProgramHelp;
        // The text can be null only when HelpOf was asked about args[i], so the index is valid in
        // the message.
        if (text == nullptr)
            return Usage("no command " + args[i]);
        PrintHelp(text, stdout);
        return krlhost::kExitOk;
    }
    // Refuses an unknown command before its options are looked at, so that the error names the
    // command and not an option it could not know. The branch for list at the end depends on this
    // check.
    const char* help = HelpOf(command);
    if (help == nullptr)
        return Usage("no command " + command);

    // The command's own options, then its operands.
    std::vector<std::string> operands;
    // The optional values keep "not given" apart from every value a user can give. That matters
    // most for fps, where 0 is itself a valid rate. An option given twice keeps its last value.
    std::optional<std::string> like;
    bool force = false;
    std::optional<int> level;
    std::optional<unsigned> threads;
    bool json = false;
    bool convert = false;
    std::optional<int> size;
    std::optional<int32_t> fps;
    std::string fpsGiven; // when fps is the given rate rounded
    bool pam = false;
    std::optional<krlhost::RawFrameSize> raw;
    bool optionsEnded = false;
    for (; i < args.size(); ++i) {
        // Refers to the option's own element of args, which does not change during the loop. After
        // ++i below, a is still the option and args[i] its value, as the error messages need.
        const std::string& a = args[i];
        // Everything after "--" is an operand, including a second "--" and names that look like
        // options.
        if (optionsEnded) {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (TakeCommonOption(a))
            continue;
        // Arguments are handled from left to right, so a wrong option before --help is reported
        // first, and anything after it is not read.
        if (IsHelp(a)) {
            PrintHelp(help, stdout);
            return krlhost::kExitOk;
        }
        // Catches a missing value once for all the options this command takes, so that the
        // branches below can rely on one. An option of another command falls through and is
        // reported as unknown: "save --level" does not ask for a value.
        if (i + 1 == args.size() && NeedsValue(a, command))
            return Usage(a + " needs a value");
        if (a == "--like" && command == "save" && i + 1 < args.size()) {
            // The value is taken as it stands, even when it begins with a dash: in "--like -q OUT"
            // the original is the file -q.
            like = args[++i];
        } else if (a == "--level" && command == "open" && i + 1 < args.size()) {
            const std::string& v = args[++i];
            // Exactly one digit is accepted, so "10" and "05" are refused and the subtraction
            // below gives 0 to 9.
            if (v.size() != 1 || v[0] < '0' || v[0] > '9')
                return Usage("--level takes 0 to 9, not " + v);
            level = v[0] - '0';
        } else if (a == "--threads" && NeedsValue(a, command) && i + 1 < args.size()) {
            const std::optional<int> n = WholeNumberIn(args[++i], 1, 1024);
            if (!n)
                return Usage("--threads takes 1 to 1024, not " + args[i]);
            threads = static_cast<unsigned>(*n);
        } else if (a == "--force" && (command == "open" || command == "save" || command == "join" || command == "thumbnail")) {
            force = true;
        } else if (a == "--convert" && (command == "save" || command == "join")) {
            convert = true;
        } else if (a == "--fps" && command == "join" && i + 1 < args.size()) {
            const std::optional<FrameRate> rate = FrameRateOf(args[++i]);
            if (!rate)
                return Usage("--fps takes a rate of 0 to 32767 frames a second, as 25, 24000/1001 or 29.97, not " + args[i]);
            fps = rate->kept;
            // Both variables are set together, so a later --fps also clears the text of an earlier
            // one: "--fps 29.97 --fps 25" leaves 25 and an empty text. The text is kept as typed,
            // since the rounded number no longer shows what was asked for.
            fpsGiven = rate->exact ? std::string() : args[i];
        } else if (a == "--pam" && (command == "join" || command == "frames" || command == "open")) {
            pam = true;
        } else if (a == "--raw" && command == "join" && i + 1 < args.size()) {
            raw = FrameSizeOf(args[++i]);
            if (!raw)
                return Usage("--raw takes the frame size as WxH (1 to 32767 each, as 640x360), not " + args[i]);
        } else if (a == "--json" && command == "info") {
            json = true;
        } else if (a == "--size" && command == "thumbnail" && i + 1 < args.size()) {
            size = WholeNumberIn(args[++i], 1, krlhost::kThumbnailMaxSize);
            if (!size)
                return Usage("--size takes 1 to " + std::to_string(krlhost::kThumbnailMaxSize) + ", not " + args[i]);
        } else if (a == "--plugins" && i + 1 < args.size()) {
            // The folder can be given after the command as well, and then replaces one given
            // before it.
            options.plugins = args[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            // A file whose name starts with a dash is named after "--".
            std::error_code error;
            // The form with an error code does not throw; a path that cannot be examined counts as
            // missing and gets the plain message below. When the file does exist, Finish is called
            // directly so that the advice about -- stands without Usage's pointer to --help.
            if (std::filesystem::exists(a, error))
                return krlhost::Finish(krlhost::Status::Usage("unknown option " + a + " for " + command +
                                                      "; to name the file " + krlhost::QuoteName(a) + ", put -- before it (krlhost " +
                                                      command + " -- " + krlhost::QuoteName(a) + " ...)"));
            return Usage("unknown option " + a + " for " + command);
        } else {
            // A lone "-" arrives here too, because the branch above wants more than one character.
            // Whether it may stand for a standard stream is decided by each command's checks
            // below.
            operands.push_back(a);
        }
    }

    // Ctrl-C (and SIGTERM, SIGHUP) sets a flag that the host's abortProc reports, so the module
    // stops at its next step and the command ends the operation cleanly.
    krlhost::InstallStopHandler();
    if (command == "open" || command == "save") {
        if (operands.size() != 2)
            return Usage(command + " takes two files, IN and OUT");
        if (command == "open") {
            if (pam && operands[1] != krlhost::kStandardStream)
                return Usage("open --pam writes to standard output: open --pam IN - (a file's name gives its kind)");
            krlhost::OpenRequest request{operands[0], operands[1]};
            request.pam = pam;
            // Set only when given, so that OpenRequest's own default stays in force otherwise.
            if (level)
                request.level = *level;
            // 0 stands for "not given" here and in the other requests. It cannot be mistaken for a
            // user's choice, because --threads accepts nothing below 1.
            request.threads = threads.value_or(0);
            request.force = force;
            return krlhost::Finish(krlhost::RunOpen(options, request));
        }
        krlhost::SaveRequest save{operands[0], operands[1], like};
        save.threads = threads.value_or(0);
        save.convert = convert;
        save.force = force;
        return krlhost::Finish(krlhost::RunSave(options, save));
    }
    if (command == "info") {
        if (operands.empty())
            return Usage("info takes one or more files");
        // Standard input can be read through once, so a second - would find nothing left.
        if (std::count(operands.begin(), operands.end(), krlhost::kStandardStream) > 1)
            return Usage("info reads standard input (-) once");
        return krlhost::Finish(krlhost::RunInfo(options, krlhost::InfoRequest{operands, json}));
    }
    if (command == "join") {
        // The checks of join build on each other: once --raw and --pam are known not to be
        // combined, each is tested for its own operands, and from then on there are at least two
        // operands in every form. The iterator arithmetic below relies on that.
        if (raw && pam)
            return Usage("join takes --raw WxH or --pam, not both");
        if (raw && (operands.size() != 2 || operands[0] != krlhost::kStandardStream))
            return Usage("join --raw takes - (standard input) and OUT");
        if (pam && operands.size() != 2)
            return Usage("join --pam takes a stream of PAM images (- for standard input, or a file) and OUT");
        if (!raw && operands.size() < 2)
            return Usage("join takes a folder and a file, DIR and OUT (or pictures, then OUT)");
        // Standard input alone is a stream of PAM images, which carries its frames' size.
        if (!raw && operands.size() == 2 && operands[0] == krlhost::kStandardStream)
            pam = true;
        // Searches all operands but the last, which is OUT; find returns the end of that range
        // when there is no - among them. What is refused is a - mixed with pictures, as in "join
        // a.png - clip.krl", since "join - clip.krl" has been turned into a PAM stream just above.
        if (!raw && !pam && std::find(operands.begin(), operands.end() - 1, krlhost::kStandardStream) != operands.end() - 1)
            return Usage("join reads standard input (-) alone: join - OUT (a stream of PAM images) or join --raw WxH - OUT");
        krlhost::JoinRequest request;
        // Everything before the last operand is input, whether that is one folder, one stream or a
        // list of pictures, and the order given is kept.
        request.inputs.assign(operands.begin(), operands.end() - 1);
        request.output = operands.back();
        request.framesPerSec = fps;
        request.framesPerSecGiven = fpsGiven;
        request.convert = convert;
        request.raw = raw;
        request.pam = pam;
        request.threads = threads.value_or(0);
        request.force = force;
        return krlhost::Finish(krlhost::RunJoin(options, request));
    }
    if (command == "frames" || command == "thumbnail") {
        // Both commands take exactly two operands, so they share this check and differ in the
        // wording of the message.
        if (operands.size() != 2)
            return Usage(command + (command == "frames" ? " takes a file and a folder, IN and DIR (or -)"
                                                        : " takes two files, IN and OUT"));
        if (command == "frames") {
            if (pam && operands[1] != krlhost::kStandardStream)
                return Usage("frames --pam writes to standard output: frames --pam IN -");
            return krlhost::Finish(
                krlhost::RunFrames(options, krlhost::FramesRequest{operands[0], operands[1], threads.value_or(0), pam}));
        }
        return krlhost::Finish(krlhost::RunThumbnail(
            options, krlhost::ThumbnailRequest{operands[0], operands[1], size.value_or(krlhost::kThumbnailDefaultSize), force}));
    }
    if (command == "about") {
        if (operands.size() > 1)
            return Usage("about takes at most one format");
        // No operand is passed on as no format at all, which asks for the box of every module.
        return krlhost::Finish(
            krlhost::RunAbout(options, operands.empty() ? std::nullopt : std::optional<std::string>(operands[0])));
    }
    // Only list can get here: HelpOf has refused unknown names, and each of the other commands has
    // returned above. A command added to HelpOf without a branch of its own would run as list.
    if (!operands.empty())
        return Usage("list takes no arguments");
    return krlhost::Finish(krlhost::RunList(options));
}

} // namespace
