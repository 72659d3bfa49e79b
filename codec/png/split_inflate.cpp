// Spans of one zlib stream inflated on the pool, each from the first block that starts in it,
// and joined in order where each starts exactly where the one before it ended.
#include "split_inflate.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "checksums.h"
#include "png_filter.h"

namespace krlcodec {

namespace {

constexpr size_t kWindow = 32768;
constexpr size_t kReadMore = size_t{64} << 10; // input read past what is held, at a time
constexpr size_t kStep = size_t{64} << 10;     // output of one inflate call
constexpr int kMaxTries = 1 << 14;               // block starts tried in one span

// The made-up windows: byte j reads j & 255 in the first and (j & 255) + (j >> 8) + 1 in the
// second (modulo 256), which differ for every j. A byte made from window byte j thus differs
// between the two runs, and the pair gives j back; a byte the stream itself makes is the same
// in both.
const std::array<std::array<uint8_t, kWindow>, 2>& MadeUpWindows() {
    static const auto windows = [] {
        auto w = std::make_unique<std::array<std::array<uint8_t, kWindow>, 2>>();
        for (size_t j = 0; j < kWindow; ++j) {
            (*w)[0][j] = static_cast<uint8_t>(j);
            (*w)[1][j] = static_cast<uint8_t>((j & 255) + (j >> 8) + 1);
        }
        return w;
    }();
    return *windows;
}

// A worker's two raw inflates and the second's output, kept in the pool's task scratch (freed by
// the thread's own loop).
struct Streams {
    z_stream z[2]{};
    bool ready[2]{};
    std::vector<uint8_t> follow;
    Streams() = default;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    ~Streams() {
        for (int i = 0; i < 2; ++i)
            if (ready[i])
                inflateEnd(&z[i]);
    }
    z_stream* Get(int i) {
        if (ready[i]) {
            inflateReset(&z[i]);
            return &z[i];
        }
        z[i] = z_stream{};
        ready[i] = inflateInit2(&z[i], -15) == Z_OK;
        return ready[i] ? &z[i] : nullptr;
    }
};

// A span's input: stream bytes from base on, read from the file as the inflates need them.
struct Input {
    int fd;
    const PngChunkTable* table;
    uint64_t base, end; // end: the stream's deflate data ends there (its Adler-32 follows)
    std::vector<uint8_t>* bytes;

