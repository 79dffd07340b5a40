#pragma once
// The custom sound library's own files, read on their own so any bytes can be checked
// against them: a clip's description ({"id", "name"}) and the head of its converted WAV.
#include <optional>
#include <string_view>

#include "app/records.h"

namespace tessaro::app {

// A description is two short strings; a longer file is not one the import wrote, and is
// skipped unread.
inline constexpr size_t kMaxSoundDescription = 64 * 1024;
// How much of a converted WAV is read to find its data chunk (FFmpeg's header is well inside).
inline constexpr size_t kWavHeadBytes = 64 * 1024;

// The description's sound; nothing for text that is not a {"id": string, "name": string}
// object (members of another type included).
std::optional<CustomSound> parse_sound_description(std::string_view text);

// Whether the RIFF/WAVE head holds a data chunk with at least one byte. FFmpeg writes a whole
// header even when the source had no samples, so the file's size alone cannot tell an empty
// clip. Chunk sizes come from the file: a walk past the head is a "no".
bool wav_has_samples(std::string_view head);

}  // namespace tessaro::app
