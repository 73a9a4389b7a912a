// Templates built to break the renderer: deep nesting, unbounded growth,
// integer overflow. Each must end in a typed error (or the Python answer),
// never a crash, a hang or a huge allocation.
#include "Tokenizers/ChatTemplate.hpp"

#include <gtest/gtest.h>

namespace murvel {
namespace {

// Reserving the full length first avoids regrowing the string up to 200000 times; a count of zero
// gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
}

// Parses afresh and renders with no variables, so a name such as x is undefined. Errors of either
// step pass through, and the callers tell them apart by kind.
std::string render(const std::string& source) {
    return ChatTemplate::parse(source).render(nlohmann::ordered_json::object());
}

// Each source deepens a different construct. Chains without brackets, such as 200000 additions or
// 20000 filters, count as nesting too. The error must be of the syntax kind, so the limit has to
// act in the parser, before anything is rendered.
TEST(HostileTemplate, NestingBeyondReasonIsASyntaxError) {
    const std::string cases[] = {
        repeat("{% if true %}", 20000) + repeat("{% endif %}", 20000),
        "{{ " + repeat("[", 20000) + repeat("]", 20000) + " }}",
        "{{ " + repeat("(", 20000) + "1" + repeat(")", 20000) + " }}",
        "{{ " + repeat("{'a': ", 20000) + "1" + repeat("}", 20000) + " }}",
        "{{ 1" + repeat(" + 1", 200000) + " }}",
        "{{ " + repeat("not ", 20000) + "x }}",
        "{{ " + repeat("-", 20000) + "1 }}",
        "{{ x" + repeat("|trim", 20000) + " }}",
        "{{ x" + repeat(".a", 20000) + " }}",
    };
    for (const std::string& source : cases) {
        try {
            render(source);
            // Only the first 40 characters are reported, as a source can run to hundreds of
            // thousands.
            ADD_FAILURE() << "no error for " << source.substr(0, 40);
        } catch (const ChatTemplateError& e) {
            EXPECT_EQ(e.kind(), ChatTemplateError::Kind::syntax) << source.substr(0, 40) << ": " << e.what();
        }
    }
    // Ordinary nesting still renders.
    EXPECT_EQ(render(repeat("{% if true %}", 30) + "x" + repeat("{% endif %}", 30)), "x");
    // Guards the other side of the limit: lowering it so far that 30 nested blocks or 50
    // parentheses fail would refuse ordinary templates.
    EXPECT_EQ(render("{{ " + repeat("(", 50) + "2" + repeat(")", 50) + " }}"), "2");
}

// N is deduced from the array, so a new case needs no count. A syntax error fails the check as
// well, which means each source passed here must parse.
template <std::size_t N>
void expectRenderErrors(const char* const (&cases)[N]) {
    for (const char* source : cases) {
        try {
            render(source);
            ADD_FAILURE() << "no error for " << source;
        } catch (const ChatTemplateError& e) {
            EXPECT_EQ(e.kind(), ChatTemplateError::Kind::render) << source << ": " << e.what();
        }
    }
}

// Small sources that ask for huge results. Doubling a one-element list 64 times would need 2^64
// elements, so the loop has to be stopped on the way. The append case adds the same
// million-character string a million times, and indent(8000000) pads three later lines, about 24
// million spaces.
TEST(HostileTemplate, GrowthBeyondTheBoundsIsARenderError) {
    const char* const cases[] = {
        "{% set ns = namespace(a=[1]) %}{% for i in range(64) %}{% set ns.a = ns.a + ns.a %}{% endfor %}{{ ns.a|length "
        "}}",
        "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ "
        "ns.s|length }}",
        "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}{{ "
        "ns.s|length }}",
        "{% set s = 'x' * 1000000 %}{% set ns = namespace(a=[]) %}{% for i in range(1000000) %}{% set _ = "
        "ns.a.append(s) %}{% endfor %}",
        "{{ 'x' * 100000000000 }}",
        "{{ 'a\nb'|indent(10000000000000) }}",
        "{{ 'a\nb'|indent(9223372036854775807) }}",
        "{{ 'a\nb\nc\nd'|indent(8000000) }}",
        "{{ [1, [2]]|tojson(indent=2147483648) }}",
    };
    expectRenderErrors(cases);
}

// 9223372036854775807 is the largest signed 64-bit integer, and the smallest is written as
// -9223372036854775807 - 1 because its positive half would not fit. Negating that value, dividing
// it by -1 or taking its abs all give 2^63, one too many. The lists that contain themselves and
// the macro overflow no integer: they would recurse without end, and must stop with the same kind
// of error.
TEST(HostileTemplate, IntegerOverflowIsARenderError) {
    const char* const cases[] = {
        "{{ 9223372036854775807 + 1 }}",
        "{{ -9223372036854775807 - 2 }}",
        "{{ 4611686018427387904 * 2 }}",
        "{{ -(-9223372036854775807 - 1) }}",
        "{{ (-9223372036854775807 - 1) // -1 }}",
        "{{ 2 ** 64 }}",
        "{{ 3 ** 9223372036854775807 }}",
        "{{ (-9223372036854775807 - 1)|abs }}",
        "{{ (10.0 ** 300)|int }}",
        "{{ (10.0 ** 300 * 10.0 ** 300)|int }}",
        "{{ [1, 2, 3][10.0 ** 300] }}",
        "{{ [9223372036854775807, 1]|sum }}",
        "{{ range(-9223372036854775807 - 1, 9223372036854775807)|length }}",
        "{% set a = [] %}{% set _ = a.append(a) %}{{ a|tojson }}",
        "{% set a = [] %}{% set _ = a.append(a) %}{{ a == a }}",
        "{% macro m(n) %}{{ m(n) ~ (((((((((((((((((((((((((((((((((n))))))))))))))))))))))))))))))))) }}{% endmacro "
        "%}{{ m(1) }}",
    };
    expectRenderErrors(cases);
}

// Division rounds down and the remainder takes the divisor's sign, unlike in C++: 7 // -2 is -4
// and 7 % -3 is -2. The ranges and slices put the next step past the 64-bit limit: after
// 4611686018427387904, adding the step again gives 2^63, so the range must end there instead of
// wrapping round.
TEST(HostileTemplate, IntegerEdgesGivePythonsAnswers) {
    const std::pair<const char*, const char*> cases[] = {
        {"{{ (-9223372036854775807 - 1) % -1 }}", "0"},
        {"{{ 7 // -2 }} {{ -7 % 3 }} {{ 7 % -3 }}", "-4 2 -2"},
        {"{{ (-1) ** 65 }} {{ 2 ** 62 }} {{ 0 ** 0 }}", "-1 4611686018427387904 1"},
        {"{{ range(0, 9223372036854775807, 4611686018427387904)|list }}", "[0, 4611686018427387904]"},
        {"{{ range(9223372036854775807, 9223372036854775800, -4)|list }}",
         "[9223372036854775807, 9223372036854775803]"},
        {"{{ [1, 2, 3][1::9223372036854775807] }}", "[2]"},
        {"{{ [1, 2, 3][::-9223372036854775807 - 1] }}", "[3]"},
        {"{{ (-9223372036854775807)|abs }}", "9223372036854775807"},
        {"{{ (10.0 ** 18)|int }}", "1000000000000000000"},
    };
    for (const auto& [source, expected] : cases) {
        try {
            EXPECT_EQ(render(source), expected) << source;
        } catch (const ChatTemplateError& e) {
            // Caught inside the loop so that one unexpected error is reported with its source and
            // the remaining cases still run.
            ADD_FAILURE() << source << ": " << e.what();
        }
    }
}

// The source itself is shallow, so the parser's nesting limit does not apply; only the value is
// deep. The outermost list holds one element, hence 1. The real check is that the process survives
// freeing the value, as one stack frame or more per level could exhaust the stack.
TEST(HostileTemplate, DeepValuesAreFreedWithoutDeepRecursion) {
    // A list nested fifty thousand deep, built one level per iteration.
    EXPECT_EQ(render("{% set ns = namespace(a=[]) %}{% for i in range(50000) %}{% set ns.a = [ns.a] %}{% endfor %}{{ "
                     "ns.a|length }}"),
              "1");
}

TEST(HostileTemplate, ErrorsGiveThePlaceNotTheText) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello\n{{ 'private words' + }}", "line 2"},
        {"{% if true %}\n\n  {{ 'private words' ~ y|nosuchfilter }}{% endif %}", "line 3"},
        {"{{ raise_exception('private words') }}", "line 1"},
    };
    for (const auto& [source, place] : cases) {
        try {
            render(source);
            ADD_FAILURE() << "no error for " << source;
        } catch (const ChatTemplateError& e) {
            EXPECT_NE(e.message().find(place), std::string::npos) << e.message();
            EXPECT_EQ(e.message().find("private"), std::string::npos) << e.message();
        }
    }
}

}  // namespace
}  // namespace murvel
