#pragma once
// The last song a render decoded, kept for the next render of the same unchanged file: an
// editing session exports a song again and again (another action here, a word less there),
// and every export would otherwise wait for the same decode and analysis before encoding.
// The frames stay in their sample file, nameless once kept (nothing is left behind even if
// the process dies); only songs up to kMaxCachedSeconds are kept, so the disk space held
// stays modest.
#include <filesystem>
#include <optional>

#include "render/decode.h"
#include "render/source_identity.h"

namespace tessaro::render {

constexpr double kMaxCachedSeconds = 20 * 60;

// The song as decoded before from the file that has identity `id` now. A decode without the
// tempo estimate serves only a render that does not want it.
std::optional<Decoded> cached_decode(const SourceIdentity& id, bool with_tempo);
// The same for the file at `path` as it is now.
std::optional<Decoded> cached_decode(const std::filesystem::path& path, bool with_tempo);
// Keeps `song`, decoded from the file that had identity `read` when its decode began (the
// file must still have it now), replacing any other song. Only a complete analysis is kept,
// and only while the space left free beside it could hold it again (temp_space.h): the next
// song's decode must not find the disk full of this one.
void remember_decode(const std::filesystem::path& path, const SourceIdentity& read, const Decoded& song,
                     bool with_tempo);
// Lets the kept song go; true when there was one.
bool forget_decodes();

}  // namespace tessaro::render