    // Reads on to stream byte upTo (or the end), moving the streams' places along.
    bool Extend(uint64_t upTo, std::initializer_list<z_stream*> streams) {
        upTo = std::min(upTo, end);
        const uint64_t have = base + bytes->size();
        if (upTo <= have)
            return true;
        size_t used[2] = {};
        size_t k = 0;
        for (z_stream* z : streams)
            used[k++] = z != nullptr ? static_cast<size_t>(z->next_in - bytes->data()) : 0;
        const size_t old = bytes->size();
        bytes->resize(old + static_cast<size_t>(upTo - have));
        if (!ReadStream(fd, *table, have, std::span(bytes->data() + old, bytes->size() - old)))
            return false;
        k = 0;
        for (z_stream* z : streams) {
            if (z != nullptr) {
                z->next_in = bytes->data() + used[k];
                z->avail_in = static_cast<uInt>(bytes->size() - used[k]);
            }
            ++k;
        }
        return true;
    }
    uint64_t BitAt(const z_stream* z) const {
        return 8 * (base + static_cast<uint64_t>(z->next_in - bytes->data())) - static_cast<uint64_t>(z->data_type & 63);
    }
    // Puts z at stream bit `bit` with the window dict (none when empty).
    bool Begin(z_stream* z, uint64_t bit, std::span<const uint8_t> dict) {
        if (bit / 8 < base || !Extend(bit / 8 + 1, {}) || bit / 8 >= base + bytes->size())
            return false;
        if (!dict.empty() && inflateSetDictionary(z, dict.data(), static_cast<uInt>(dict.size())) != Z_OK)
            return false;
        size_t at = static_cast<size_t>(bit / 8 - base);
        const int skip = static_cast<int>(bit % 8);
        if (skip != 0) {
            if (inflatePrime(z, 8 - skip, (*bytes)[at] >> skip) != Z_OK)
                return false;
            ++at;
        }
        z->next_in = bytes->data() + at;
        z->avail_in = static_cast<uInt>(bytes->size() - at);
        return true;
    }
};

// Whether a dynamic Huffman block's header can start at bit `bit` of bytes: the counts in
// range and the code lengths' code complete, as every encoder writes it and zlib requires.
bool MayStartDynamicBlock(std::span<const uint8_t> bytes, uint64_t bit) {
    // 17 bits of counts, then up to 19 lengths of 3 bits: two 8-byte loads hold them.
    const uint64_t lengthsAt = bit + 17;
    if (lengthsAt / 8 + 8 > bytes.size())
        return false;
    const auto load = [&bytes](uint64_t at) {
        uint64_t v;
        std::memcpy(&v, bytes.data() + at / 8, 8);
        return v >> (at % 8);
    };
    const uint64_t head = load(bit);
    // Bit 0 says whether the block is the final one; bits 1-2 its type, 2 for dynamic codes.
    if (((head >> 1) & 3) != 2 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29)
        return false;
    const unsigned lengths = static_cast<unsigned>((head >> 13) & 15) + 4;
    const uint64_t codes = load(lengthsAt);
    unsigned kraft = 0;
    for (unsigned i = 0; i < lengths; ++i)
        if (const unsigned len = static_cast<unsigned>((codes >> (3 * i)) & 7); len != 0)
            kraft += 128u >> len;
    return kraft == 128;
}

// Sixteen byte lanes, as the filters use them (png_filter.cpp).
using Lanes = uint8_t __attribute__((vector_size(16)));

// h[i] = 0 where x[i] == y[i], else 128 + the high bits of the window byte the pair names;
// false where a pair names none (y - x - 1 must be below 128).
bool Mark(const uint8_t* x, const uint8_t* y, uint8_t* h, size_t n) {
    size_t i = 0;
    Lanes wrong{};
    for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
        Lanes a, b;
        std::memcpy(&a, x + i, sizeof a);
        std::memcpy(&b, y + i, sizeof b);
        const Lanes differ = reinterpret_cast<Lanes>(a != b); // 0xFF or 0 a lane
        const Lanes hi = b - a - 1;
        wrong |= differ & hi & 0x80;
        const Lanes m = differ & (hi | 0x80);
        std::memcpy(h + i, &m, sizeof m);
    }
    unsigned tail = 0;
    for (; i < n; ++i) {
        const unsigned differ = x[i] != y[i];
        const unsigned hi = static_cast<uint8_t>(y[i] - x[i] - 1);
        tail |= differ & (hi >> 7);
        h[i] = static_cast<uint8_t>(differ * (128 | hi));
    }
    for (size_t k = 0; k < sizeof(Lanes); ++k)
        tail |= wrong[k];
    return tail == 0;
}

// Makes n more bytes with z into out (the same place in the stream as the span's first inflate).
bool Follow(z_stream* z, std::vector<uint8_t>& out, size_t n) {
    if (out.size() < n)
        out.resize(n);
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(n);
    while (z->avail_out > 0) {
        const int rc = inflate(z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK)
            return false;
    }
    return z->avail_out == 0;
}

} // namespace

struct SplitInflater::Span {
    size_t index = 0;
    uint64_t from = 0, to = 0; // nominal stream bytes
    bool first = false, last = false;
    size_t cap = 0; // the most bytes it may make
    std::vector<uint8_t> packed; // stream bytes from `from` on
    std::vector<uint8_t> out;
    std::vector<uint8_t> high; // per byte of out: 0, or 128 + the high bits of the window byte it copies
    size_t made = 0;
    uint32_t adler = 1; // of out[0, made), once filled in
    uint64_t startBit = 0, endBit = 0;
    bool ended = false; // made by the final block
    bool ok = false;
    using Share = IdatCrcShare;
    std::vector<Share> shares; // CRC shares of [from, to), with checkCrc
    // The span before, whose last 32 KB (with what came before it, where it made less) fill in
    // this one's copies from the window; then this one's, for the next.
    Span* before = nullptr;
    std::vector<uint8_t> window;
    bool windowReady = false, windowOk = false;

    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;

