/*
 * Builds a CaseContext by asking the lookup it is handed for each member by its camelCase name,
 * and leaves unset whatever the lookup does not find.
 */
#include "EvalKit/CaseContextReader.hpp"

#include "MurvelCore/TextContext.hpp"

namespace murvel {

CaseContext readCaseContext(const ContextMember& member) {
    const auto text = [&](const std::string& field) -> std::optional<std::string> {
        if (auto value = member(field)) return value->asString();
        return std::nullopt;
    };
    CaseContext c;
    c.appBundleId = text("appBundleId");
    c.appName = text("appName");
    c.fieldRole = text("fieldRole");
    c.fieldLabel = text("fieldLabel");
    c.placeholderValue = text("placeholderValue");
    c.windowTitle = text("windowTitle");
    c.documentUrl = text("documentUrl");
    c.clipboard = text("clipboard");
    c.screenText = text("screenText");
    c.selectedText = text("selectedText");
    if (auto source = member("source")) {
        // An absent source is fine, but one that is given and not recognised is reported through
        // its own reader rather than dropped.
        c.source = contextSourceFromRawValue(source->asString());
        if (!c.source) source->fail("must be \"accessibility\" or \"keystrokeBuffer\"");
    }
    return c;
}

}  // namespace murvel
