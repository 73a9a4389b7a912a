/*
 * Splits the text around the caret, budgets the pieces and surrounding details in tokens, and lays
 * them out as one prompt. In build, collect makes a map of non-blank sections, allocate serves
 * them by priority and cuts them to size, and render prints the included ones in an order of its
 * own. The allocations carry the cut texts from one step to the next, and allocate and render must
 * be given the same rules. contextHead repeats the rendering and cuts it where the typed text
 * begins, while head builds the shared opening without a context. Nothing is remembered between
 * calls.
 */
#include "MurvelCore/PromptAssembly.hpp"

#include <algorithm>

#include "MurvelCore/CompletionPrompt.hpp"
#include "MurvelCore/CompletionPromptText.hpp"
#include "MurvelBase/Unicode.hpp"
#include "MurvelCore/PersonaPrompt.hpp"

namespace murvel {
namespace CursorSplit {

// Scans forward and keeps the latest break seen, so the result is the start of the last sentence.
// A terminator counts only when whitespace follows: "Hi. Yo" gives 4, while "3.14" and a final
// "Hi." give 0. Text that ends in such whitespace gives text.size(), which before() handles
// separately.
std::size_t currentSentenceStart(std::string_view text) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = PromptText::nextBoundary(text, i);
        std::string_view c = text.substr(i, next - i);
        // A CR LF ends a line just as a lone line feed does.
        if (c == "\n" || c == "\r\n") {
            start = next;
        } else if ((c == "." || c == "!" || c == "?") && next < text.size() &&
                   Unicode::isWhitespace(PromptText::scalarAt(text, next))) {
            // The whole whitespace run after the terminator belongs to the previous sentence, so
            // the new one begins at a visible character or at the end of the text. The continue
            // skips the step to next, which would move i back into the run.
            std::size_t after = next;
            while (after < text.size() && Unicode::isWhitespace(PromptText::scalarAt(text, after)))
                after = PromptText::nextBoundary(text, after);
            start = after;
            i = after;
            continue;
        }
        i = next;
    }
    return start;
}

// Sizes are counted in characters, the split is made in bytes. With chunks of 256, a text of 600
// characters gives far 512 and near 88; at 700 far is still 512, so it stays the same while the
// text grows within a chunk. A text no longer than one chunk is entirely near, and a chunk size of
// 0 is caught before the division. Both views point into the caller's text.
std::pair<std::string_view, std::string_view> chunksFromStart(std::string_view text, std::size_t chunkChars) {
    if (chunkChars == 0) return {std::string_view(), text};
    std::size_t count = PromptText::characterCount(text);
    if (chunkChars >= count) return {std::string_view(), text};
    // Integer division drops the incomplete chunk: 600 / 256 * 256 is 512.
    std::size_t farChars = count / chunkChars * chunkChars;
    std::string_view far = PromptText::firstCharacters(text, farChars);
    return {far, text.substr(far.size())};
}

// The three pieces put together give back the text unchanged, which lets the layouts rejoin them
// without a separator.
Before before(std::string_view text, std::size_t chunkChars) {
    std::size_t s = currentSentenceStart(text);
    // With no sentence break, or with one at the very end, there is no separate current sentence
    // to cut off. The remainder after the whole chunks takes that role and near stays empty: one
    // unbroken sentence of 600 characters becomes far 512 and sentence 88.
    if (s == 0 || s == text.size()) {
        auto [far, rest] = chunksFromStart(text, chunkChars);
        return Before{std::string(far), std::string(), std::string(rest)};
    }
    auto [far, near] = chunksFromStart(text.substr(0, s), chunkChars);
    return Before{std::string(far), std::string(near), std::string(text.substr(s))};
}

// Near takes up to nearMaxChars characters and far the rest, so far is empty for a short text.
After after(std::string_view text, std::size_t nearMaxChars) {
    std::string_view near = PromptText::firstCharacters(text, nearMaxChars);
    return After{std::string(near), std::string(text.substr(near.size()))};
}

}  // namespace CursorSplit

