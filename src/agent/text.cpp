/*
 * Turns text of several lines into one printable line, then cuts out its middle if it is too long.
 * The limit is checked after escaping, and the note about the gap is added on top, so a shortened
 * result can exceed it.
 */
#include "agent/text.hpp"

#include "common/text.hpp"

namespace pavix::agent {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes that are no UTF-8 are escaped as control bytes are: a log viewer
// shows a line holding them as binary data, not as text.
void appendEscaped(std::string& out, std::string_view line) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!line.empty()) {
        const auto b = static_cast<unsigned char>(line.front());
        const size_t length = utf8SequenceLength(line);
        // Only one byte is consumed here, so decoding resumes right after a broken sequence. A tab
        // inside a line also lands here, as \x09.
        if (length == 0 || b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
            line.remove_prefix(1);
        } else {
            out += line.substr(0, length);
            line.remove_prefix(length);
        }
    }
}

}  // namespace

std::string oneLine(std::string_view text, size_t limit) {
    std::string out;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        // The empty piece between the two bytes of "\r\n" is dropped below as a blank line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        if (!out.empty()) out += " | ";
        appendEscaped(out, line);
    }
    if (out.size() <= limit) return out;
    // Cut between characters, never inside one.
    size_t head = limit / 4;
    while (head > 0 && isContinuationByte(out[head])) --head;
    // With limit 8192 and 10000 bytes, head is 2048 and tail 3856, leaving out 1808. Head only
    // moves back and tail only forward, so the kept bytes stay within the limit.
    size_t tail = out.size() - (limit - limit / 4);
    while (tail < out.size() && isContinuationByte(out[tail])) ++tail;
    return cat(std::string_view(out).substr(0, head), " …（略去 ", tail - head, " 字节）… ",
               std::string_view(out).substr(tail));
}

}  // namespace pavix::agent
