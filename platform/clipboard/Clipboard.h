#pragma once

#include <optional>
#include <string>

namespace korvalinth::clipboard {

// The desktop's clipboard, plain text only. Main thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's plain text (UTF-8); nothing when it holds no text.
    virtual std::optional<std::string> text() = 0;
    // Replaces the clipboard's content with `text`.
    virtual void setText(const std::string& text) = 0;
};

// The clipboard of the running Qt application (QGuiApplication::clipboard).
class QtClipboard final : public Clipboard {
public:
    std::optional<std::string> text() override;
    void setText(const std::string& text) override;
};

// Test double: a clipboard in memory.
class MemoryClipboard final : public Clipboard {
public:
    std::optional<std::string> text() override { return text_; }
    void setText(const std::string& text) override { text_ = text; }
    void clear() { text_.reset(); }

private:
    std::optional<std::string> text_;
};

}  // namespace korvalinth::clipboard
