// The file protocol's messages as they come off the "file" channel: a text
// message (JSON) or a binary chunk frame, and the offered name inside.
#include "FuzzInput.h"

#include "session/filetransfer/FileMessageCoding.h"

#include <cstdlib>

using namespace korvalinth::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = korvalinth::fuzz::text(data, size);
    // Both decoders get the same bytes whatever the first one says, so input that decodes as a
    // chunk is still tried as a control message.
    if (auto chunk = FileMessageCoding::decodeChunk(bytes)) {
        const auto& [header, payload] = *chunk;
        if (payload.size() > FileMessageCoding::maxChunkPayloadBytes) std::abort();
        // The payload has to be a view into the input that passes neither end.
        if (payload.data() < bytes.data() || payload.data() + payload.size() > bytes.data() + bytes.size()) std::abort();
        auto again = FileMessageCoding::encodeChunk(header.id, header.seq, header.offset, payload);
        if (!again || !FileMessageCoding::decodeChunk(*again)) std::abort();
    }
    auto message = FileMessageCoding::decodeControl(bytes);
    if (!message) return 0;
    if (auto* name = message->if_contains("name"); name && name->is_string()) {
        std::string_view offered = name->get_string();
        auto saved = FileMessageCoding::sanitizeFileName(offered);
        // Must hold for whatever name is offered, an empty one included.
        if (saved.empty() || saved.size() > FileMessageCoding::maxNameBytes) std::abort();
        // The length 2 is needed: without it the view would end at the NUL and only the slash
        // would be searched for.
        if (saved.find_first_of(std::string_view("/\0", 2)) != std::string::npos || saved == "." || saved == "..") std::abort();
        if (!FileMessageCoding::isValidUtf8(saved)) std::abort();
        FileMessageCoding::displayName(offered);
    }
    if (auto* id = message->if_contains("id"); id && id->is_string()) FileMessageCoding::filterNameCharacters(id->get_string());
    // if_contains gives a null pointer for an absent key, so readInteger has to cope with null as
    // well as with a value of another JSON kind.
    for (const char* key : {"size", "seq", "offset", "chunkSize"}) FileMessageCoding::readInteger(message->if_contains(key));
    FileMessageCoding::encodeControl(*message);
    return 0;
}