    enum class Run { boundary, ended, failed };

    // Inflates with a from where it stands until a block boundary at or past stopBit, or the
    // final block's end. With b (standing where a does, with the other made-up window), each
    // piece a makes is made by b too and compared: high marks the bytes copied from the window.
    Run Inflate(Input& in, z_stream* a, z_stream* b, uint64_t stopBit, Streams* scratch) {
        for (;;) {
            // At the stream's end the input may run out with output still to come.
            if (a->avail_in == 0 && !in.Extend(in.base + in.bytes->size() + kReadMore, {a, b}))
                return Run::failed;
            if (made == cap)
                return Run::failed;
            const size_t room = std::min(cap - made, kStep);
            if (out.size() < made + room)
                out.resize(made + room);
            a->next_out = out.data() + made;
            a->avail_out = static_cast<uInt>(room);
            const int rc = inflate(a, Z_BLOCK);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                return Run::failed;
            const size_t n = room - a->avail_out;
            if (rc == Z_BUF_ERROR && n == 0)
                return Run::failed; // no way on: the stream ends inside a block
            if (b != nullptr && n > 0) {
                if (!Follow(b, scratch->follow, n))
                    return Run::failed;
                if (high.size() < made + n)
                    high.resize(made + n);
                const uint8_t* x = out.data() + made;
                const uint8_t* y = scratch->follow.data();
                uint8_t* h = high.data() + made;
                if (!Mark(x, y, h, n))
                    return Run::failed;
            }
            made += n;
            if (rc == Z_STREAM_END) {
                endBit = in.BitAt(a);
                ended = true;
                return Run::ended;
            }
            if ((a->data_type & 128) != 0 && in.BitAt(a) >= stopBit) { // between two blocks
                endBit = in.BitAt(a);
                return Run::boundary;
            }
        }
    }

    void Reset() {
        made = 0;
        ended = false;
    }
    // For the next span scheduled: its buffers kept, whose pages are in place.
    void Recycle() {
        Reset();
        shares.clear();
        ok = done = false;
        windowReady = windowOk = false;
        before = nullptr;
        startBit = endBit = 0;
        adler = 1;
    }

