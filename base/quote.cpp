/*
 * Rewrites names and texts so that control characters show as visible escapes. Both QuoteName and
 * OneLine first scan for such a character and return a plain copy when there is none; otherwise
 * they build a new string, sharing one escape writer. Fail passes its subject through QuoteName
 * before joining the reason to it.
 */
#include "quote.h"

#include <algorithm>
#include <filesystem>

namespace krl {

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

// The escape of one control character, as $'...' and OneLine write it.
void AppendEscape(std::string& out, unsigned char c) {
    static const char* const kHex = "0123456789abcdef";
    switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
        out += "\\x";
        // High half first, two digits each time: byte 0x1B gives \x1b.
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
    }
}

} // namespace

std::string QuoteName(std::string_view name) {
    if (!HasControl(name))
        return std::string(name);
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        if (IsControl(static_cast<unsigned char>(name[i]))) {
            out += "$'";
            // The quote closes before ordinary text resumes, so a digit after the run cannot be
            // read as part of its last \xHH.
            for (; i < name.size() && IsControl(static_cast<unsigned char>(name[i])); ++i)
                AppendEscape(out, static_cast<unsigned char>(name[i]));
            out += '\'';
        } else {
            out += '\'';
            for (; i < name.size() && !IsControl(static_cast<unsigned char>(name[i])); ++i) {
                if (name[i] == '\'')
                    out += "'\\''"; // close, an escaped quote, open again
                else
                    out += name[i];
            }
            out += '\'';
        }
    }
    return out;
}

std::string OneLine(std::string_view text) {
    if (!HasControl(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (IsControl(static_cast<unsigned char>(c)))
            AppendEscape(out, static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out;
}

std::string ExtensionText(const std::string& path) {
    // Only the last suffix counts: "a.tar.gz" gives '.gz', while a name whose only dot leads, as
    // ".profile", has no extension.
    const std::string ext = std::filesystem::path(path).extension().string();
    return ext.empty() ? "(no extension)" : "'" + ext + "'";
}

Status Fail(const std::string& what, const std::string& reason) { return Status::Failed(QuoteName(what) + ": " + reason); }

} // namespace krl
