/*
 * Plain records, each paired with an inline to_json that the JSON library finds through the
 * record's namespace when a record is put into a json value. The conversion runs one way, from
 * record to JSON. The camelCase keys are the output format, so renaming one changes what the
 * receiver gets.
 */
#pragma once
// Records that the desktop-service methods return to the interface.
#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace tessaro::app {

struct FileStats {
  std::string path;
  int64_t size_bytes = 0;
  double size_mb = 0;
};
inline void to_json(json& j, const FileStats& s) {
  j = json{{"path", s.path}, {"sizeBytes", s.size_bytes}, {"sizeMB", s.size_mb}};
}

struct CustomSound {
  std::string id;
  std::string name;
};
inline void to_json(json& j, const CustomSound& s) { j = json{{"id", s.id}, {"name", s.name}}; }

struct Stats {
  int edited_words_count = 0;
  std::map<std::string, int> word_counts;
};
// word_counts becomes a nested object keyed by word: {"editedWordsCount": 1, "wordCounts": {"foo":
// 2}}.
inline void to_json(json& j, const Stats& s) {
  j = json{{"editedWordsCount", s.edited_words_count}, {"wordCounts", s.word_counts}};
}

struct WordStats {
  std::string word;
  int count = 0;
};
inline void to_json(json& j, const WordStats& s) { j = json{{"word", s.word}, {"count", s.count}}; }

struct AppUpdate {
  std::string version;
  std::string download_url;
};
inline void to_json(json& j, const AppUpdate& u) { j = json{{"version", u.version}, {"downloadUrl", u.download_url}}; }

}  // namespace tessaro::app