    void Decode(int fd, const PngChunkTable& table, uint64_t streamEnd, bool checkCrc) {
        ok = false;
        bool decoded = false;
        try {
            Input in{fd, &table, from, streamEnd, &packed};
            packed.clear();
            if (in.Extend(to, {})) {
                if (checkCrc)
                    shares = IdatCrcSharesOf(table, from, std::span(packed.data(), static_cast<size_t>(to - from)));
                decoded = Work(in);
            }
        } catch (const std::bad_alloc&) {
            decoded = false;
        }
        // The bytes copied from the window, once the span before has its own: always waited
        // for, so that the next span never waits on one that gave up. The last 32 KB first,
        // which are the next span's window and go to it at once: the spans wait on each other
        // for that much, and fill in the rest side by side.
        std::vector<uint8_t> earlier;
        bool filled = decoded;
        try {
            if (before != nullptr) {
                std::unique_lock lock(before->mutex);
                before->doneSignal.wait(lock, [this] { return before->windowReady; });
                filled = filled && before->windowOk;
                if (filled)
                    earlier = before->window;
            }
            const size_t split = made > kWindow ? made - kWindow : 0;
            if (filled && !first)
                filled = FillIn(earlier, split, made);
            if (filled) {
                if (made >= kWindow) {
                    window.assign(out.begin() + static_cast<std::ptrdiff_t>(made - kWindow),
                                  out.begin() + static_cast<std::ptrdiff_t>(made));
                } else {
                    window = earlier;
                    window.insert(window.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made));
                    if (window.size() > kWindow)
                        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kWindow));
                }
            }
        } catch (const std::bad_alloc&) {
            filled = false;
        }
        {
            std::lock_guard lock(mutex);
            windowOk = filled;
            windowReady = true;
            doneSignal.notify_all();
        }
        if (filled && !first)
            filled = FillIn(earlier, 0, made > kWindow ? made - kWindow : 0);
        if (filled)
            adler = Adler32(1, out.data(), made);
        std::lock_guard lock(mutex);
        ok = filled;
        done = true;
        doneSignal.notify_all();
    }

    // Fills in out[from, to) the bytes copied from the window before the span, earlier (its
    // last bytes, 32 KB but at the stream's start); false for a copy from before the stream.
    bool FillIn(const std::vector<uint8_t>& earlier, size_t from, size_t to) {
        uint8_t* o = out.data();
        const uint8_t* h = high.data();
        if (earlier.size() == kWindow) {
            size_t i = from;
            for (; i + 8 <= to; i += 8) {
                uint64_t marks;
                std::memcpy(&marks, h + i, 8);
                if (marks == 0)
                    continue;
                for (size_t k = i; k < i + 8; ++k) {
                    const uint8_t v = earlier[o[k] | size_t{h[k] & 127u} << 8];
                    o[k] = h[k] != 0 ? v : o[k];
                }
            }
            for (; i < to; ++i)
                if (h[i] != 0)
                    o[i] = earlier[o[i] | size_t{h[i] & 127u} << 8];
            return true;
        }
        for (size_t i = from; i < to; ++i) {
            if (h[i] == 0)
                continue;
            const size_t back = kWindow - (o[i] | size_t{h[i] & 127u} << 8);
            if (back > earlier.size())
                return false;
            o[i] = earlier[earlier.size() - back];
        }
        return true;
    }

    bool Work(Input& in) {
        Streams& streams = ThreadPool::Scratch().Get<Streams>();
        const uint64_t stopBit = last ? UINT64_MAX : 8 * to;
        if (first) {
            z_stream* a = streams.Get(0);
            Reset();
            startBit = 8 * from;
            if (a == nullptr || !in.Begin(a, startBit, {}))
                return false;
            return Inflate(in, a, nullptr, stopBit, nullptr) != Run::failed;
        }
        const auto& windows = MadeUpWindows();
        int tries = 0;
        size_t wasted = 0; // bytes made from false starts: a hostile span gives up, not hangs
        for (uint64_t bit = 8 * from; bit < 8 * to && tries < kMaxTries && wasted <= 4 * cap; ++bit) {
            if (!MayStartDynamicBlock(packed, bit - 8 * from))
                continue;
            ++tries;
            z_stream* a = streams.Get(0);
            z_stream* b = streams.Get(1);
            if (a == nullptr || b == nullptr)
                return false;
            Reset();
            if (!in.Begin(a, bit, windows[0]) || !in.Begin(b, bit, windows[1]))
                continue;
            if (Inflate(in, a, b, stopBit, &streams) == Run::failed) {
                wasted += made;
                continue;
            }
            startBit = bit;
            return true;
        }
        return false;
    }

    void Wait() {
        std::unique_lock lock(mutex);
        doneSignal.wait(lock, [this] { return done; });
    }
};

namespace {

} // namespace

SplitInflater::SplitInflater(int fd, const PngChunkTable& table, ThreadPool& pool, size_t budget, bool checkCrc)
    : fd_(fd), table_(table), crcs_(table), pool_(pool), budget_(budget), checkCrc_(checkCrc) {}

SplitInflater::~SplitInflater() {
    for (auto& s : window_)
        s->Wait();
}

