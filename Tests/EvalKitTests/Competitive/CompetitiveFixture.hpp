/*
 * Builds JSON and image bytes in memory, writes them to a temporary folder and loads them back
 * through the production types. Nearly every varying value follows from a scenario's number, so
 * runs are repeatable and a failing case can be traced by hand. corpus() assembles what scenario()
 * makes, Benchmark puts it on disk with the audit, and snapshot() works from the loaded corpus and
 * audit so that its hash and settings agree with them. scriptedRecognizer() takes the place of
 * OCR.
 */
#pragma once

// A whole private competitive benchmark generated in code: a corpus of 72
// scenarios that meets every coverage rule, small PNG screenshots, an audit
// and a frozen snapshot consistent with both. Tests change one piece at a
// time to reach each refusal. Everything lives under <folder>/eval/private/brindlet.

#include "EvalKit/Competitive/CompetitiveCorpus.hpp"
#include "EvalKit/Competitive/CompetitiveSnapshot.hpp"
#include "TestSupport/TemporaryFolder.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace murvel::competitivefixture {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// ------------------------------------------------------------ PNG writer

inline std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended, which
    // would disturb the upper bits of the checksum.
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only when needed, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void bigEndian(std::string& out, std::uint32_t v) {
    // Emits the highest byte first, as PNG requires: 72 becomes 00 00 00 48.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// An 8 × 8 grey image whose pixels depend on the seed, stored without compression.
inline std::string png(int seed) {
    const int side = 8;
    std::string raw;
    for (int y = 0; y < side; ++y) {
        // Each PNG row starts with a filter byte, here 0 for no filter, so raw holds 8 × 9 = 72
        // bytes.
        raw.push_back(0);
        // 37 is odd, so two seeds give the same image only if they are equal modulo 256; seeds 1
        // to 72 all differ.
        for (int x = 0; x < side; ++x) raw.push_back(static_cast<char>((seed * 37 + x * 11 + y * 29) & 0xFF));
    }
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        // The Adler-32 checksum that ends a zlib stream covers the raw bytes, filter bytes
        // included. The sum a starts at 1, and b adds up its running values.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    std::string zlib = {'\x78', '\x01', '\x01'};
    // A stored block gives its length in 16 bits, low byte first, followed by the complement. For
    // 72 bytes that is 48 00 B7 FF.
    const auto length = static_cast<std::uint16_t>(raw.size());
    zlib.push_back(static_cast<char>(length & 0xFF));
    zlib.push_back(static_cast<char>(length >> 8));
    // The complement is computed as an int, so the mask is needed to take one byte from a negative
    // number.
    zlib.push_back(static_cast<char>(~length & 0xFF));
    zlib.push_back(static_cast<char>((~length >> 8) & 0xFF));
    zlib += raw;
    bigEndian(zlib, (b << 16) | a);
    const auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        // The length field counts the data alone, whereas the CRC below covers the type and the
        // data.
        bigEndian(out, static_cast<std::uint32_t>(data.size()));
        out += type + data;
        bigEndian(out, crc32(type + data));
        return out;
    };
    std::string header;
    bigEndian(header, side);
    bigEndian(header, side);
    // Built from a list of characters because a plain string literal would end at the first zero
    // byte and drop the rest of the header.
    header += std::string{'\x08', '\x00', '\x00', '\x00', '\x00'};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", zlib) + chunk("IEND", "");
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    // Creates missing parent folders, so callers can name a file in a folder that does not exist
    // yet.
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before a caller reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------- corpus

struct Text {
    // Each prefix ends in a space and no gold begins with one, so the two join directly into a
    // sentence.
    const char* prefix;
    const char* gold;
};
inline constexpr std::array<Text, 8> texts{{
    {"Thanks for the update, I will send the ", "report tomorrow"},
    {"Could you please review the ", "draft before Friday"},
    {"Let me know if you have any ", "questions"},
    {"The meeting has been moved to ", "next Tuesday"},
    {"I think we should ", "ship it this week"},
    {"Here are my notes from the ", "call with the team"},
    {"Happy birthday! I hope you have a ", "wonderful day"},
    {"Please find attached the ", "signed contract"},
}};
// Coverage needs these families to be present, so dropping or renaming one breaks the undamaged
// corpus. The last two are the browser scenarios.
inline constexpr std::array<const char*, 6> families{"textedit", "notes",         "slack",
                                                     "claude",   "chrome-reddit", "safari-mail"};
inline constexpr std::array<const char*, 4> domains{"email", "chat", "notes", "docs"};

inline std::string number(int i) {
    // Pads to two digits, giving "01" and "48"; tests look scenarios up by these ids.
    return (i < 10 ? "0" : "") + std::to_string(i);
}

inline Json sources(bool ocr, bool clipboard, bool instructions) {
    // Personalisation and writing history are off in every scenario, which lets a test add one to
    // an ablation and trigger the refusal. App metadata and after-cursor text stay on because a
    // primary may not withhold them.
    return Json{{"screenshot_ocr", ocr},
                {"clipboard", clipboard},
                {"personalization", false},
                {"writing_history", false},
                {"app_metadata", true},
                {"after_cursor", true},
                {"custom_instructions", instructions}};
}

inline Json scenario(const std::string& id, const std::string& cluster, const std::string& kind, int i) {
    // The number picks from each table by remainder, so texts, families and domains cycle
    // separately. For i = 1 that gives the text "Could you please review the ", the family notes
    // and the domain chat.
    const Text& t = texts[static_cast<std::size_t>(i) % texts.size()];
    const std::string family = families[static_cast<std::size_t>(i) % families.size()];
    Json context{{"app_bundle_id", "org.example." + family},
                 {"app_name", family},
                 {"field_role", "text"},
                 {"window_title", "Window " + std::to_string(i)},
                 {"screen_text", "stored screen text " + std::to_string(i)}};
    std::string relevance = "absent";
    // The label and the clipboard must change together, as the loader refuses a label that
    // disagrees with the data. Remainder 1 is useful, 4 is irrelevant, and the other remainders
    // have no clipboard key.
    if (i % 7 == 1) {
        relevance = "useful";
        context["clipboard"] = t.gold;
    } else if (i % 7 == 4) {
        relevance = "irrelevant";
        context["clipboard"] = "unrelated shopping list";
    }
    Json s{{"id", id},
           {"cluster_id", cluster},
           {"kind", kind},
           {"interaction", "initialSuggestion"},
           {"domain", domains[static_cast<std::size_t>(i) % domains.size()]},
           {"app_family", family},
           {"language", "en-US"},
           {"prefix", t.prefix},
           {"gold", t.gold},
           {"alternates", Json::array()},
           {"text_after_cursor", i % 3 == 0 ? "\n\nBest, Sam" : ""},
           {"expect_none", false},
           {"context", context},
           {"screenshot_asset", "shots/" + id + ".png"},
           {"clipboard_relevance", relevance},
           {"sources", sources(true, true, true)},
           {"tags", Json::array({"generated"})}};
    // An empty selection is valid without selected text; p02 and p07 carry one.
    if (i % 5 == 2) s["selected_range"] = Json{{"location", 0}, {"length", 0}};
    if (i % 6 == 0) s["field_properties"] = Json{{"AXRole", "AXTextArea"}, {"max_length", "500"}};
    return s;
}

// 48 primaries, 12 ablations, 12 interaction scenarios.
inline Json corpus() {
    Json list = Json::array();
    for (int i = 1; i <= 48; ++i) list.push_back(scenario("p" + number(i), "c" + number(i), "primaryQuality", i));
    // Ablations of primaries 1–12: ocr, clipboard, instructions, clipboard+ocr.
    for (int i = 1; i <= 12; ++i) {
        // A full copy, so the ablation keeps its primary's cluster, prefix and gold, which must
        // match. The primaries fill the first 48 places, so a01 copies index 0.
        Json a = list[static_cast<std::size_t>(i - 1)];
        a["id"] = "a" + number(i);
        a["kind"] = "contextAblation";
        switch (i % 4) {
            case 1:
                a["sources"] = sources(false, true, true);
                break;
            case 2:
                a["sources"] = sources(true, false, true);
                break;
            case 3:
                a["sources"] = sources(true, true, false);
                break;
            default:
                a["sources"] = sources(false, false, true);
                break;
        }
        // With OCR off no screenshot is needed, so the ablation does not name one. The others go
        // on naming their primary's image.
        if (!a["sources"]["screenshot_ocr"].get<bool>()) a.erase("screenshot_asset");
        a["tags"] = Json::array({"ablation"});
        list.push_back(a);
    }
    const char* behaviours[] = {"initialSuggestion",    "partialAccept",   "partialAccept",   "resuggestAfterAccept",
                                "resuggestAfterAccept", "continuedTyping", "continuedTyping", "midline",
                                "typoHandling",         "typoHandling",    "abstention",      "abstention"};
    for (int i = 1; i <= 12; ++i) {
        // Numbers go on from 49 so the cycles continue, and the "ci" prefix keeps these clusters
        // apart from those of the primaries.
        Json s = scenario("i" + number(i), "ci" + number(i), "interaction", 48 + i);
        s["interaction"] = behaviours[i - 1];
        // Wrapped in std::string because comparing two char pointers would compare addresses. This
        // picks out i11 and i12, whose gold must be emptied because the loader refuses silence
        // combined with a gold.
        if (std::string(behaviours[i - 1]) == "abstention") {
            s["expect_none"] = true;
            s["gold"] = "";
        }
        list.push_back(s);
    }
    return Json{{"schema_version", 1}, {"version", 3}, {"scenarios", list}};
}

// ----------------------------------------------------------- audit, sessions

inline const std::string executableHash = std::string(64, 'a');
// Mixes lower-case and upper-case hex digits, so whatever compares or stores this hash meets both.
inline const std::string modelHash = std::string(32, 'b') + std::string(32, 'C');

inline Json audit() {
    Json provenance = Json::object();
    // Driven by the audit type's own field list, so a field added there gets a provenance entry
    // here without an edit.
    for (std::string_view field : CompetitiveAudit::configFields) provenance[std::string(field)] = "preferences";
    provenance["persona"] = "settings-window";
    provenance["typing_history"] = "operator";
    // Nested braces become a JSON object only while each inner pair starts with a string. The
    // persona has outer spaces, CRLF line ends and a run of blank lines, and app_instructions has
    // a padded key and a blank value, so loading meets untidy text.
    return Json{{"schema_version", 2},
                {"audited_at", "2026-03-01T09:30:00Z"},
                {"product",
                 {{"name", "Brindlet"},
                  {"version", "2.4.1"},
                  {"build", "812"},
                  {"executable_sha256", executableHash},
                  {"model_id", "brindlet/writer-small"},
                  {"model_sha256", modelHash}}},
                {"config",
                 {{"tier", "pro"},
                  {"completion_length", "medium"},
                  {"persona", "  I write short, friendly emails.\r\n\r\n\r\n\r\nSign off as Sam.  "},
                  {"app_instructions", {{" com.slack.desktop ", "Keep it casual."}, {"org.empty", "   "}}},
                  {"screenshot_context", true},
                  {"clipboard_context", true},
                  {"midline_completions", true},
                  {"personalization", false},
                  {"typing_history", false}}},
                {"provenance", provenance},
                {"host",
                 {{"machine", "Mac15,6"},
                  {"chip", "M3 Pro"},
                  {"memory_gigabytes", 12},
                  {"os", "14.4"},
                  {"power_source", "AC Power"},
                  {"low_power_mode", false}}},
                {"evidence", Json::array({"defaults read", "settings window screenshot"})}};
}

inline CompetitiveCaptureSession session(const std::string& id, const CompetitiveAudit& audit) {
    CompetitiveCaptureSession s;
    s.id = id;
    // The same moment as the audit's audited_at, so the two need to move together.
    s.startedAt = std::chrono::sys_seconds(std::chrono::seconds(1772357400));
    s.endedAt = s.startedAt + std::chrono::hours(2);
    s.product = audit.product;
    s.config = audit.config;
    s.host = audit.host;
    return s;
}

// Sessions: "full" as audited, "no-screen" without screen context, "no-persona"
// without instructions; each scenario is recorded where its sources say.
inline CompetitiveSnapshot snapshot(const CompetitiveCorpus& corpus, const CompetitiveAudit& audit) {
    CompetitiveSnapshot snap;
    // 9000 seconds after the sessions start, and so 1800 after they end, as each lasts 7200.
    snap.recordedAt = std::chrono::sys_seconds(std::chrono::seconds(1772366400));
    snap.corpusSha256 = corpus.sha256;
    snap.sessions = {session("full", audit), session("no-screen", audit), session("no-persona", audit)};
    // The indexes follow the order of the list above, so reordering the sessions means changing
    // these lines too.
    snap.sessions[1].config.screenshotContext = false;
    snap.sessions[2].config.persona.clear();
    snap.sessions[2].config.appInstructions.clear();
    int i = 0;
    for (const CompetitiveScenario& s : corpus.scenarios) {
        ++i;
        FrozenCompetitiveCase c;
        c.id = s.id;
        // Only OCR and instructions choose the session. An ablation that loses just its clipboard,
        // such as a02, is still recorded under "full".
        c.sessionId = !s.sources.screenshotOcr ? "no-screen" : !s.sources.customInstructions ? "no-persona" : "full";
        c.manuallyVerified = true;
        // When there is no space, find returns npos and the whole gold is taken, as with
        // "questions".
        const std::string firstWord = s.gold.substr(0, s.gold.find(' '));
        // Cycles through an exact match, the first word, silence, a wrong text and an overlong
        // one, so the snapshot holds each outcome. p01 has i = 1 and suggests "draft".
        switch (i % 5) {
            case 0:
                c.suggestion = s.gold;
                break;
            case 1:
                c.suggestion = firstWord;
                break;
            case 2:
                c.suggestion = "";
                break;
            case 3:
                c.suggestion = "something else entirely";
                break;
            default:
                c.suggestion = s.gold + " and more";
                break;
        }
        // Runs after the switch to override it. i11 is case 71 and stays silent as expected, while
        // i12 is case 72 and wrongly suggests "Sure!".
        if (s.expectNone) c.suggestion = i % 2 ? "" : "Sure!";
        // Leaves some timings unset so that readers of the snapshot meet missing values. Case 1
        // gets 83 and 155 ms; case 11 gets neither, as 11 % 4 is 3 and 11 % 3 is 2.
        if (i % 4 != 3) c.timeToFirstGhostMs = 80.0 + i * 3;
        if (i % 3 != 2) c.timeToStableMs = 150.0 + i * 5;
        if (s.interaction == CompetitiveInteraction::partialAccept && !c.suggestion.empty()) {
            // The chunks join back into the suggestion. i03 is case 63, whose 23 characters split
            // into 11 and 12, while i02 has an empty suggestion and so no chunks.
            const std::size_t half = c.suggestion.size() / 2;
            c.partialAcceptChunks = {c.suggestion.substr(0, half), c.suggestion.substr(half)};
        }
        if (s.interaction == CompetitiveInteraction::resuggestAfterAccept) c.resuggestion = "later today";
        if (i % 9 == 0) c.note = "checked twice";
        snap.cases.push_back(std::move(c));
    }
    return snap;
}

// ----------------------------------------------------------------- folder

struct Benchmark {
    // Must stay the first member: the paths below are initialised from it in declaration order.
    testing::TemporaryFolder temp{"murvel-competitive"};
    fs::path folder = temp.path() / "eval" / "private" / "brindlet";
    fs::path corpusPath = folder / "corpus.json";
    fs::path auditPath = folder / "capture-metadata.json";
    fs::path snapshotPath = folder / "snapshot.json";

    // Writes the corpus and the screenshots of the generated corpus (one
    // "shots/<id>.png" per primary and interaction scenario), whatever the
    // given corpus names, so a test can point a scenario at a missing file.
    void writeCorpus(const Json& corpusJson) const {
        int seed = 0;
        const Json generated = corpus();
        for (const auto& s : generated["scenarios"]) {
            ++seed;
            const fs::path shot = folder / ("shots/" + s["id"].get<std::string>() + ".png");
            // Existing images are left alone, so bytes a test has changed survive a second call,
            // and an image it has removed is written again.
            if (s.contains("screenshot_asset") && !fs::exists(shot)) writeFile(shot, png(seed));
        }
        writeFile(corpusPath, corpusJson.dump(2));
    }
    void writeAudit(const Json& auditJson) const { writeFile(auditPath, auditJson.dump(2)); }

    // The whole consistent set on disk: corpus, screenshots, audit and snapshot.
    void writeAll() const {
        // Both files must be on disk before the loads below. The snapshot is then built from the
        // loaded objects, because its corpus hash is known only after loading.
        writeCorpus(corpus());
        writeAudit(audit());
        const CompetitiveCorpus loaded = CompetitiveCorpus::load(corpusPath.string(), true);
        const CompetitiveAudit audited = CompetitiveAudit::load(auditPath.string());
        snapshot(loaded, audited).write(snapshotPath.string());
    }
};

// A recogniser that reads nothing: the screenshot's file name is its text.
inline CompetitiveCorpus::Recognizer scriptedRecognizer(std::vector<fs::path>* seen = nullptr) {
    // The pointer is captured, not the vector, so a vector passed in must outlive the recogniser.
    // The blanks around the returned text let a test see whether it was trimmed.
    return [seen](const fs::path& image) -> std::optional<std::string> {
        if (seen) seen->push_back(image);
        return "\n  text of " + image.filename().string() + "  \n";
    };
}

}  // namespace murvel::competitivefixture
