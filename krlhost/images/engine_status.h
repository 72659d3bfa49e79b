// The outcome of a PNG engine call: a code a caller can branch on and one line of text for the
// user. The engines never print and never throw across their interface; a failed call leaves
// the engine refusing further work with the same outcome.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace krl::images {

enum class EngineCode {
    ok,
    write_failed,  // the sink refused bytes
    read_failed,   // the file could not be read (I/O error or short read)
    damaged,       // the file's bytes contradict themselves (checksums, lengths, zlib data)
    unsupported,   // a valid PNG this engine does not decode (interlaced)
    index_mismatch, // the row index does not describe this stream; decode serially instead
    misuse,        // the caller broke the call order (too many rows, rows after the end)
    out_of_memory,
};

constexpr std::string_view to_string(EngineCode code) {
    switch (code) {
    case EngineCode::ok: return "ok";
    case EngineCode::write_failed: return "write failed";
    case EngineCode::read_failed: return "read failed";
    case EngineCode::damaged: return "damaged";
    case EngineCode::unsupported: return "unsupported";
    case EngineCode::index_mismatch: return "index mismatch";
    case EngineCode::misuse: return "misuse";
    case EngineCode::out_of_memory: return "out of memory";
    }
    return "unknown";
}

struct EngineStatus {
    EngineCode code = EngineCode::ok;
    std::string text; // one line, no trailing newline; empty when ok

    static EngineStatus Ok() { return {}; }
    static EngineStatus Fail(EngineCode c, std::string line) { return {c, std::move(line)}; }
    bool ok() const { return code == EngineCode::ok; }
    explicit operator bool() const { return ok(); }
};

} // namespace krl::images