std::unique_ptr<SplitInflater> SplitInflater::Start(int fd, const PngChunkTable& table, ThreadPool& pool,
                                                    size_t spanOutput, size_t budget, bool checkCrc,
                                                    size_t minSpanBytes) {
    const PngLayout& l = table.layout;
    if (l.interlace != 0 || table.streamLength < 6 || pool.threads() < 2)
        return nullptr;
    uint8_t head[2];
    if (!ReadStream(fd, table, 0, head))
        return nullptr;
    if ((head[0] & 0x0F) != 8 || (head[0] >> 4) > 7 || (head[1] & 0x20) != 0 || (head[0] * 256 + head[1]) % 31 != 0)
        return nullptr;
    const uint64_t deflate = table.streamLength - 6;
    const uint64_t rows = uint64_t{l.height} * (l.rowBytes + 1);
    // Spans of about spanOutput bytes of rows each, by the stream's own ratio.
    const uint64_t span = std::max<uint64_t>(minSpanBytes, rows == 0 ? deflate : spanOutput * deflate / rows);
    const uint64_t count = (deflate + span - 1) / span;
    if (count < 2 || count > (uint64_t{1} << 24))
        return nullptr;
    auto self = std::unique_ptr<SplitInflater>(new SplitInflater(fd, table, pool, budget, checkCrc));
    self->line_ = l.rowBytes + 1;
    self->spanBytes_ = span;
    self->spanCount_ = static_cast<size_t>(count);
    self->spanOutput_ = static_cast<size_t>(std::min<uint64_t>(rows, spanOutput + spanOutput / 4));
    self->outCap_ = 4 * spanOutput + (size_t{1} << 20);
    self->expectedBit_ = 16;
    self->lineBuf_.resize(self->line_);
    Span header; // the zlib header's CRC share; the Adler-32's is added after the last span
    header.shares = IdatCrcSharesOf(table, 0, head);
    if (checkCrc && !self->crcs_.Add(header.shares))
        return nullptr;
    return self;
}

void SplitInflater::Schedule() {
    const size_t maxSpans = pool_.threads() + 1;
    while (nextToSchedule_ < spanCount_ && window_.size() < maxSpans) {
        if (window_.size() >= 2 && held_ + SpanBytes() > budget_)
            break;
        std::shared_ptr<Span> s;
        if (!spare_.empty()) {
            s = std::move(spare_.back());
            spare_.pop_back();
            s->Recycle();
        } else {
            // Room for the most a span may make, taken here: a worker that grew a buffer would
            // leave the old one in its own heap, where no other thread reuses it. Only the
            // pages a span writes are made.
            s = std::make_shared<Span>();
            s->packed.reserve(static_cast<size_t>(spanBytes_) + 4 * kReadMore);
            s->out.reserve(outCap_);
            s->high.reserve(outCap_);
        }
        const size_t i = nextToSchedule_;
        s->index = i;
        s->first = i == 0;
        s->last = i + 1 == spanCount_;
        s->from = 2 + i * spanBytes_;
        s->to = s->last ? table_.streamLength - 4 : s->from + spanBytes_;
        s->cap = outCap_;
        s->before = !window_.empty() ? window_.back().get() : current_.get();
        held_ += SpanBytes();
        window_.push_back(s);
        ++nextToSchedule_;
        const int fd = fd_;
        const PngChunkTable* table = &table_;
        const uint64_t end = table_.streamLength - 4;
        const bool checkCrc = checkCrc_;
        try {
            pool_.Submit([s, fd, table, end, checkCrc] { s->Decode(fd, *table, end, checkCrc); });
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(s->mutex);
            s->ok = s->windowOk = false;
            s->done = s->windowReady = true;
            throw;
        }
    }
}

