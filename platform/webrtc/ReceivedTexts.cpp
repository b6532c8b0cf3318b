/*
 * Keeps one queue for all streams, oldest first, which record trims at the front and take searches
 * for the text that a delivered string was cut from. A text must be recorded before its take, or
 * the cut string is returned.
 */
#include "platform/webrtc/ReceivedTexts.h"

#include <vector>

namespace korvalinth::webrtc {
namespace {

// Whether webrtcbin hands `sent` on as `delivered`.
bool deliveredAs(std::string_view sent, std::string_view delivered) {
    // Without a NUL, find gives npos and the whole text is compared.
    return sent.substr(0, sent.find('\0')) == delivered;
}

}  // namespace

void ReceivedTexts::record(std::uint16_t stream, std::string text) {
    // Such a text would push out all the others and then itself.
    if (text.size() > maxBytes) return;
    std::lock_guard lock(mutex_);
    bytes_ += text.size();
    texts_.push_back({stream, std::move(text)});
    while (texts_.size() > maxTexts || bytes_ > maxBytes) {
        bytes_ -= texts_.front().bytes.size();
        texts_.pop_front();
    }
}

std::string ReceivedTexts::take(std::uint16_t stream, std::string_view delivered) {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> tried;
    for (std::size_t i = 0; i < texts_.size() && tried.size() < searchDepth; ++i) {
        if (texts_[i].stream != stream) continue;
        tried.push_back(i);
        if (!deliveredAs(texts_[i].bytes, delivered)) continue;
        std::string text = std::move(texts_[i].bytes);
        bytes_ -= text.size();
        // Erasing from the highest index down keeps the remaining indices valid.
        for (auto at = tried.rbegin(); at != tried.rend(); ++at) {
            bytes_ -= texts_[*at].bytes.size();
            texts_.erase(texts_.begin() + std::ptrdiff_t(*at));
        }
        return text;
    }
    return std::string(delivered);
}

}  // namespace korvalinth::webrtc
