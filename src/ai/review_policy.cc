/*
 * Assembles the lyric review policy from fixed pieces and derives the base URL of the hosted AI
 * service. One flag, exclude_alcohol, swaps the drug rule and the matching example and adds a
 * closing paragraph; the other pieces are shared by both variants. The pieces are joined without
 * separators, so each carries its own line breaks.
 */
#include "ai/review_policy.h"

#include "base/text.h"
#include "cloud/endpoints.h"

namespace tessaro::ai {

namespace {

// Leaves the "Flag:" list open: the chosen drug rule adds the next bullet, and kPolicyRules begins
// with the last one.
constexpr std::string_view kPolicyHead =
    "Review song lyrics for an audio clean edit.\n"
    "\n"
    "Flag:\n"
    "- profanity, slurs, explicit sexual language, and violence-related lyrics;\n";

constexpr std::string_view kAlcoholAndDrugs =
    "- every reference to alcohol or drugs, including neutral references, warnings, or cautionary statements;\n";
// Stands in the place of kAlcoholAndDrugs, so it too must be one complete bullet ending in a line
// break.
constexpr std::string_view kDrugsOnly =
    "- every reference to non-alcohol drugs, including neutral references, warnings, or cautionary statements;\n";

constexpr std::string_view kPolicyRules =
    "- Guyanese, Caribbean, or local slang when the surrounding context makes it unsuitable for the clean edit.\n"
    "\n"
    "Cut only the offending words. Keep as much of the song audible as possible.\n"
    "- A range is usually one word. Never add the neutral words around it, the rest of the line, or ad-libs.\n"
    "- Use more than one word only when every word in the range is itself offensive, or the words are only offensive "
    "together (for example a two-word drug name or sexual phrase).\n"
    "- When one line has several offending words, mark each one separately instead of one range across the line.\n"
    "- Do not cut a word just because the line sounds suggestive once the offending word is gone.\n"
    "- Judge each word by what it means in its line. Party, dance and performance slang is clean even when the word "
    "is violent elsewhere: \"shell it down\", \"mash up the dance\", \"kill it\" and \"murder the riddim\" mean playing "
    "or partying hard. Flag violence only when the line is about hurting someone or about guns and weapons.\n"
    "\n"
    "Examples:\n"
    "- \"Fuck with the G's and five like my flight\": cut \"Fuck\" only.\n"
    "- \"Don't try this if you don't like bleed\": cut \"bleed\" only.\n";

// The same lyric appears in both variants with different answers, so the example agrees with the
// rule chosen above it. Here both words are cut, as two ranges because a neutral phrase lies
// between them.
constexpr std::string_view kHennessyAndBlunt =
    "- \"Pour the Hennessy and pass the blunt\": cut \"Hennessy\" and \"blunt\" as two ranges.\n";
constexpr std::string_view kBluntOnly = "- \"Pour the Hennessy and pass the blunt\": cut \"blunt\" only.\n";

// Ends without a line break, which is why kKeepAlcohol opens with two.
constexpr std::string_view kPolicyTail =
    "- \"DJ Pellow and Ruddo Man will shell it\": cut nothing (party slang for playing hard).\n"
    "\n"
    "Database matches are strong hints only: confirm them in context, clear false positives, and find unsuitable "
    "language that is not in the database.";

constexpr std::string_view kKeepAlcohol =
    "\n\nKeep references to alcoholic drinks, brands, drinking, and drunkenness. Flag words in the same line only if "
    "they independently meet another rule. Use the context to tell shots of liquor from gunshots, and drinking "
    "alcohol from using other drugs.";

}  // namespace

// Both choices hang on the same flag and must stay in step: pairing kDrugsOnly with
// kHennessyAndBlunt would tell the model to keep alcohol and then show it being cut.
std::string lyric_review_instructions(bool exclude_alcohol) {
  std::string out;
  out.append(kPolicyHead)
      .append(exclude_alcohol ? kDrugsOnly : kAlcoholAndDrugs)
      .append(kPolicyRules)
      .append(exclude_alcohol ? kBluntOnly : kHennessyAndBlunt)
      .append(kPolicyTail);
  if (exclude_alcohol) out.append(kKeepAlcohol);
  return out;
}

// Spaces around the base are trimmed first, so none can land before the appended path. Passed to
// chat_completions_url, the result gains /chat/completions after /api/ai/v1.
std::string tessaro_ai_base_url(std::string_view base_url) {
  return cloud::cloud_base_url_or_default(trim(base_url)) + "/api/ai/v1";
}

}  // namespace tessaro::ai