bool SplitInflater::TakeSpan() {
    if (spansTaken_ == spanCount_)
        return false;
    Schedule();
    if (window_.empty())
        return false;
    Span& s = *window_.front();
    s.Wait();
    // The span before is done with once this one, which copied its window, is.
    if (current_ != nullptr) {
        held_ -= SpanBytes();
        if (nextToSchedule_ < spanCount_)
            spare_.push_back(std::move(current_));
        current_.reset();
    }
    // Its CRC shares and those of the next span, whose first bytes may end this one's block.
    if (checkCrc_) {
        while (sharesAddedUpTo_ <= s.index + 1 && sharesAddedUpTo_ < spanCount_) {
            if (sharesAddedUpTo_ - s.index >= window_.size())
                return false;
            Span& t = *window_[sharesAddedUpTo_ - s.index];
            t.Wait();
            if (!crcs_.Add(t.shares))
                return false;
            ++sharesAddedUpTo_;
        }
    }
    const uint64_t rows = uint64_t{table_.layout.height} * line_;
    if (!s.ok || s.startBit != expectedBit_ || (s.last && !s.ended) || made_ + s.made > rows)
        return false;
    adler_ = static_cast<uint32_t>(adler32_combine(adler_, s.adler, static_cast<z_off_t>(s.made)));
    if (s.ended) {
        // The final block, which may end in a span before the last (the spans after it then
        // hold its last bytes, and no block starts in them): the Adler-32 must follow.
        uint8_t trailer[4];
        if ((s.endBit + 7) / 8 != table_.streamLength - 4 || made_ + s.made != rows ||
            !ReadStream(fd_, table_, table_.streamLength - 4, trailer) || GetBe32(trailer) != adler_)
            return false;
        if (checkCrc_) {
            // The shares of the spans not added yet, read here, and the Adler-32's.
            Span rest;
            std::vector<uint8_t> bytes;
            uint64_t at = sharesAddedUpTo_ == spanCount_ ? table_.streamLength - 4 : 2 + sharesAddedUpTo_ * spanBytes_;
            while (at < table_.streamLength) {
                bytes.resize(static_cast<size_t>(std::min<uint64_t>(table_.streamLength - at, size_t{1} << 20)));
                if (!ReadStream(fd_, table_, at, bytes))
                    return false;
                rest.shares = IdatCrcSharesOf(table_, at, bytes);
                if (!crcs_.Add(rest.shares))
                    return false;
                at += bytes.size();
            }
            if (!crcs_.AllChecked())
                return false;
        }
        nextToSchedule_ = spanCount_;
        spansTaken_ = spanCount_ - 1; // counted below
    }
    made_ += s.made;
    expectedBit_ = s.endBit;
    current_ = std::move(window_.front());
    window_.pop_front();
    currentAt_ = 0;
    ++spansTaken_;
    Schedule();
    return true;
}

Status SplitInflater::Fail() {
    failed_ = true;
    return Status::Failed("the image data could not be inflated in spans");
}

bool SplitInflater::complete() const {
    return !failed_ && spansTaken_ == spanCount_ && current_ != nullptr && currentAt_ == current_->made &&
           lineHave_ == 0;
}

Status SplitInflater::ReadRows(std::span<uint8_t> out, uint32_t count) {
    const size_t rowBytes = table_.layout.rowBytes;
    if (failed_)
        return Fail();
    if (out.size() < size_t{count} * rowBytes || count > table_.layout.height - nextRow_)
        return Status::Failed("rows asked for past the image's height");
    try {
        for (uint32_t k = 0; k < count;) {
            if (current_ == nullptr || currentAt_ == current_->made) {
                if (!TakeSpan())
                    return Fail();
                continue;
            }
            const uint8_t* line = nullptr;
            const size_t have = current_->made - currentAt_;
            if (lineHave_ == 0 && have >= line_) {
                line = current_->out.data() + currentAt_;
                currentAt_ += line_;
            } else {
                const size_t n = std::min(line_ - lineHave_, have);
                std::memcpy(lineBuf_.data() + lineHave_, current_->out.data() + currentAt_, n);
                lineHave_ += n;
                currentAt_ += n;
                if (lineHave_ < line_)
                    continue;
                line = lineBuf_.data();
                lineHave_ = 0;
            }
            std::span<uint8_t> row = out.subspan(size_t{k} * rowBytes, rowBytes);
            if (!row.empty() && row.size() < line_)
                std::memcpy(row.data(), line + 1, row.size());
            std::span<const uint8_t> up;
            if (k > 0)
                up = out.subspan(size_t{k - 1} * rowBytes, rowBytes);
            else if (nextRow_ > 0)
                up = above_;
            if (!UnfilterRow(line[0], row, up, table_.layout.filterBpp))
                return Fail();
            ++nextRow_;
            ++k;
        }
        if (count > 0)
            above_.assign(out.begin() + static_cast<std::ptrdiff_t>(size_t{count - 1} * rowBytes),
                          out.begin() + static_cast<std::ptrdiff_t>(size_t{count} * rowBytes));
    } catch (const std::bad_alloc&) {
        return Fail();
    }
    return Status();
}

} // namespace krlcodec
