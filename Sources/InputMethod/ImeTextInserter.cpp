#include "InputMethod/ImeTextInserter.hpp"

#include "InputMethod/AccessibleTextInserter.hpp"

namespace murvel::InputMethod {

bool ImeTextInserter::canCommit() const {
    // Nothing to commit into: no field, a secret field, or no engine object.
    const FieldState& field = session_.field();
    return field.hasField() && !field.isSecure() && session_.engine().attached();
}

bool ImeTextInserter::commit(std::string_view text) {
    if (!canCommit()) return false;
    session_.engine().hidePreedit();
    session_.commit(text);
    return true;
}

bool ImeTextInserter::insertViaAccessibility(std::string_view text, const AppPolicy& policy) {
    session_.engine().hidePreedit();
    if (!accessibility_) return commit(text) || (pasteboard_ && pasteboard_->insert(text, policy));
    // The tree is written on its own thread; the commit, sure to work unless
    // the field goes away (which this answer checks now), is the fallback.
    if (!canCommit()) return false;
    // Our own change of the text, not one that bypassed the input method.
    session_.noteCommit();
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = session_.focusGeneration();
    accessibility_->submit([this, alive, generation, policy, t = std::string(text)](AccessibleDesktop& desktop) {
        const bool inserted =
            AccessibleTextInserter(std::shared_ptr<AccessibleDesktop>(&desktop, [](AccessibleDesktop*) {
            })).insert(t, policy);
        return std::function<void()>([this, alive, generation, policy, t, inserted] {
            // Gone, done, or the field the acceptance was meant for is gone:
            // insert nowhere else.
            if (!alive.lock() || inserted || session_.focusGeneration() != generation) return;
            if (!commit(t) && pasteboard_) pasteboard_->insert(t, policy);
        });
    });
    return true;
}

bool ImeTextInserter::insert(std::string_view text, const AppPolicy& policy) {
    if (text.empty()) return false;
    switch (policy.insertion) {
        case AppPolicy::InsertionStrategy::accessibility:
            return insertViaAccessibility(text, policy);
        case AppPolicy::InsertionStrategy::pasteboard:
            session_.engine().hidePreedit();
            return pasteboard_ && pasteboard_->insert(text, policy);
        case AppPolicy::InsertionStrategy::synthesizedKeys:
            return commit(text);
        case AppPolicy::InsertionStrategy::auto_:
            if (commit(text)) return true;
            session_.engine().hidePreedit();
            return pasteboard_ && pasteboard_->insert(text, policy);
    }
    return false;
}

}  // namespace murvel::InputMethod
