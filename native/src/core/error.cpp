/*
 * Builds error chains and renders them as text. Each context call puts a new message in front and
 * moves the old one to the head of the causes; debug then prints the chain in that order.
 */
#include "core/error.h"

namespace kest {

Error Error::context(std::string message) const& {
    Error copy = *this;
    // The move selects the rvalue overload; without it this function would call itself endlessly.
    return std::move(copy).context(std::move(message));
}

// "a" wrapped in "b" and then "c" gives message "c" with causes "b", "a".
Error Error::context(std::string message) && {
    Error outer(std::move(message));
    outer.causes_.reserve(causes_.size() + 1);
    outer.causes_.push_back(std::move(message_));
    for (auto& cause : causes_) outer.causes_.push_back(std::move(cause));
    return outer;
}

namespace {

// Appends text, continuing every embedded line feed with the given indent.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out.append(indent);
    }
}

}  // namespace

std::string Error::debug() const {
    std::string out = message_;
    if (causes_.empty()) return out;
    out.append("\n\nCaused by:");
    if (causes_.size() == 1) {
        out.append("\n    ");
        append_indented(out, causes_.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        // The index is padded to five columns, and with ": " makes seven, matching the indent of
        // continued lines.
        out.append(fmt::format("\n{:>5}: ", i));
        append_indented(out, causes_[i], "       ");
    }
    return out;
}

}  // namespace kest
