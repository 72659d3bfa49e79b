/*
 * Builds layer names that carry a frame's number and delay, and reads both back out of names.
 * FrameOfName parses a name strictly from its first character, while DelayOfName searches the
 * whole of it, so it also serves names of other forms. RateOfLayerNames and DelaysOfLayerNames run
 * DelayOfName over a list and drop names without a positive delay.
 */
#include "frame_names.h"

#include <algorithm>
#include <map>

namespace krlgimp {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Past any real delay, and small enough that a name's digits cannot overflow.
constexpr int64_t kDelayCeiling = 1'000'000'000;

} // namespace

int32_t FrameMilliseconds(int16 framesPerSec) {
    // Adding half the divisor rounds to the nearest: 15 gives (1000 + 7) / 15 = 67.
    return framesPerSec > 0 ? (1000 + framesPerSec / 2) / framesPerSec : 100;
}

std::string FrameName(int32_t k, int16 framesPerSec) {
    return "Frame " + std::to_string(k + 1) + " (" + std::to_string(FrameMilliseconds(framesPerSec)) + "ms) (replace)";
}

std::optional<int32_t> FrameOfName(std::string_view name, int32_t numFrames) {
    constexpr std::string_view kPrefix = "Frame ";
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    size_t i = kPrefix.size();
    int64_t n = 0;
    const size_t digits = i;
    // Stopping once n passes numFrames keeps a long run of digits from overflowing; the range test
    // below then refuses the name.
    while (i < name.size() && IsDigit(name[i]) && n <= numFrames)
        n = n * 10 + (name[i++] - '0');
    if (i == digits || n < 1 || n > numFrames)
        return std::nullopt;
    if (i != name.size() && !(name.substr(i, 2) == " (" && name.back() == ')'))
        return std::nullopt;
    return static_cast<int32_t>(n - 1);
}

std::optional<int64_t> DelayOfName(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (!IsDigit(name[i]))
            continue;
        int64_t ms = 0;
        size_t j = i;
        for (; j < name.size() && IsDigit(name[j]); ++j)
            ms = std::min<int64_t>(ms * 10 + (name[j] - '0'), kDelayCeiling);
        if (name.substr(j, 2) == "ms")
            return ms;
        // Goes on after this run of digits: in "Frame 3 (67ms)" the 3 is passed over and 67 is
        // returned.
        i = j;
    }
    return std::nullopt;
}

std::optional<int16_t> RateOfLayerNames(const std::vector<std::string>& names, int16_t maxRate) {
    std::map<int64_t, int> count;
    std::optional<int64_t> best;
    for (const std::string& name : names) {
        const std::optional<int64_t> ms = DelayOfName(name);
        if (!ms || *ms <= 0)
            continue;
        const int n = ++count[*ms];
        if (!best || n > count[*best])
            best = *ms;
    }
    if (!best)
        return std::nullopt;
    // A delay of 3000 gives (1000 + 1500) / 3000 = 0, which the clamp lifts to 1; maxRate must be
    // at least 1.
    return static_cast<int16_t>(std::clamp<int64_t>((1000 + *best / 2) / *best, 1, maxRate));
}

std::vector<int64_t> DelaysOfLayerNames(const std::vector<std::string>& names) {
    std::vector<int64_t> out;
    for (const std::string& name : names)
        if (const std::optional<int64_t> ms = DelayOfName(name); ms && *ms > 0)
            out.push_back(*ms);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace krlgimp