namespace PromptAssembly {
namespace {

bool isBlank(std::string_view text) {
    return PromptText::trimWhitespace(text).empty();
}

// Steps back by whole characters and stops at the first one that is not a line break, so spaces
// before it stay. The result is a prefix of the input, which is why callers can pass its size to
// resize.
std::string_view withoutTrailingLineBreaks(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = PromptText::previousBoundary(text, text.size());
        if (!PromptText::isLineBreak(PromptText::scalarAt(text, start))) break;
        text = text.substr(0, start);
    }
    return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Builds a rule without a footer; min and max are token limits for the content alone, since the
// heading is charged separately.
SectionSpec rule(std::string_view heading, std::int64_t min, std::int64_t max, std::int64_t priority,
                 SectionTruncation truncation) {
    return SectionSpec{std::string(heading), std::string(), min, max, priority, truncation};
}

}  // namespace

// This order is independent of priority: appInstructions outranks userPrompt in the built-in rules
// but is printed after it. head relies on userPrompt being first.
const std::vector<PromptSection>& renderOrder() {
    static const std::vector<PromptSection> order = {PromptSection::userPrompt,  PromptSection::appInstructions,
                                                     PromptSection::generalInfo, PromptSection::pasteboard,
                                                     PromptSection::screenshot,  PromptSection::nearAfterCursor,
                                                     PromptSection::afterCursor};
    return order;
}

// The maxima add up to 928 tokens, more than totalBudgetTokens, so priorities decide who gives
// way. If every section is full at 512, the sentence (128), near (64), far (192) and application
// instructions (96) use 480 plus the far heading, and the persona gets at most the 32 left less
// that heading.
SectionSpecs defaultSpecs() {
    using T = SectionTruncation;
    return {
        {PromptSection::userPrompt, rule("", 0, PersonaPrompt::maxBudgetTokens, 55, T::hard)},
        {PromptSection::appInstructions, rule("", 0, PersonaPrompt::appMaxBudgetTokens, 56, T::hard)},
        {PromptSection::generalInfo, rule("", 0, 48, 40, T::hard)},
        {PromptSection::screenshot, rule("Text visible on screen around where I am typing:", 0, 80, 10, T::hard)},
        {PromptSection::pasteboard, rule("Clipboard contents:", 0, 48, 20, T::hard)},
        {PromptSection::farBeforeCursor,
         rule("My text so far, up to the part I am currently typing:", 0, 192, 60, T::before)},
        {PromptSection::nearBeforeCursor, rule("", 0, 64, 80, T::before)},
        {PromptSection::beforeCursorSentence, rule("", 1, 128, 100, T::before)},
        {PromptSection::afterCursor,
         rule("What comes right after the part I am currently typing:", 0, 48, 30, T::after)},
        {PromptSection::nearAfterCursor, rule("What comes next:", 0, 32, 50, T::after)},
    };
}

// Builds one labelled line per detail that oneLine yields a value for; with none, the section is
// absent rather than a set of bare labels.
std::optional<std::string> generalInfo(const TextContext& context) {
    std::vector<std::string> lines;
    auto add = [&](std::string_view label, const std::optional<std::string>& value, std::size_t max) {
        if (auto line = CompletionPrompt::oneLine(value, max)) lines.push_back(std::string(label) + *line);
    };
    add(GeneralInfoLabel::activeApp, context.appName, 80);
    add(GeneralInfoLabel::windowTitle, context.windowTitle, 160);
    add(GeneralInfoLabel::field, context.fieldLabel, 80);
    add(GeneralInfoLabel::context, context.documentURL, 200);
    if (lines.empty()) return std::nullopt;
    return joined(lines, "\n");
}

// Text before and after the caret is stored with its own whitespace, since the pieces must join up
// again; persona and instructions are normalised, and snippets are trimmed.
SectionContents collect(const TextContext& context, std::string_view personaPrompt, std::string_view appInstructions) {
    CursorSplit::Before before = CursorSplit::before(context.textBeforeCursor, chunkChars);
    CursorSplit::After after = CursorSplit::after(context.textAfterCursor, nearAfterChars);
    SectionContents contents;
    auto put = [&](PromptSection section, std::string text) {
        // Leaving blank sections out here keeps allocate from charging for a heading with nothing
        // under it.
        if (!isBlank(text)) contents.emplace(section, std::move(text));
    };
    put(PromptSection::userPrompt, PersonaPrompt::normalized(personaPrompt));
    put(PromptSection::appInstructions, PersonaPrompt::normalized(appInstructions));
    put(PromptSection::farBeforeCursor, std::move(before.far));
    put(PromptSection::nearBeforeCursor, std::move(before.near));
    put(PromptSection::beforeCursorSentence, std::move(before.sentence));
    put(PromptSection::nearAfterCursor, std::move(after.near));
    put(PromptSection::afterCursor, std::move(after.far));
    if (auto info = generalInfo(context)) put(PromptSection::generalInfo, std::move(*info));
    auto snippet = [](const std::optional<std::string>& text, std::size_t max) {
        // Trimming comes before the cut, so leading whitespace does not use up the character
        // limit. An absent text becomes an empty one, which put then drops.
        return text ? std::string(PromptText::firstCharacters(PromptText::trimWhitespace(*text), max)) : std::string();
    };
    put(PromptSection::pasteboard, snippet(context.clipboardText, CompletionPrompt::maxClipboardChars));
    put(PromptSection::screenshot, snippet(context.screenText, CompletionPrompt::maxScreenChars));
    return contents;
}

// Counts heading and footer on their own; the line breaks that format inserts are not included.
std::int64_t wrapTokens(const SectionSpec& spec, const TokenCounting& counter) {
    std::int64_t tokens = 0;
    if (!spec.heading.empty()) tokens += counter.tokenCount(spec.heading);
    if (!spec.footer.empty()) tokens += counter.tokenCount(spec.footer);
    return tokens;
}

// Finds the longest piece within maxTokens by binary search over whole characters. It relies on
// longer candidates not costing fewer tokens. The result is empty when maxTokens is below 1 or
// when even one character costs too much.
std::string fit(std::string_view text, std::int64_t maxTokens, SectionTruncation truncation,
                const TokenCounting& counter) {
    if (maxTokens < 1) return {};
    if (counter.tokenCount(text) <= maxTokens) return std::string(text);
    PromptText::Characters chars(text);
    // Text before the caret keeps its end, the part nearest the caret; the other modes keep the
    // beginning.
    bool keepEnd = truncation == SectionTruncation::before;
    auto candidate = [&](std::size_t n) { return keepEnd ? chars.suffix(n) : chars.prefix(n); };
    std::size_t lo = 0;
    std::size_t hi = chars.size();
    while (lo < hi) {
        // Rounding up is needed for the search to end: with lo 3 and hi 4, rounding down would
        // give mid 3 and set lo to 3 again. At one token per character, 10 characters and a limit
        // of 4, mid runs 5, 2, 3, 4 and the search ends at 4.
        std::size_t mid = (lo + hi + 1) / 2;
        if (counter.tokenCount(candidate(mid)) > maxTokens)
            hi = mid - 1;
        else
            lo = mid;
    }
    return std::string(candidate(lo));
}

// Greedy: a section takes what it can before the next one is looked at, and what it takes is not
// given back. The budget covers section contents, headings and footers, not the template's text or
// the separators between sections.
std::vector<SectionAllocation> allocate(const SectionContents& contents, const SectionSpecs& specs, std::int64_t budget,
                                        const TokenCounting& counter) {
    auto priorityOf = [&](PromptSection section) -> std::int64_t {
        auto it = specs.find(section);
        return it == specs.end() ? 0 : it->second.priority;
    };
    std::vector<PromptSection> order;
    for (const auto& [section, text] : contents) order.push_back(section);
    std::sort(order.begin(), order.end(), [&](PromptSection a, PromptSection b) {
        std::int64_t pa = priorityOf(a), pb = priorityOf(b);
        if (pa != pb) return pa > pb;
        // Equal priorities fall back to the section's name, so the same input gives the same
        // allocation.
        return PromptSections::rawValue(a) < PromptSections::rawValue(b);
    });

    std::map<PromptSection, SectionAllocation> results;
    std::int64_t remaining = budget;
    for (PromptSection section : order) {
        auto ruleIt = specs.find(section);
        // A section without a rule is left out of the result altogether, unlike one that did not
        // fit, which is reported as not included.
        if (ruleIt == specs.end()) continue;
        const SectionSpec& rule = ruleIt->second;
        const std::string& content = contents.at(section);
        std::int64_t wrap = wrapTokens(rule, counter);
        // Starts as not included and with the uncut content, which is what the result shows if the
        // section does not fit.
        SectionAllocation allocation{section, content, 0, wrap, false};
        // Strictly less, so that at least one token is left for the content and a heading is not
        // bought alone.
        if (wrap < remaining) {
            std::int64_t full = counter.tokenCount(content);
            std::int64_t avail = remaining - wrap;
            if (rule.truncation == SectionTruncation::none) {
                // This mode is all or nothing: content over its maximum or over the remaining
                // budget is left out, not cut.
                if (rule.minBudget <= full && full <= rule.maxBudget && full <= avail) {
                    allocation.contentTokens = full;
                    allocation.isIncluded = true;
                }
            } else {
                // With 50 tokens remaining, a wrap of 10, a maximum of 48 and a content of 100,
                // avail and so cap are 40.
                std::int64_t cap = std::min({full, rule.maxBudget, avail});
                if (cap >= rule.minBudget && cap >= 1) {
                    std::string fitted = cap >= full ? content : fit(content, cap, rule.truncation, counter);
                    // The cut falls on a character, so it can cost less than cap; counting again
                    // charges the real cost, and the minimum is checked against that count below.
                    std::int64_t n = cap >= full ? full : counter.tokenCount(fitted);
                    allocation.contentTokens = n;
                    if (n >= 1 && n >= rule.minBudget) {
                        allocation.content = std::move(fitted);
                        allocation.isIncluded = true;
                    }
                }
            }
            // A section that was left out costs nothing, so a smaller one of lower priority can
            // still fit.
            if (allocation.isIncluded) remaining -= wrap + allocation.contentTokens;
        }
        results.emplace(section, std::move(allocation));
    }
    std::vector<SectionAllocation> out;
    for (auto& [section, allocation] : results) out.push_back(std::move(allocation));
    return out;  // std::map keeps declaration order
}

// Puts heading and footer on lines of their own without doubling a line break already there. Empty
// content under a heading gives the heading and its line break, which the base layout uses to
// measure where typed text begins.
std::string format(const SectionSpec& spec, std::string_view content) {
    std::string out;
    if (!spec.heading.empty()) {
        out += spec.heading;
        if (!out.ends_with('\n')) out += '\n';
    }
    out += content;
    if (!spec.footer.empty()) {
        if (!out.ends_with('\n')) out += '\n';
        out += spec.footer;
    }
    return out;
}

namespace {

// The prompt and where its typed text begins.
struct Rendered {
    std::string text;
    // A byte offset into text; contextHead cuts there.
    std::size_t typedStart = 0;
};

// Both layouts print the sections of renderOrder first and the text before the caret last, so the
// prompt ends where the user is typing. Sections without a rule are not printed here.
Rendered renderWithTypedStart(const std::vector<SectionAllocation>& allocations, const SectionSpecs& specs,
                              const ModelChoice& model) {
    // Holds pointers into allocations, and contentOf returns views into them, so neither may
    // outlive that vector.
    std::map<PromptSection, const SectionAllocation*> included;
    for (const SectionAllocation& allocation : allocations)
        if (allocation.isIncluded) included[allocation.section] = &allocation;
    auto contentOf = [&](PromptSection section) -> std::string_view {
        auto it = included.find(section);
        return it == included.end() ? std::string_view() : std::string_view(it->second->content);
    };

    std::vector<std::string> parts;
    for (PromptSection section : renderOrder()) {
        auto rule = specs.find(section);
        if (included.contains(section) && rule != specs.end())
            parts.push_back(format(rule->second, contentOf(section)));
    }
    // Far and near are adjacent pieces of one text, so they are joined directly. Near goes under
    // the far heading in the base layout, even when far itself was left out.
    std::string earlier = std::string(contentOf(PromptSection::farBeforeCursor)) +
                          std::string(contentOf(PromptSection::nearBeforeCursor));
    std::string_view sentence = contentOf(PromptSection::beforeCursorSentence);
    const PromptTemplate& t = model.promptTemplate;

    Rendered out;
    if (model.isBaseModel) {
        auto farRule = specs.find(PromptSection::farBeforeCursor);
        if (!earlier.empty() && farRule != specs.end()) {
            // The earlier text is the last section's content: the typed text begins right after its heading.
            std::vector<std::string> lead = parts;
            lead.push_back(format(farRule->second, ""));
            out.typedStart = (t.basePromptPrefix + joined(lead, "\n\n")).size();
            parts.push_back(format(farRule->second, earlier));
        }
        out.text = t.basePromptPrefix + joined(parts, "\n\n");
        if (t.prefixHasInstructions && !t.completionInstructions.empty()) out.text += "\n\n" + t.completionInstructions;
        // Line breaks at the end are removed so that the spacing before the typed text comes from
        // the template alone.
        out.text.resize(withoutTrailingLineBreaks(out.text).size());
        out.text += earlier.empty() ? t.completionPromptStart : t.splitCompletionPromptStart;
        // Without earlier text, the sentence is all that was typed, and it begins after the
        // template's start text.
        if (earlier.empty() || farRule == specs.end()) out.typedStart = out.text.size();
        // Spaces and tabs at the caret are dropped from the prompt, but line breaks stay. build
        // keeps the untrimmed text beside the prompt.
        out.text += PromptText::trimTrailingBytes(sentence, " \t");
    } else {
        if (!t.systemPromptStart.empty()) {
            // Without a system part, the instructions move to the top of the user part instead,
            // followed by a blank line.
            out.text = t.systemPromptStart + t.completionInstructions + t.userPromptStart;
        } else {
            out.text = t.userPromptStart;
            if (!t.completionInstructions.empty()) out.text += t.completionInstructions + "\n\n";
        }
        out.text += joined(parts, "\n\n");
        out.text.resize(withoutTrailingLineBreaks(out.text).size());
        out.text += t.completionPromptStart;
        out.typedStart = out.text.size();
        // Here the text before the caret is printed as one run, without the far heading, after
        // completionPromptStart.
        std::string typed = earlier + std::string(sentence);
        out.text += PromptText::trimTrailingBytes(typed, " \t");
    }
    return out;
}

}  // namespace

std::string render(const std::vector<SectionAllocation>& allocations, const SectionSpecs& specs,
                   const ModelChoice& model) {
    return renderWithTypedStart(allocations, specs, model).text;
}

// Cutting a full rendering, rather than building the head separately, keeps it byte for byte equal
// to the start of what render returns.
std::string contextHead(const std::vector<SectionAllocation>& allocations, const SectionSpecs& specs,
                        const ModelChoice& model) {
    Rendered rendered = renderWithTypedStart(allocations, specs, model);
    rendered.text.resize(rendered.typedStart);
    return rendered.text;
}

// Repeats the opening of both layouts in renderWithTypedStart, so a change to either must be made
// in both. The persona is not cut to its budget here, and its format comes from the built-in
// rules.
std::string head(const ModelChoice& model, std::string_view personaPrompt) {
    const PromptTemplate& t = model.promptTemplate;
    std::string out;
    if (model.isBaseModel) {
        out = t.basePromptPrefix;
    } else if (!t.systemPromptStart.empty()) {
        out = t.systemPromptStart + t.completionInstructions + t.userPromptStart;
    } else {
        out = t.userPromptStart;
        if (!t.completionInstructions.empty()) out += t.completionInstructions + "\n\n";
    }
    const std::string persona = PersonaPrompt::normalized(personaPrompt);
    if (!PromptText::trimWhitespace(persona).empty()) {
        const SectionSpecs rules = defaultSpecs();
        // The same separator that joins the sections, so the match runs on to the start of the
        // next one.
        out += format(rules.at(PromptSection::userPrompt), persona) + "\n\n";
    }
    return out;
}

std::optional<AssembledPrompt> build(const TextContext& context, const ModelChoice& model,
                                     const TokenCounting& tokenCounter, std::int64_t totalBudget,
                                     const std::optional<SectionSpecs>& specs, std::string_view personaPrompt,
                                     std::string_view appInstructions) {
    if (!context.selectedText.empty()) return std::nullopt;
    std::string_view trimmed = PromptText::trimWhitespace(context.textBeforeCursor);
    // True for an empty text as well as for one character, whatever its length in bytes: " a " is
    // trimmed to "a" and gives no prompt.
    if (PromptText::firstCharacters(trimmed, 1).size() == trimmed.size()) return std::nullopt;  // under 2 characters
    SectionContents contents = collect(context, personaPrompt, appInstructions);
    const SectionSpecs rules = specs ? *specs : defaultSpecs();
    std::vector<SectionAllocation> allocations = allocate(contents, rules, totalBudget, tokenCounter);
    // Rendering has to come first, because the next line moves the allocations away.
    std::string text = render(allocations, rules, model);
    return AssembledPrompt{std::move(text), context.textBeforeCursor, std::move(allocations)};
}

}  // namespace PromptAssembly
}  // namespace murvel
